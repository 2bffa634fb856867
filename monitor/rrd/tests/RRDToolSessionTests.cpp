/*
 * Drives RRDToolSession through its whole life, against rrdtool itself and against small shell
 * scripts from writeScript that speak the same line protocol: a reply line of "OK u:… s:… r:…" on
 * success or an "ERROR:" line on failure. Each test runs its body through test::runIsolated. The
 * lambda records its checks into Failures, and the returned IsolatedOutcome carries the exit
 * status, those failures and the logged errors and warnings for the assertions that follow.
 * Inside, a session is built on a fresh io_context and started, where a false return from start()
 * counts as success. It is then given commands or updates, and runLoopUntil turns the loop until a
 * predicate on the session's counters or responses holds. Scripts that would keep running are
 * ended with killChildren before the body returns.
 */
#include <monitor/rrd/RRDToolSession.hpp>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::FilePath;
using test::Failures;
using test::idle;
using test::ignoreResponses;
using test::IsolatedOutcome;
using test::killChildren;
using test::kOk;
using test::kRecorded;
using test::kRRDTool;
using test::kUnrecorded;
using test::quickSettings;
using test::RecordingLogWriter;
using test::Responses;
using test::runLoopUntil;
using test::smallCreate;
using test::TempDir;
using test::update;
using test::writeScript;

// Relative file names must resolve against the session's directory, not the process's working
// directory: the body changes into a separate cwd, and afterwards a.rrd exists under rrdDir while
// that cwd stays empty. Replies must still be matched to their commands although the session
// reorders them around a.rrd's create.
TEST(RRDToolSessionTests, EntersTheDirectoryBeforeAnythingElseAndMatchesReplies)
{
   TempDir dir;
   // This name holds a space and an apostrophe, so entering it succeeds only if the path reaches
   // rrdtool intact.
   const std::string rrdDir = dir.file("rrd dir's");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0755));

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      boost::asio::io_context ioContext;
      // A bare name is looked up on the search path.
      Responses responses;
      RRDToolSession session(ioContext, "rrdtool", FilePath(rrdDir), responses.handler());
      failures.check(!session.start(), "start");
      session.submitCommand(smallCreate("a.rrd"), kRecorded);
      session.submitCommand(Command{"update", {"a.rrd", "N:1.5"}}, kRecorded);
      session.submitCommand(Command{"update", {"missing.rrd", "N:1"}}, kRecorded);
      // Submitted with kUnrecorded, so Responses keeps no entry for it; that is why three
      // responses are expected from four commands.
      session.submitCommand(Command{"update", {"a.rrd", "N:1:2"}}, kUnrecorded);
      // runLoopUntil turns the loop until idle(session) holds; a false result fails the "all
      // answered" check.
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "all answered");

      failures.check(responses.received.size() == 3, "three responses");
      // Returning early keeps the indexing below within the three entries.
      if (responses.received.size() != 3)
         return;
      // The update of a.rrd waits for its create; missing.rrd's goes meanwhile.
      failures.check(responses.received[0].command.command == "create", "first is the create");
      failures.check(responses.received[0].error.empty(), "create: " + responses.received[0].error);
      // The error for a missing file names the file, so it is matched by substring.
      failures.check(boost::algorithm::contains(responses.received[1].error, "missing.rrd"),
                     "missing file: " + responses.received[1].error);
      failures.check(commandText(responses.received[2].command) == "update a.rrd N:1.5",
                     "then the update: " + commandText(responses.received[2].command));
      failures.check(responses.received[2].error.empty(), "update: " + responses.received[2].error);
      for (const CommandResponse& response : responses.received)
         failures.check(response.answered, "answered");
      // Both were answered by rrdtool, yet only the failed one is marked givenUp: an answered
      // failure can still be given up, while a success is not.
      failures.check(responses.received[1].givenUp && !responses.received[2].givenUp,
                     "the update of the file gone given up");
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(FilePath(rrdDir + "/a.rrd").exists());
   // Nothing was written relative to the cwd entered at the start.
   EXPECT_EQ(0u, test::entryCount(workingDir));
   // A file gone under its update is a failure of the system: logged here.
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "RRD file missing.rrd not written (the file "
                                                       "is gone)"))
       << outcome.errors[0];
}

// A response handler that throws: what it threw is logged and costs
// nothing else. Later replies still answer their own commands, and a file
// whose response was thrown at takes its next command, also when the
// command was lost with its child.
TEST(RRDToolSessionTests, WhatAResponseHandlerThrowsCostsNothingElse)
{
   TempDir dir;
   // base is the next whole minute, so base, base + 60 and base + 120 are successive update times
   // for a file made by smallCreate.
   const long base = test::nextMinute();
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      // The handler throws at the responses of the commands submitted so.
      const Reaction throwing = kUnrecorded;
      Responses responses;
      RRDToolSession session(
          ioContext, kRRDTool, FilePath(dir.path()),
          [&responses, throwing](Reaction reaction, const CommandResponse& response) {
             if (reaction == throwing)
                throw std::runtime_error("boom");
             responses.handler()(reaction, response);
          },
          quickSettings());
      failures.check(!session.start(), "start");
      // These three responses throw: the create and a.rrd's first update succeed, missing.rrd's
      // fails, and all three count toward the four logged exceptions.
      session.submitCommand(smallCreate("a.rrd"), throwing);
      session.submitUpdate(update("a.rrd", base, 1), throwing);
      session.submitUpdate(update("missing.rrd", base, 1), throwing);
      // b.rrd was never created, so its recorded response is the error naming b.rrd checked below.
      session.submitUpdate(update("b.rrd", base, 1), kRecorded);
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "all answered");

      // A stopped rrdtool still takes bytes into its pipe but answers nothing, so the next update
      // is written and then waits unanswered.
      failures.check(test::signalRRDTool(SIGSTOP), "rrdtool stopped");
      session.submitUpdate(update("a.rrd", base + 60, 2), throwing);
      // awaitingCommandCount counts commands written to the child and not yet answered; reaching 1
      // means the update has left the queue.
      failures.check(runLoopUntil(ioContext, [&] { return session.awaitingCommandCount() == 1; }),
                     "written, not answered");
      // Killing the stopped child loses the update in flight; its unanswered response is the
      // fourth throw.
      killChildren(ioContext, session);

      // Every earlier response of a.rrd threw, yet this update is answered by the restarted
      // rrdtool, and lastupdate at base + 120 below shows its value reached the file.
      session.submitUpdate(update("a.rrd", base + 120, 3), kRecorded);
      failures.check(runLoopUntil(ioContext, [&] { return responses.received.size() == 2; }),
                     "answered by the next rrdtool");
      if (responses.received.size() == 2)
      {
         failures.check(boost::algorithm::contains(responses.received[0].error, "b.rrd"),
                        "b.rrd's own reply: " + responses.received[0].error);
         failures.check(responses.received[1].answered && responses.received[1].error.empty(),
                        "a.rrd's next update: " + responses.received[1].error);
      }
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // Three throws from the first batch plus one for the update lost with the stopped child.
   EXPECT_EQ(4u, test::countContaining(outcome.errors, "Unexpected exception: boom"));
   EXPECT_NE(std::string::npos, test::rrdtoolOutput({"lastupdate", dir.file("a.rrd")})
                                    .find(std::to_string(base + 120) + ": 3"));
}

// Updates of one file that wait together go out as one command, and every
// value lands, also behind a value that rrdtool would refuse on its own.
TEST(RRDToolSessionTests, JoinsWaitingUpdatesOfAFileAndKeepsEveryValue)
{
   TempDir dir;
   // Later than the start that "create" gives a new file.
   const long base = test::nextMinute();
   // Builds the "timestamp:value" text of an update at base + second, for comparison with command
   // texts and lastupdate output.
   auto value = [base](int second, const char* text) {
      return std::to_string(base + second) + ":" + text;
   };
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          Responses responses;
          RRDToolSession session(ioContext, kRRDTool, FilePath(dir.path()), responses.handler());
          failures.check(!session.start(), "start");
          session.submitCommand(smallCreate("j.rrd"), kRecorded);
          // This update sets j.rrd's last update time to base + 40, which the next update repeats.
          session.submitUpdate(update("j.rrd", base + 40, 4), kRecorded);
          failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "idle");

          // Not later than the last update: alone, rrdtool refuses it.
          session.submitUpdate(update("j.rrd", base + 40, 9), kRecorded);
          // Four updates 20 s apart, all later than base + 40, so together with the repeated one,
          // five values wait for j.rrd.
          for (int second = 100; second <= 160; second += 20)
             session.submitUpdate(update("j.rrd", base + second, 1), kRecorded);
          // Checked before any loop turn, so all five values are still queued and count as one
          // pending command.
          failures.check(session.pendingCommandCount() == 1, "joined into one");
          failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "idle");
          // Three responses: the create, the first update, and one for the five joined values.
          failures.check(responses.received.size() == 3, "one response for the joined update");
          if (responses.received.size() == 3)
          {
             // The joined command carries --skip-past-updates, so rrdtool skips the repeated base
             // + 40 value instead of refusing the command, and each value is written with six
             // decimals, as "9.000000" shows.
             failures.check(commandText(responses.received[2].command) ==
                                "update j.rrd --skip-past-updates " + value(40, "9.000000") + " " +
                                    value(100, "1.000000") + " " + value(120, "1.000000") + " " +
                                    value(140, "1.000000") + " " + value(160, "1.000000"),
                            commandText(responses.received[2].command));
             failures.check(responses.received[2].error.empty(), responses.received[2].error);
          }
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   // lastupdate shows base + 160 with value 1, so the values behind the repeated one all landed.
   EXPECT_NE(std::string::npos,
             test::rrdtoolOutput({"lastupdate", dir.file("j.rrd")}).find(value(160, " 1")));
}

// Pauses long enough for a test's steps while a lock is held, yet bounded.
RRDToolSession::Settings lockSettings()
{
   // Starts from quickSettings and changes only the pauses between tries of a command refused for
   // a lock.
   RRDToolSession::Settings settings = quickSettings();
   // The first try after a refusal comes 5 ms later; maxLockRetryDelay caps the pause between
   // later tries at 1 s.
   settings.firstLockRetryDelay = std::chrono::milliseconds(5);
   settings.maxLockRetryDelay = std::chrono::seconds(1);
   return settings;
}

// A chart's reader holds the file's lock when an update comes: the update is
// tried again once the lock is gone, before the file's later updates, while
// other files are written meanwhile.
TEST(RRDToolSessionTests, TriesAgainAnUpdateRefusedForALockedFileBeforeItsLaterOnes)
{
   TempDir dir;
   const long base = test::nextMinute();
   auto value = [base](int second, const char* text) {
      return std::to_string(base + second) + ":" + text;
   };
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Responses responses;
      RRDToolSession session(ioContext, kRRDTool, FilePath(dir.path()), responses.handler(),
                             lockSettings());
      failures.check(!session.start(), "start");
      // The setup steps use kUnrecorded, so Responses holds only the responses of the updates
      // below.
      session.submitCommand(smallCreate("j.rrd"), kUnrecorded);
      session.submitCommand(smallCreate("k.rrd"), kUnrecorded);
      // Gives j.rrd a last update at base, so its later updates at base + 60 and on are in order.
      session.submitUpdate(update("j.rrd", base, 0), kUnrecorded);
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "created");

      // A shared lock on j.rrd makes rrdtool refuse j.rrd's update, while k.rrd's still goes
      // through.
      test::FileLock lock(dir.file("j.rrd"), test::FileLock::Shared);
      failures.check(lock.held(), "locked");
      session.submitUpdate(update("j.rrd", base + 60, 1), kRecorded);
      session.submitUpdate(update("k.rrd", base + 60, 5), kRecorded);
      // lockedCommandCount 1 is j.rrd's refused update waiting for its next try; the one response
      // is k.rrd's, written meanwhile.
      failures.check(runLoopUntil(ioContext,
                                  [&] {
                                     return session.lockedCommandCount() == 1 &&
                                            responses.received.size() == 1;
                                  }),
                     "refused for the lock, the other file written meanwhile");
      // Later updates of j.rrd submitted while the refused one waits; they must not overtake it.
      session.submitUpdate(update("j.rrd", base + 120, 2), kRecorded);
      session.submitUpdate(update("j.rrd", base + 180, 3), kRecorded);
      // A few non-blocking turns let the session retry or send whatever it would while the lock is
      // still held.
      for (int i = 0; i < 5; ++i)
         ioContext.poll();
      // The refused one waits for its next try or is on it; nothing else of
      // the file leaves meanwhile.
      failures.check(session.lockedCommandCount() + session.awaitingCommandCount() == 1 &&
                         session.pendingCommandCount() + session.awaitingCommandCount() == 2,
                     "the later updates wait, joined, behind the refused one");
      // With the lock gone, the next try of the refused update succeeds and the joined pair
      // follows it.
      lock.release();
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "all written");

      std::vector<std::string> answered;
      for (const CommandResponse& response : responses.received)
      {
         answered.push_back(commandText(response.command));
         // No response carries an error: the lock refusal is retried inside the session and never
         // reaches the handler as a failure.
         failures.check(response.error.empty(), "refused: " + response.error);
      }
      // k.rrd comes first, written while j.rrd waited; then j.rrd's refused update alone, then its
      // two later ones joined under --skip-past-updates.
      failures.check(answered == std::vector<std::string>{"update k.rrd " + value(60, "5.000000"),
                                                          "update j.rrd " + value(60, "1.000000"),
                                                          "update j.rrd --skip-past-updates " +
                                                              value(120, "2.000000") + " " +
                                                              value(180, "3.000000")},
                     "answered in the order of each file");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   EXPECT_NE(std::string::npos,
             test::rrdtoolOutput({"lastupdate", dir.file("j.rrd")}).find(value(180, " 3")));
}

// A command waiting out a lock has left the child, so it is not lost with
// it: the next child, once in the directory, tries it. The stand-in refuses
// the update for a lock and then exits, an order the real one cannot be
// made to keep; the next run answers everything. The pause must outlast the
// notice of the exit, or the next try would go to the child that is ending:
// it is long, so that even a machine under heavy load notices the exit first.
TEST(RRDToolSessionTests, KeepsACommandWaitingOutALockAcrossARestart)
{
   TempDir dir;
   const std::string marker = dir.file("marker");
   const std::string written = dir.file("written");
   // The first run leaves the marker, answers the cd with OK, refuses the next line for a lock and
   // exits with status 3. Every later run finds the marker, appends each line it reads to written
   // and answers OK.
   const std::string script =
       writeScript(dir, "locked",
                   "if [ -e '" + marker +
                       "' ]; then\n"
                       "  while read line; do echo \"$line\" >> '" +
                       written + "'; echo '" + kOk +
                       "'; done\n"
                       "fi\n"
                       ": > '" +
                       marker +
                       "'\n"
                       "read line\necho '" +
                       kOk +
                       "'\n"
                       "read line\necho 'ERROR: could not lock RRD'\nexit 3\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          RRDToolSession::Settings settings = quickSettings();
          // Both delays are 3 s, so the single retry waits a fixed pause long enough for the first
          // child's exit to be noticed.
          settings.firstLockRetryDelay = std::chrono::seconds(3);
          settings.maxLockRetryDelay = settings.firstLockRetryDelay;
          Responses responses;
          RRDToolSession session(ioContext, script, FilePath(dir.path()), responses.handler(),
                                 settings);
          failures.check(!session.start(), "start");
          // The only command: the first child refuses it, and the second tries it after its cd.
          session.submitCommand(Command{"update", {"j.rrd", "600:7"}}, kRecorded);
          failures.check(runLoopUntil(ioContext, [&] { return responses.received.size() == 1; }),
                         "answered");
          if (responses.received.size() == 1)
          {
             failures.check(responses.received[0].answered && responses.received[0].error.empty(),
                            "by the next child: " + responses.received[0].error);
          }
          // The second run loops on read forever, so it is ended here.
          killChildren(ioContext, session);
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // One exit with status 3, the first child's; the waiting command is not logged as lost, so the
   // error log stays empty.
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "rrdtool exited with status: 3"));
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   const std::string lines = test::readFile(written);
   // The update is the last line the second child read, and the newline before it shows an earlier
   // line came first.
   EXPECT_TRUE(boost::algorithm::ends_with(lines, "\nupdate j.rrd 600:7\n")) << lines;
}

// The queue is bounded in the values it holds, whether they wait alone or
// joined; the oldest go first, reported with their count in values: the
// first drop at once, the rest within the log's interval, or at the stop.
TEST(RRDToolSessionTests, AFullQueueDropsTheOldestValuesAndReportsEveryCountOnce)
{
   TempDir dir;
   // Answers the "cd", then reads nothing more.
   const std::string script =
       writeScript(dir, "stuck", "read line\necho '" + std::string(kOk) + "'\nexec sleep 600\n");
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      std::vector<std::string> dropped;
      RRDToolSession session(
          ioContext, script, FilePath(dir.path()),
          [&](Reaction, const CommandResponse& response) {
             // Every response here comes from a drop: the child never reads past the cd, so none
             // can be answered.
             failures.check(!response.answered, "dropped unanswered");
             // Records the file name of each dropped command, taken from its first argument.
             dropped.push_back(response.command.args[0]);
          },
          quickSettings());
      failures.check(!session.start(), "start");
      failures.check(runLoopUntil(ioContext, [&] { return session.directoryEntered(); }),
                     "cd answered");

      // The queue filled with updates of as many values as join, then
      // updates of one value each.
      const std::size_t files = RRDToolQueue::kMaxValues / kMaxValuesPerUpdate;
      failures.check(files * kMaxValuesPerUpdate == RRDToolQueue::kMaxValues,
                     "the bound is a whole number of joined updates");
      const std::size_t extra = 5;
      // Each file gets kMaxValuesPerUpdate updates 60 s apart, which join into one pending command
      // per file, with f0 the oldest.
      for (std::size_t i = 0; i < files; ++i)
      {
         for (std::size_t value = 0; value < kMaxValuesPerUpdate; ++value)
         {
            session.submitUpdate(update("f" + std::to_string(i), 600 + 60 * value, 1), kRecorded);
         }
      }
      // No loop turn runs between submits, so nothing has left for the child and every value is
      // still queued.
      failures.check(session.queuedWeight() == RRDToolQueue::kMaxValues &&
                         session.pendingCommandCount() == files,
                     "full of joined updates");
      // The first g update goes one value over the bound, so the oldest command, f0 with its 16
      // values, is dropped whole. The other four fit in the room freed, leaving 100000 - 16 + 5 =
      // 99989 values in 6249 + 5 commands.
      for (std::size_t i = 0; i < extra; ++i)
         session.submitUpdate(update("g" + std::to_string(i), 600, 1), kRecorded);
      // Drops reach the handler inside submitUpdate itself, since no loop turn has run.
      failures.check(dropped == std::vector<std::string>({"f0"}),
                     "the oldest dropped, with all its values");
      failures.check(session.queuedWeight() ==
                             RRDToolQueue::kMaxValues - kMaxValuesPerUpdate + extra &&
                         session.pendingCommandCount() == files - 1 + extra,
                     "the new ones queued");
      failures.check(test::countContaining(log.messages(core::system::LogLevelError),
                                           "The rrdtool queue was full") == 1,
                     "the first drop reported at once");

      // Drops within the log's interval after the first are held back from
      // it, and told at the stop: none is missing from the count.
      for (std::size_t i = 0; i < 2 * kMaxValuesPerUpdate; ++i)
         session.submitUpdate(update("h" + std::to_string(i), 600, 1), kRecorded);
      // Of the 32 h updates, 11 fit the room left; the 12th drops f1 and the next 15 fit, then the
      // 28th drops f2 and the last four fit. That makes two more drops and 48 values given up in
      // all.
      failures.check(dropped == std::vector<std::string>({"f0", "f1", "f2"}), "two more dropped");
      failures.check(session.givenUpValues() == 3 * kMaxValuesPerUpdate, "counted");
      failures.check(test::countContaining(log.messages(core::system::LogLevelError),
                                           "The rrdtool queue was full") == 1,
                     "held back from the log");
      // stop(), after the child is gone, logs the held-back drops as one message of 32 values in 2
      // commands, the second error expected below.
      killChildren(ioContext, session);
      session.stop();
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "The rrdtool queue was full (100000 values): dropped 16 "
                                       "values (1 command), the oldest updates first"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "The rrdtool queue was full (100000 values): dropped 32 "
                                       "values (2 commands), the oldest updates first"));
   // Exactly these two messages: the first drop alone and the two held back together, so each
   // dropped value is reported once.
   EXPECT_EQ(2u, test::countContaining(outcome.errors, "The rrdtool queue was full"));
}

TEST(RRDToolSessionTests, NeverBlocksOnAChildThatStopsReading)
{
   TempDir dir;
   const std::string script =
       writeScript(dir, "stuck", "read line\necho '" + std::string(kOk) + "'\nexec sleep 600\n");
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      // Nothing here checks replies, only the session's counters.
      RRDToolSession session(ioContext, script, FilePath(dir.path()), ignoreResponses);
      failures.check(!session.start(), "start");
      failures.check(runLoopUntil(ioContext, [&] { return session.directoryEntered(); }),
                     "cd answered");

      // Far more than the pipe takes: the loop must still turn.
      const std::size_t extra = 500;
      const std::string padding(400, 'x');
      for (std::size_t i = 0; i < RRDToolSession::kMaxAwaitingCommands + extra; ++i)
      {
         session.submitCommand(Command{"update", {"f" + std::to_string(i), padding}}, kUnrecorded);
      }
      // runLoopUntil can see this count only while the loop turns, so the session must keep going
      // with a pipe the child does not read.
      failures.check(runLoopUntil(ioContext,
                                  [&] {
                                     return session.awaitingCommandCount() ==
                                            RRDToolSession::kMaxAwaitingCommands;
                                  }),
                     "in flight at its bound");
      // The session stops writing at kMaxAwaitingCommands in flight; the 500 beyond that stay in
      // its own queue.
      failures.check(session.pendingCommandCount() == extra, "the rest still queued");

      killChildren(ioContext, session);
      // Killing the child gives up every command in flight, leaving none awaiting.
      failures.check(session.awaitingCommandCount() == 0, "lost with the child");
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // These came through submitCommand, so they count no values: 0 values in kMaxAwaitingCommands
   // commands.
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "exited before answering 0 values (" +
                                           std::to_string(RRDToolSession::kMaxAwaitingCommands) +
                                           " commands)"));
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
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter& log) {
          boost::asio::io_context ioContext;
          Responses responses;
          RRDToolSession session(ioContext, script, FilePath(dir.path()), responses.handler());
          failures.check(!session.start(), "start");
          // For this command the script prints "ERR" without a newline, leaves the marker, then
          // waits for the next line before finishing the reply.
          session.submitCommand(Command{"update", {"first"}}, kRecorded);
          failures.check(runLoopUntil(ioContext, [&] { return FilePath(marker).exists(); }),
                         "first piece written");
          // The first piece is in the pipe: these steps read it.
          for (int i = 0; i < 3; ++i)
             ioContext.poll();
          // Only after reading this line does the script write "OR: split reply", which completes
          // the first reply, then this command's OK and a stray line.
          session.submitCommand(Command{"update", {"second"}}, kRecorded);
          // The stray line is logged as a warning instead of being taken as a reply to a later
          // command.
          failures.check(runLoopUntil(ioContext,
                                      [&] {
                                         return responses.received.size() == 2 &&
                                                test::countContaining(
                                                    log.messages(core::system::LogLevelWarning),
                                                    "Unexpected output line from rrdtool: stray");
                                      }),
                         "both answered, stray line seen");
          // This command's OK is followed by two lines on stderr, which the error log holds as one
          // text with the newline escaped, as checked below.
          session.submitCommand(Command{"update", {"third"}}, kRecorded);
          failures.check(runLoopUntil(ioContext, [&] { return responses.received.size() == 3; }),
                         "third answered");

          if (responses.received.size() != 3)
             return;
          // The "ERROR: " prefix is stripped, leaving "split reply" as the first command's error.
          failures.check(responses.received[0].error == "split reply",
                         "first: " + responses.received[0].error);
          // The reply's s:0.02 field is read as 20 ms of system time.
          failures.check(responses.received[1].error.empty() &&
                             responses.received[1].system.total_milliseconds() == 20,
                         "second: " + responses.received[1].error);
          failures.check(responses.received[2].command.args[0] == "third" &&
                             responses.received[2].error.empty(),
                         "third: " + responses.received[2].error);
          killChildren(ioContext, session);
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "oops\\nmore"));
}

TEST(RRDToolSessionTests, CutsAnOverlongReplyLine)
{
   TempDir dir;
   // The first command after the cd gets 70000 x's and then a newline; the cd and the next command
   // get OK.
   const std::string script = writeScript(dir, "long",
                                          "read line\necho 'OK u:0.00 s:0.00 r:0.00'\n"
                                          "read line\nhead -c 70000 /dev/zero | tr '\\0' x\necho\n"
                                          "read line\necho 'OK u:0.00 s:0.00 r:0.00'\nread line\n");
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Responses responses;
      RRDToolSession session(ioContext, script, FilePath(dir.path()), responses.handler());
      failures.check(!session.start(), "start");
      session.submitCommand(Command{"update", {"first"}}, kRecorded);
      session.submitCommand(Command{"update", {"second"}}, kRecorded);
      failures.check(runLoopUntil(ioContext, [&] { return responses.received.size() == 2; }),
                     "both answered");
      if (responses.received.size() == 2)
      {
         // The check expects the line cut at kMaxReplyLineLength, which is thus below 70000; the
         // error quotes the part kept.
         const std::string cut(RRDToolSession::kMaxReplyLineLength, 'x');
         failures.check(responses.received[0].error == "Unexpected rrdtool output '" + cut + "'",
                        "first: the line cut at its bound");
         // The rest of the overlong line is discarded up to its newline, so the second command
         // gets its own OK and not leftover x's.
         failures.check(responses.received[1].error.empty(),
                        "second: " + responses.received[1].error);
      }
      killChildren(ioContext, session);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

TEST(RRDToolSessionTests, LogsCommandsLostWithTheChild)
{
   TempDir dir;
   // Answers the cd, reads the update and exits with status 3 without replying to it.
   const std::string script =
       writeScript(dir, "quits", "read line\necho 'OK u:0.00 s:0.00 r:0.00'\nread line\nexit 3\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          Responses responses;
          RRDToolSession session(ioContext, script, FilePath(dir.path()), responses.handler());
          failures.check(!session.start(), "start");
          session.submitUpdate(update("lost.rrd", 600, 1), kRecorded);
          // When childRunning turns false, the exit has been noticed and the lost update already
          // has its response.
          failures.check(runLoopUntil(ioContext, [&] { return !session.childRunning(); }),
                         "child exited");
          failures.check(responses.received.size() == 1 && !responses.received[0].answered,
                         "lost unanswered");
          // The lost update had one value, so one value is given up.
          failures.check(session.givenUpValues() == 1, "counted");
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "rrdtool exited with status: 3"));
   // The error gives the count in values and in commands and quotes the first lost command, its
   // value printed with six decimals.
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "exited before answering 1 value (1 command), which are "
                                       "lost; the first: [update lost.rrd 600:1.000000]"));
}

TEST(RRDToolSessionTests, RestartsAnExitedChildAfterAPause)
{
   TempDir dir;
   const std::string starts = dir.file("starts");
   // Each run appends "x\n" to starts and exits at once, never answering the cd.
   const std::string script = writeScript(dir, "fails", "echo x >> '" + starts + "'\nexit 3\n");
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter& log) {
          boost::asio::io_context ioContext;
          RRDToolSession session(ioContext, script, FilePath(dir.path()), ignoreResponses,
                                 quickSettings());
          failures.check(!session.start(), "start");
          auto exits = [&] {
             return test::countContaining(log.messages(core::system::LogLevelWarning),
                                          "rrdtool exited with status: 3");
          };
          // Each exit logs a warning with status 3; eight of them need seven restart pauses to
          // pass within runLoopUntil's wait.
          failures.check(runLoopUntil(ioContext, [&] { return exits() == 8; }), "eight exits");
          // At least seven restarts lie between eight exits; one after the eighth may or may not
          // be logged yet.
          failures.check(test::countContaining(log.messages(core::system::LogLevelWarning),
                                               "Restarting rrdtool") >= 7,
                         "restarted after each");
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // Eight starts wrote at least eight "x\n" lines of 2 bytes each, so at least 16 bytes.
   EXPECT_GE(test::readFile(starts).size(), 16u);
}

// The directory rrdtool entered is removed and made again: the session
// notices, on a failed reply as on its regular look, and sends rrdtool into
// the new one before anything more is written.
TEST(RRDToolSessionTests, FollowsADirectoryReplacedWhileRunning)
{
   TempDir dir;
   const std::string rrdDir = dir.file("rrd");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   // Removes the directory with its contents and makes an empty one at the same path; the result
   // is true only if both steps succeeded.
   auto replace = [&rrdDir] {
      boost::system::error_code ec;
      boost::filesystem::remove_all(rrdDir, ec);
      return !ec && ::mkdir(rrdDir.c_str(), 0755) == 0;
   };

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      // Counts the warnings logged each time the session finds its directory removed or replaced.
      auto reentries = [&] {
         return test::countContaining(log.messages(core::system::LogLevelWarning),
                                      "was removed or replaced");
      };
      boost::asio::io_context ioContext;
      {
         // Looks only on a failed reply.
         RRDToolSession::Settings settings = quickSettings();
         // An hour-long interval keeps the regular look out of this block, so only the failed
         // reply can reveal the replacement.
         settings.directoryCheckInterval = std::chrono::hours(1);
         // This session ends at the block's closing brace, before the second block builds its own
         // on the same io_context.
         RRDToolSession session(ioContext, kRRDTool, FilePath(rrdDir), ignoreResponses, settings);
         failures.check(!session.start(), "start");
         session.submitCommand(smallCreate("a.rrd"), kRecorded);
         failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "created");

         failures.check(replace(), "replaced");
         // a.rrd went with the old directory, so this update fails. That failure is the one error
         // expected at the end, and it makes the session look again and enter the new directory.
         session.submitCommand(Command{"update", {"a.rrd", "N:1"}}, kRecorded);
         failures.check(
             runLoopUntil(ioContext, [&] { return idle(session) && session.directoryEntered(); }),
             "entered again");
         failures.check(reentries() == 1, "noticed on the failed reply");
         // After re-entering, a new file must land in the new directory.
         session.submitCommand(smallCreate("b.rrd"), kRecorded);
         failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "b created");
         failures.check(FilePath(rrdDir + "/b.rrd").exists(), "b in the new directory");
         // Entering the new directory also makes kNewFileDirectory inside it, with mode 0700.
         failures.check(test::modeOf(rrdDir + "/" + kNewFileDirectory) == 0700,
                        "the new one has its directory of new files");
      }
      {
         // Gone for a while: commands wait for it rather than being lost.
         RRDToolSession session(ioContext, kRRDTool, FilePath(rrdDir), ignoreResponses,
                                quickSettings());
         // With quickSettings the regular look runs often enough to notice the removal without any
         // command being sent.
         failures.check(!session.start(), "start");
         failures.check(runLoopUntil(ioContext, [&] { return session.directoryEntered(); }),
                        "entered");
         boost::system::error_code ec;
         boost::filesystem::remove_all(rrdDir, ec);
         failures.check(runLoopUntil(ioContext, [&] { return !session.directoryEntered(); }),
                        "noticed the removal");
         // With no directory to enter, this create cannot go out yet.
         session.submitCommand(smallCreate("c.rrd"), kUnrecorded);
         for (int i = 0; i < 20; ++i)
            ioContext.poll();
         // After twenty turns the create is still queued, not given up.
         failures.check(session.pendingCommandCount() == 1, "waiting");
         failures.check(::mkdir(rrdDir.c_str(), 0755) == 0, "made again");
         // Once the directory exists again, the session enters it and sends the waiting create.
         failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "c created");
         // One warning for the replacement in the first block and one for the removal here.
         failures.check(reentries() == 2, "one warning for each");
      }
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // The create that waited landed in the remade directory.
   EXPECT_TRUE(FilePath(rrdDir + "/c.rrd").exists());
   // The update of the file gone with the directory, given up.
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "RRD file a.rrd not written (the file is "
                                                       "gone)"))
       << outcome.errors[0];
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
