#include <monitor/rrd/RRDToolSession.hpp>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::FilePath;
using test::Failures;
using test::IsolatedOutcome;
using test::ManualClock;
using test::pollUntil;
using test::RecordingLogWriter;
using test::TempDir;

const char* const kRRDTool = "/usr/bin/rrdtool";
const char* const kSmallCreate = "--step 60 DS:x:GAUGE:300:U:U RRA:AVERAGE:0.5:1:10";

Command smallCreate(const std::string& fileName)
{
   Command command{"create", {fileName}};
   std::istringstream words(kSmallCreate);
   std::string word;
   while (words >> word)
      command.args.push_back(word);
   return command;
}

// Records every response it is given.
struct Responses
{
   ResponseCallback callback()
   {
      return [this](CommandResponse response) {
         received.push_back(response);
      };
   }
   std::vector<CommandResponse> received;
};

bool idle(const RRDToolSession& session)
{
   return session.pendingCommandCount() == 0 && session.awaitingCommandCount() == 0;
}

// A stand-in for rrdtool, for what the real one cannot be made to do.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body)
{
   const std::string path = dir.file(name);
   test::writeFile(path, "#!/bin/sh\n" + body, 0755);
   return path;
}

// Ends what the test started and lets the session notice.
void killChildren(RRDToolSession& session)
{
   for (const auto& process : test::descendantProcesses(::getpid()))
      ::kill(process.first, SIGKILL);
   pollUntil([&] {
      session.poll();
      return !session.childRunning();
   });
}

TEST(RRDToolSessionTests, EntersTheDirectoryBeforeAnythingElseAndMatchesReplies)
{
   TempDir dir;
   const std::string rrdDir = dir.file("rrd dir's");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0755));

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      // A bare name is looked up on the search path.
      RRDToolSession session("rrdtool", FilePath(rrdDir));
      failures.check(!session.start(), "start");
      Responses responses;
      session.submitCommand(smallCreate("a.rrd"), responses.callback());
      session.submitCommand(Command{"update", {"a.rrd", "N:1.5"}}, responses.callback());
      session.submitCommand(Command{"update", {"missing.rrd", "N:1"}}, responses.callback());
      session.submitCommand(Command{"update", {"a.rrd", "N:1:2"}}, ResponseCallback());
      failures.check(pollUntil([&] {
                        session.poll();
                        return idle(session);
                     }),
                     "all answered");

      failures.check(responses.received.size() == 3, "three responses");
      if (responses.received.size() != 3)
         return;
      failures.check(responses.received[0].command.command == "create", "first is the create");
      failures.check(responses.received[0].error.empty(), "create: " + responses.received[0].error);
      failures.check(responses.received[1].error.empty(), "update: " + responses.received[1].error);
      failures.check(boost::algorithm::contains(responses.received[2].error, "missing.rrd"),
                     "missing file: " + responses.received[2].error);
      for (const CommandResponse& response : responses.received)
         failures.check(response.answered, "answered");
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(FilePath(rrdDir + "/a.rrd").exists());
   EXPECT_EQ(0u, test::entryCount(workingDir));
   EXPECT_TRUE(outcome.errors.empty());
}

TEST(RRDToolSessionTests, DropsTheOldestCommandsOfAFullQueue)
{
   TempDir dir;
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          // Never started: nothing drains the queue.
          RRDToolSession session(kRRDTool, FilePath(dir.path()));
          std::vector<std::string> dropped;
          const std::size_t extra = 5;
          for (std::size_t i = 0; i < RRDToolSession::kMaxPendingCommands + extra; ++i)
          {
             session.submitCommand(Command{"update", {"f.rrd", std::to_string(i)}},
                                   [&](CommandResponse response) {
                                      failures.check(!response.answered, "dropped unanswered");
                                      dropped.push_back(response.command.args[1]);
                                   });
          }
          failures.check(session.pendingCommandCount() == RRDToolSession::kMaxPendingCommands,
                         "queue at its bound");
          failures.check(dropped == std::vector<std::string>({"0", "1", "2", "3", "4"}),
                         "the oldest dropped");
          session.poll();
          session.poll();
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_TRUE(boost::algorithm::contains(outcome.errors[0], "dropped the 5 oldest"))
       << outcome.errors[0];
}

TEST(RRDToolSessionTests, NeverBlocksOnAChildThatStopsReading)
{
   TempDir dir;
   // Answers the "cd", then reads nothing more.
   const std::string script =
       writeScript(dir, "stuck", "read line\necho 'OK u:0.00 s:0.00 r:0.00'\nexec sleep 600\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          RRDToolSession session(script, FilePath(dir.path()));
          failures.check(!session.start(), "start");
          failures.check(pollUntil([&] {
                            session.poll();
                            return session.awaitingCommandCount() == 0;
                         }),
                         "cd answered");

          // Far more than the pipe takes: every poll must still return.
          const std::size_t extra = 500;
          const std::string padding(400, 'x');
          for (std::size_t i = 0; i < RRDToolSession::kMaxAwaitingCommands + extra; ++i)
             session.submitCommand(Command{"update", {"f.rrd", padding}}, ResponseCallback());
          for (int i = 0; i < 5; ++i)
             session.poll();
          failures.check(session.awaitingCommandCount() == RRDToolSession::kMaxAwaitingCommands,
                         "in flight at its bound");
          failures.check(session.pendingCommandCount() == extra, "the rest still queued");

          killChildren(session);
          failures.check(session.awaitingCommandCount() == 0, "lost with the child");
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "exited before answering 1000 commands"));
}

TEST(RRDToolSessionTests, KeepsAReplyThatArrivesInPieces)
{
   TempDir dir;
   const std::string marker = dir.file("marker");
   // One reply in two writes, with a stray line and a diagnostic after it.
   const std::string script = writeScript(dir, "pieces",
                                          "read line\necho 'OK u:0.00 s:0.00 r:0.00'\n"
                                          "read line\nprintf 'ERR'\n: > '" +
                                              marker +
                                              "'\n"
                                              "read line\necho 'OR: split reply'\n"
                                              "echo 'OK u:0.01 s:0.02 r:0.00'\necho stray\n"
                                              "read line\necho 'OK u:0.00 s:0.00 r:0.00'\n"
                                              "printf 'oops\\nmore\\n' >&2\n"
                                              "read line\n");
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      RRDToolSession session(script, FilePath(dir.path()));
      failures.check(!session.start(), "start");
      Responses responses;
      session.submitCommand(Command{"update", {"first"}}, responses.callback());
      failures.check(pollUntil([&] {
                        session.poll();
                        return FilePath(marker).exists();
                     }),
                     "first piece written");
      // The first piece is in the pipe: these polls read it.
      for (int i = 0; i < 3; ++i)
         session.poll();
      session.submitCommand(Command{"update", {"second"}}, responses.callback());
      failures.check(pollUntil([&] {
                        session.poll();
                        return responses.received.size() == 2 &&
                               test::countContaining(log.messages(core::system::LogLevelWarning),
                                                     "Unexpected output line from rrdtool: stray");
                     }),
                     "both answered, stray line seen");
      session.submitCommand(Command{"update", {"third"}}, responses.callback());
      failures.check(pollUntil([&] {
                        session.poll();
                        return responses.received.size() == 3;
                     }),
                     "third answered");

      if (responses.received.size() != 3)
         return;
      failures.check(responses.received[0].error == "split reply",
                     "first: " + responses.received[0].error);
      failures.check(responses.received[1].error.empty() &&
                         responses.received[1].system.total_milliseconds() == 20,
                     "second: " + responses.received[1].error);
      failures.check(responses.received[2].command.args[0] == "third" &&
                         responses.received[2].error.empty(),
                     "third: " + responses.received[2].error);
      killChildren(session);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "oops\\nmore"));
}

TEST(RRDToolSessionTests, CutsAnOverlongReplyLine)
{
   TempDir dir;
   const std::string script = writeScript(dir, "long",
                                          "read line\necho 'OK u:0.00 s:0.00 r:0.00'\n"
                                          "read line\nhead -c 70000 /dev/zero | tr '\\0' x\necho\n"
                                          "read line\necho 'OK u:0.00 s:0.00 r:0.00'\nread line\n");
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      RRDToolSession session(script, FilePath(dir.path()));
      failures.check(!session.start(), "start");
      Responses responses;
      session.submitCommand(Command{"update", {"first"}}, responses.callback());
      session.submitCommand(Command{"update", {"second"}}, responses.callback());
      failures.check(pollUntil([&] {
                        session.poll();
                        return responses.received.size() == 2;
                     }),
                     "both answered");
      if (responses.received.size() == 2)
      {
         const std::string cut(RRDToolSession::kMaxReplyLineLength, 'x');
         failures.check(responses.received[0].error == "Unexpected rrdtool output '" + cut + "'",
                        "first: the line cut at its bound");
         failures.check(responses.received[1].error.empty(),
                        "second: " + responses.received[1].error);
      }
      killChildren(session);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

TEST(RRDToolSessionTests, LogsCommandsLostWithTheChild)
{
   TempDir dir;
   const std::string script =
       writeScript(dir, "quits", "read line\necho 'OK u:0.00 s:0.00 r:0.00'\nread line\nexit 3\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          RRDToolSession session(script, FilePath(dir.path()));
          failures.check(!session.start(), "start");
          Responses responses;
          session.submitCommand(Command{"update", {"lost.rrd", "600:1"}}, responses.callback());
          failures.check(pollUntil([&] {
                            session.poll();
                            return !session.childRunning();
                         }),
                         "child exited");
          failures.check(responses.received.size() == 1 && !responses.received[0].answered,
                         "lost unanswered");
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "rrdtool exited with status: 3"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "exited before answering 1 commands"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "update lost.rrd 600:1"));
}

TEST(RRDToolSessionTests, RestartsAnExitedChildWithABackOff)
{
   TempDir dir;
   const std::string script = writeScript(dir, "fails", "exit 3\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter& log) {
          ManualClock clock;
          RRDToolSession session(script, FilePath(dir.path()), clock.clock());
          failures.check(!session.start(), "start");
          auto restarts = [&] {
             return test::countContaining(log.messages(core::system::LogLevelWarning),
                                          "Restarting rrdtool");
          };
          auto waitForExit = [&] {
             return pollUntil([&] {
                session.poll();
                return !session.childRunning();
             });
          };

          const int delays[] = {1, 2, 4, 8, 16, 32, 60, 60};
          std::size_t expected = 0;
          for (int delay : delays)
          {
             failures.check(waitForExit(), "exit noticed");
             clock.advance(std::chrono::seconds(delay - 1));
             session.poll();
             failures.check(restarts() == expected, "too early after " + std::to_string(delay));
             clock.advance(std::chrono::seconds(1));
             session.poll();
             failures.check(restarts() == ++expected, "restarted after " + std::to_string(delay));
          }
          failures.check(waitForExit(), "last exit noticed");
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(9u, test::countContaining(outcome.warnings, "rrdtool exited with status: 3"));
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
