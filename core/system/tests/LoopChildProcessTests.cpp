#include <core/system/LoopChildProcess.hpp>

#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "EventLoopSupport.hpp"
#include "ProcessTestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::runLoopUntil;

// Everything a child reported, in the order it came.
struct Record
{
   LoopChildCallbacks callbacks()
   {
      LoopChildCallbacks callbacks;
      callbacks.onStdout = [this](const std::string& chunk) {
         if (exited)
            outputAfterExit = true;
         stdOut += chunk;
      };
      callbacks.onStderr = [this](const std::string& chunk) {
         if (exited)
            outputAfterExit = true;
         stdErr += chunk;
      };
      callbacks.onError = [this](const Error& error) {
         errors.push_back(error);
      };
      callbacks.onExit = [this](int status) {
         ++exits;
         exitStatus = status;
         exited = true;
      };
      return callbacks;
   }

   std::string stdOut;
   std::string stdErr;
   std::vector<Error> errors;
   int exits = 0;
   int exitStatus = -2;
   bool exited = false;
   bool outputAfterExit = false;
};

std::shared_ptr<LoopChildProcess> startShell(boost::asio::io_context& ioContext,
                                             const std::string& command, Record* pRecord)
{
   std::shared_ptr<LoopChildProcess> pChild;
   Error error = LoopChildProcess::runProgram(ioContext, "/bin/sh", {"-c", command},
                                              ProcessOptions(), pRecord->callbacks(), &pChild);
   EXPECT_FALSE(error) << command;
   return pChild;
}

TEST(LoopChildProcessTests, EveryByteOfBothOutputsComesBeforeTheExit)
{
   struct Case
   {
      std::string command;
      std::size_t stdOutSize;
      std::string stdErr;
      int status;
   };
   // More than a pipe holds, written right before the exit, and a child that
   // ends by a signal.
   const Case cases[] = {
       {"head -c 1000000 /dev/zero; echo oops >&2; exit 3", 1000000, "oops\n", 3},
       {"printf abc; exec kill -9 $$", 3, "", 9},
       {"exit 0", 0, "", 0},
   };
   for (const Case& c : cases)
   {
      boost::asio::io_context ioContext;
      Record record;
      std::shared_ptr<LoopChildProcess> pChild = startShell(ioContext, c.command, &record);
      ASSERT_TRUE(pChild);
      EXPECT_TRUE(record.stdOut.empty()) << "nothing before the loop runs";
      ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; })) << c.command;
      EXPECT_EQ(c.stdOutSize, record.stdOut.size()) << c.command;
      EXPECT_EQ(c.stdErr, record.stdErr) << c.command;
      EXPECT_EQ(c.status, record.exitStatus) << c.command;
      EXPECT_TRUE(pChild->exited());
      EXPECT_TRUE(record.errors.empty()) << c.command;

      // Nothing more comes, and the reaped pid is never signalled.
      ioContext.restart();
      ioContext.poll();
      EXPECT_EQ(1, record.exits);
      EXPECT_FALSE(record.outputAfterExit);
      EXPECT_EQ(ESRCH, pChild->terminate().code().value());
   }
}

// A child that writes as much as it reads: both pipes fill unless input and
// output are served together.
TEST(LoopChildProcessTests, InputLargerThanThePipeNeverBlocks)
{
   boost::asio::io_context ioContext;
   Record record;
   std::shared_ptr<LoopChildProcess> pChild = startShell(ioContext, "exec cat", &record);
   ASSERT_TRUE(pChild);
   const std::string input = test::numberedLines(3000000);

   ASSERT_FALSE(pChild->writeToStdin(input, true));
   EXPECT_GT(pChild->pendingInputSize(), 0u) << "the pipe cannot have taken it all";
   EXPECT_EQ(EBADF, pChild->writeToStdin("more", false).code().value()) << "input is ending";

   ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; }));
   EXPECT_EQ(0u, pChild->pendingInputSize());
   EXPECT_TRUE(input == record.stdOut);
   EXPECT_EQ(0, record.exitStatus);
}

// Input given while earlier input waits for room joins it in order, and an
// end asked for then comes after all of it.
TEST(LoopChildProcessTests, AnEndAskedWhileInputWaitsComesAfterAllOfIt)
{
   boost::asio::io_context ioContext;
   Record record;
   std::shared_ptr<LoopChildProcess> pChild = startShell(ioContext, "exec cat", &record);
   ASSERT_TRUE(pChild);
   const std::string first = test::numberedLines(3000000);

   ASSERT_FALSE(pChild->writeToStdin(first, false));
   ASSERT_GT(pChild->pendingInputSize(), 0u) << "the pipe cannot have taken it all";
   ASSERT_FALSE(pChild->writeToStdin("last\n", false));
   ASSERT_FALSE(pChild->writeToStdin("", true));
   EXPECT_EQ(EBADF, pChild->writeToStdin("more", false).code().value()) << "input is ending";

   ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; }));
   EXPECT_TRUE(first + "last\n" == record.stdOut) << record.stdOut.size();
   EXPECT_EQ(0, record.exitStatus);
   EXPECT_TRUE(record.errors.empty());
}

TEST(LoopChildProcessTests, TheExitIsNoticedWhileADescendantHoldsTheOutput)
{
   boost::asio::io_context ioContext;
   Record record;
   std::shared_ptr<LoopChildProcess> pChild =
       startShell(ioContext, "sleep 600 & echo $!; echo last", &record);
   ASSERT_TRUE(pChild);
   ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; }));
   const std::size_t newline = record.stdOut.find('\n');
   ASSERT_NE(std::string::npos, newline) << record.stdOut;
   EXPECT_EQ("last\n", record.stdOut.substr(newline + 1));
   EXPECT_EQ(0, ::kill(std::stoi(record.stdOut.substr(0, newline)), SIGKILL));
}

// A callback is the owner's code: what it throws is logged, and costs neither
// the output after it nor the exit, even when it throws in the last reads
// at the reap.
TEST(LoopChildProcessTests, WhatAnOutputCallbackThrowsCostsNothingElse)
{
   test::TempDir dir;
   const std::string written = dir.file("written");
   // The child ends only once the first piece has been delivered, so that
   // its end cannot be seen before it. The descendant writes after the end,
   // while the loop is held in the callback: the end is seen first, so the
   // piece is read at the reap.
   const std::string command =
       "printf first; read line; (sleep 0.2; printf last; : >'" + written + "') & exit 0";
   test::IsolatedOutcome outcome = test::runIsolated(
       dir, [&](test::Failures& failures, const test::RecordingLogWriter& recorder) {
          boost::asio::io_context loop;
          Record record;
          std::size_t chunks = 0;
          std::shared_ptr<LoopChildProcess> pChild;
          LoopChildCallbacks callbacks = record.callbacks();
          callbacks.onStdout = [&, recordOutput = callbacks.onStdout](const std::string& chunk) {
             recordOutput(chunk);
             if (++chunks == 1)
                failures.check(!pChild->writeToStdin("\n", true), "let the child end");
             (void)test::pollUntil([&] { return ::access(written.c_str(), F_OK) == 0; });
             throw std::runtime_error("thrown by the owner");
          };
          failures.check(!LoopChildProcess::runProgram(loop, "/bin/sh", {"-c", command},
                                                       ProcessOptions(), callbacks, &pChild),
                         "started");
          if (!pChild)
             return;
          failures.check(runLoopUntil(loop, [&] { return record.exited; }), "exited");
          failures.check(record.stdOut == "firstlast", "all the output, not " + record.stdOut);
          failures.check(record.exitStatus == 0, "status 0");
          failures.check(chunks == test::countContaining(recorder.messages(LogLevelError),
                                                         "thrown by the owner"),
                         "each throw logged");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

// Unlike the child above, one that leads a group of its own takes the group
// with it: what it left running there is killed before it is reaped, and
// kill reaches the whole group even where SIGTERM is ignored.
TEST(LoopChildProcessTests, AChildLeadingItsOwnGroupTakesTheGroupWithIt)
{
   struct Case
   {
      const char* name;
      bool newSession;
      const char* command;
      bool killed;
   };
   const Case cases[] = {
       {"own group, exits", false, "sleep 600 & echo $!", false},
       {"new session, exits", true, "sleep 600 & echo $!", false},
       {"own group, ignores SIGTERM", false, "trap '' TERM; sleep 600 & echo $!; wait", true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      boost::asio::io_context ioContext;
      Record record;
      ProcessOptions options;
      (c.newSession ? options.newSession : options.ownProcessGroup) = true;
      std::shared_ptr<LoopChildProcess> pChild;
      ASSERT_FALSE(LoopChildProcess::runProgram(ioContext, "/bin/sh", {"-c", c.command}, options,
                                                record.callbacks(), &pChild));
      ASSERT_TRUE(runLoopUntil(ioContext, [&] { return !record.stdOut.empty(); }));
      const pid_t descendant = std::stoi(record.stdOut);
      if (c.killed)
      {
         ASSERT_FALSE(pChild->terminate());
         ASSERT_FALSE(pChild->kill());
      }
      ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; }));
      EXPECT_EQ(c.killed ? SIGKILL : 0, record.exitStatus);
      EXPECT_TRUE(test::pollUntil([&] { return test::processEnded(descendant); }));
   }
}

TEST(LoopChildProcessTests, TerminateEndsARunningChild)
{
   boost::asio::io_context ioContext;
   Record record;
   std::shared_ptr<LoopChildProcess> pChild = startShell(ioContext, "exec sleep 600", &record);
   ASSERT_TRUE(pChild);
   ASSERT_FALSE(pChild->terminate());
   ASSERT_TRUE(runLoopUntil(ioContext, [&] { return record.exited; }));
   EXPECT_EQ(SIGTERM, record.exitStatus);
}

// The owner goes first: the child sees the end of its input and is still
// reaped, without calling back into the owner.
TEST(LoopChildProcessTests, ADetachedChildIsReapedWithoutCallingBack)
{
   boost::asio::io_context ioContext;
   auto pRecord = std::make_unique<Record>();
   std::shared_ptr<LoopChildProcess> pChild =
       startShell(ioContext, "echo $$; exec cat", pRecord.get());
   ASSERT_TRUE(pChild);
   ASSERT_TRUE(runLoopUntil(ioContext, [&] { return !pRecord->stdOut.empty(); }));
   const pid_t pid = std::stoi(pRecord->stdOut);
   ASSERT_FALSE(pChild->writeToStdin("echoed\n", false));

   pChild->detach();
   pRecord.reset();
   std::weak_ptr<LoopChildProcess> pWatched = pChild;
   pChild.reset();
   EXPECT_FALSE(pWatched.expired()) << "the loop's waits keep the child";
   EXPECT_TRUE(runLoopUntil(ioContext, [&] { return test::processState(pid) == 0; }))
       << "reaped, not left a zombie";
   EXPECT_TRUE(runLoopUntil(ioContext, [&] { return pWatched.expired(); }))
       << "released once the loop has nothing more for it";
}

TEST(LoopChildProcessTests, FailuresAreReportedAndNothingIsLeftRunning)
{
   boost::asio::io_context ioContext;
   ProcessOptions terminal;
   terminal.pseudoterminal = Pseudoterminal{80, 24};
   std::shared_ptr<LoopChildProcess> pChild;
   Error error = LoopChildProcess::runProgram(ioContext, "/bin/sh", {"-c", "true"}, terminal,
                                              LoopChildCallbacks(), &pChild);
   EXPECT_EQ(EOPNOTSUPP, error.code().value());
   EXPECT_FALSE(pChild);

   // A child that closes its input: the write that finds it gone is
   // reported, in a child that ignores SIGPIPE as the daemon does.
   test::TempDir dir;
   test::IsolatedOutcome outcome =
       test::runIsolated(dir, [](test::Failures& failures, const test::RecordingLogWriter&) {
          boost::asio::io_context loop;
          Record record;
          std::shared_ptr<LoopChildProcess> pClosed =
              startShell(loop, "exec 0<&-; exec sleep 600", &record);
          failures.check(static_cast<bool>(pClosed), "started");
          if (!pClosed)
             return;
          Error writeError;
          failures.check(test::runLoopUntil(loop,
                                            [&] {
                                               writeError = pClosed->writeToStdin("x\n", false);
                                               return writeError || !record.errors.empty();
                                            }),
                         "write failed");
          failures.check((writeError ? writeError : record.errors.front()).code().value() == EPIPE,
                         "EPIPE");
          failures.check(!pClosed->terminate(), "terminate");
          failures.check(test::runLoopUntil(loop, [&] { return record.exited; }), "exited");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
