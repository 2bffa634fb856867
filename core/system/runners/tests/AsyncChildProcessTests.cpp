/*
 * These tests run child processes through a ProcessSupervisor, and in one case an
 * AsyncChildProcess driven by hand, and check what their callbacks saw. A Recorder turns each
 * callback into an entry in an ordered event list and collects the text and errors it was given.
 * pollToEnd keeps polling until the supervisor has nothing left to do. Tests that wait on children
 * with waitid, or that gather failures as text, run inside runIsolated and report back a status,
 * failures and logged errors. An exit status is the exit code for a normal end and the signal
 * number for a killed child, so kill -KILL gives 9 and terminate gives SIGTERM.
 */
#include <core/system/runners/AsyncChildProcess.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <core/system/runners/ProcessSupervisor.hpp>
#include <core/system/runners/SyncChildProcess.hpp>

#include "../../tests/ProcessTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::Failures;
using test::IsolatedOutcome;
using test::pollUntil;
using test::RecordingLogWriter;
using test::runIsolated;
using test::TempDir;

// What a child's callbacks saw, in order.
struct Recorder
{
   std::vector<std::string> events;
   std::string out;
   std::string err;
   std::vector<Error> errors;
   // -2 matches none of the statuses the tests expect, so a child whose onExit never ran fails the
   // comparison.
   int exitStatus = -2;
   // Set in onStarted so that a test can later call terminate, ptyInterrupt or writeToStdin on the
   // running child.
   ProcessOperations* pOperations = nullptr;
   // When unset, onContinue answers true and the child keeps running.
   std::function<bool()> keepRunning;

   ProcessCallbacks callbacks()
   {
      ProcessCallbacks callbacks;
      callbacks.onStarted = [this](ProcessOperations& operations) {
         pOperations = &operations;
         events.push_back("started");
      };
      callbacks.onContinue = [this](ProcessOperations&) {
         return keepRunning ? keepRunning() : true;
      };
      callbacks.onStdout = [this](ProcessOperations&, const std::string& chunk) {
         out += chunk;
         // Back-to-back chunks on one stream give a single event, so the list records the order of
         // the streams and not how the reads split them. For example, stdout chunks "a" and "b"
         // followed by stderr "c" give out, err.
         if (events.empty() || events.back() != "out")
            events.push_back("out");
      };
      callbacks.onStderr = [this](ProcessOperations&, const std::string& chunk) {
         err += chunk;
         if (events.empty() || events.back() != "err")
            events.push_back("err");
      };
      callbacks.onError = [this](ProcessOperations&, const Error& error) {
         errors.push_back(error);
      };
      callbacks.onExit = [this](int status) {
         exitStatus = status;
         events.push_back("exit");
      };
      return callbacks;
   }

   bool exited() const { return !events.empty() && events.back() == "exit"; }
};

// Polls until poll() returns false, which the tests take to mean that no child is left. A false
// result means the condition never came true, and the tests treat that as a child that never
// ended.
bool pollToEnd(ProcessSupervisor& supervisor)
{
   return pollUntil([&] { return !supervisor.poll(); });
}

TEST(AsyncChildProcessTests, ChildThatExitsAtOnce)
{
   struct Case
   {
      std::vector<std::string> args;
      int exitStatus;
   };
   // kill -KILL $$ has the shell signal itself, so the expected status is the signal number 9
   // rather than a shell-style 128+9.
   const Case cases[] = {{{"-c", "exit 0"}, 0},
                         {{"-c", "exit 3"}, 3},
                         {{"-c", "kill -KILL $$"}, 9},
                         {{"-c", "echo out; echo err >&2"}, 0}};
   for (const Case& c : cases)
   {
      ProcessSupervisor supervisor;
      Recorder recorder;
      ASSERT_FALSE(
          supervisor.runProgram("/bin/sh", c.args, ProcessOptions(), recorder.callbacks()));
      EXPECT_TRUE(supervisor.hasRunningChildren());
      // runProgram calls no callback itself; even onStarted comes from a poll.
      EXPECT_TRUE(recorder.events.empty());
      ASSERT_TRUE(pollToEnd(supervisor)) << c.args[1];
      EXPECT_FALSE(supervisor.hasRunningChildren());
      EXPECT_EQ(c.exitStatus, recorder.exitStatus) << c.args[1];
      EXPECT_EQ("started", recorder.events.front());
      EXPECT_EQ("exit", recorder.events.back());
      // The exit is reported exactly once, even across several polls.
      EXPECT_EQ(1, std::count(recorder.events.begin(), recorder.events.end(), "exit"));
      EXPECT_TRUE(recorder.errors.empty());
   }
}

TEST(AsyncChildProcessTests, LargeOutputsOnBothStreams)
{
   ProcessSupervisor supervisor;
   Recorder recorder;
   // 200000 bytes go to stderr before 300000 go to stdout, far more than a pipe holds at once. The
   // supervisor must drain both streams while the child runs, or the child stalls on the first
   // one.
   ASSERT_FALSE(supervisor.runCommand("head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                      "head -c 300000 /dev/zero | tr '\\0' o",
                                      ProcessOptions(), recorder.callbacks()));
   ASSERT_TRUE(pollToEnd(supervisor));
   EXPECT_EQ(0, recorder.exitStatus);
   EXPECT_EQ(std::string(300000, 'o'), recorder.out);
   EXPECT_EQ(std::string(200000, 'e'), recorder.err);
}

// The child writes its last line after the poll has read its output and
// ends before the poll looks for its exit: the poll that reaps it must still
// pass that line on before onExit.
TEST(AsyncChildProcessTests, OutputWrittenJustBeforeTheExitIsNotLost)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      ProcessSupervisor supervisor;
      Recorder recorder;
      ProcessCallbacks callbacks = recorder.callbacks();
      // Replaces the recording onStdout, so no "out" events appear. Once "first\n" has arrived, it
      // sends "go" and ends the input. waitid with WNOWAIT then blocks until the child has ended
      // but leaves it unreaped, so "last go" sits unread in the pipe when the reaping poll runs.
      callbacks.onStdout = [&recorder](ProcessOperations& operations, const std::string& chunk) {
         recorder.out += chunk;
         if (recorder.out != "first\n")
            return;
         // Let the child go on and wait until it has ended, without reaping it.
         Error error = operations.writeToStdin("go\n", true);
         if (error)
            recorder.errors.push_back(error);
         siginfo_t info = {};
         ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
      };
      callbacks.onExit = [&recorder](int status) {
         recorder.exitStatus = status;
         recorder.events.push_back("exit:" + recorder.out);
      };
      failures.check(!supervisor.runCommand("echo first; read line; echo \"last $line\"",
                                            ProcessOptions(), callbacks),
                     "start");
      failures.check(pollToEnd(supervisor), "the child did not end");
      failures.check(recorder.errors.empty(), "input not written");
      // The exit event snapshots the output at exit time, so "last go\n" must have been passed on
      // before onExit.
      failures.check(recorder.events ==
                         std::vector<std::string>{"started", "exit:first\nlast go\n"},
                     "events: " + ::testing::PrintToString(recorder.events));
      failures.check(recorder.exitStatus == 0, "status " + std::to_string(recorder.exitStatus));
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

TEST(AsyncChildProcessTests, Pseudoterminal)
{
   ProcessOptions options;
   // stty size prints rows, then columns; the expected "30 100" shows that 100 is the column count
   // and 30 is the row count.
   options.pseudoterminal = Pseudoterminal{100, 30};
   {
      // More than the terminal buffers, with standard error mixed in.
      ProcessSupervisor supervisor;
      Recorder recorder;
      ASSERT_FALSE(
          supervisor.runCommand("stty size; echo err >&2; head -c 100000 /dev/zero | tr '\\0' p",
                                options, recorder.callbacks()));
      ASSERT_TRUE(pollToEnd(supervisor));
      EXPECT_EQ(0, recorder.exitStatus);
      // Standard error shares the terminal, so "err" shows up in out and err stays empty. The bare
      // newlines in the expected text show that no carriage returns are added.
      EXPECT_EQ("", recorder.err);
      EXPECT_TRUE("30 100\nerr\n" + std::string(100000, 'p') == recorder.out)
          << recorder.out.size() << " bytes: " << recorder.out.substr(0, 20);
   }
   {
      // The interrupt character raises SIGINT in the child's foreground group.
      ProcessSupervisor supervisor;
      Recorder recorder;
      ASSERT_FALSE(supervisor.runCommand(
          "trap 'echo interrupted; exit 7' INT; echo ready; while :; do sleep 1; done", options,
          recorder.callbacks()));
      // Waits for "ready" so that the trap is in place before the interrupt is sent.
      ASSERT_TRUE(pollUntil([&] {
         supervisor.poll();
         return recorder.out.find("ready") != std::string::npos;
      }));
      ASSERT_FALSE(recorder.pOperations->ptyInterrupt());
      ASSERT_TRUE(pollToEnd(supervisor));
      EXPECT_EQ(7, recorder.exitStatus) << recorder.out;
      EXPECT_NE(std::string::npos, recorder.out.find("interrupted")) << recorder.out;
   }
}

TEST(AsyncChildProcessTests, OnContinueFalseTerminates)
{
   ProcessSupervisor supervisor;
   Recorder recorder;
   int asked = 0;
   // Answers true on the first two asks; the third makes asked 3 and returns false, after which
   // the child is sent SIGTERM.
   recorder.keepRunning = [&asked] {
      return ++asked < 3;
   };
   ASSERT_FALSE(
       supervisor.runProgram("/bin/sleep", {"1000"}, ProcessOptions(), recorder.callbacks()));
   ASSERT_TRUE(pollToEnd(supervisor));
   // At least 3, because onContinue may be asked again before the exit is seen.
   EXPECT_GE(asked, 3);
   EXPECT_EQ(SIGTERM, recorder.exitStatus);
}

// Writing never waits for the child: what the pipe does not take is written
// by later polls, and the input is closed after the last byte.
TEST(AsyncChildProcessTests, InputLargerThanThePipe)
{
   const std::string input = test::numberedLines(1000000);

   ProcessSupervisor supervisor;
   Recorder recorder;
   ProcessCallbacks callbacks = recorder.callbacks();
   callbacks.onStarted = [&](ProcessOperations& operations) {
      recorder.pOperations = &operations;
      // true ends the input after this data. A later write fails with EBADF even while part of the
      // data is still queued.
      Error error = operations.writeToStdin(input, true);
      if (error)
         recorder.errors.push_back(error);
      // Ended already, even though not all of it has gone yet.
      if (operations.writeToStdin("x", false).code().value() != EBADF)
         recorder.errors.push_back(systemError(EINVAL, ERROR_LOCATION));
   };
   ASSERT_FALSE(supervisor.runProgram("/bin/cat", {}, ProcessOptions(), callbacks));
   ASSERT_TRUE(pollToEnd(supervisor));
   EXPECT_TRUE(recorder.errors.empty());
   EXPECT_EQ(0, recorder.exitStatus);
   // cat copies its input, so equal output shows that later polls wrote every queued byte.
   EXPECT_TRUE(input == recorder.out) << recorder.out.size() << " of " << input.size();
}

TEST(AsyncChildProcessTests, ChildThatNeverReadsItsInput)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      ProcessSupervisor supervisor;
      Recorder recorder;
      ProcessCallbacks callbacks = recorder.callbacks();
      callbacks.onStarted = [&](ProcessOperations& operations) {
         // sleep never reads. Queuing a million bytes and then terminating must neither block nor
         // fail; only EPIPE may come back later.
         Error error = operations.writeToStdin(std::string(1000000, 'x'), false);
         failures.check(!error, "write: " + error.summary());
         error = operations.terminate();
         failures.check(!error, "terminate: " + error.summary());
      };
      failures.check(!supervisor.runProgram("/bin/sleep", {"1000"}, ProcessOptions(), callbacks),
                     "start");
      failures.check(pollToEnd(supervisor), "the child did not end");
      failures.check(recorder.exitStatus == SIGTERM,
                     "status " + std::to_string(recorder.exitStatus));
      // The rest of the input may have met the closed pipe.
      for (const Error& error : recorder.errors)
         failures.check(error.code().value() == EPIPE, "error: " + error.summary());
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

// With a group of its own, terminate reaches the child's descendants too.
TEST(AsyncChildProcessTests, TerminateSignalsTheChildsGroup)
{
   // Mode 0 gives the child a new session, mode 1 only its own process group.
   for (int mode = 0; mode < 2; ++mode)
   {
      ProcessOptions options;
      (mode == 0 ? options.newSession : options.ownProcessGroup) = true;
      ProcessSupervisor supervisor;
      Recorder recorder;
      ASSERT_FALSE(
          supervisor.runCommand("sleep 1000 & echo $!; wait", options, recorder.callbacks()));
      ASSERT_TRUE(pollUntil([&] {
         supervisor.poll();
         return recorder.out.find('\n') != std::string::npos;
      }));
      // stoi reads the leading digits and stops at the newline.
      const pid_t descendant = std::stoi(recorder.out);

      ASSERT_FALSE(recorder.pOperations->terminate()) << mode;
      ASSERT_TRUE(pollToEnd(supervisor));
      EXPECT_EQ(SIGTERM, recorder.exitStatus);
      EXPECT_TRUE(pollUntil([&] { return test::processEnded(descendant); })) << mode;
   }
}

TEST(AsyncChildProcessTests, ChildThatOutlivesTerminate)
{
   ProcessOptions options;
   options.ownProcessGroup = true;
   ProcessSupervisor supervisor;
   Recorder recorder;
   // trap '' TERM makes the shell ignore the signal, so the child outlives terminate. The input
   // then lets it finish normally with status 0.
   ASSERT_FALSE(supervisor.runCommand("trap '' TERM; echo ready; read line; echo \"after $line\"",
                                      options, recorder.callbacks()));
   ASSERT_TRUE(pollUntil([&] {
      supervisor.poll();
      return recorder.out == "ready\n";
   }));
   // terminate still succeeds when the signal is ignored, and input can still be written
   // afterwards.
   EXPECT_FALSE(recorder.pOperations->terminate());
   EXPECT_FALSE(recorder.pOperations->writeToStdin("go\n", true));
   ASSERT_TRUE(pollToEnd(supervisor));
   EXPECT_EQ(0, recorder.exitStatus);
   EXPECT_EQ("ready\nafter go\n", recorder.out);
}

// Once reaped, the child is done: polls neither wait for nor reap another
// child of the process, and terminate finds nothing to signal.
TEST(AsyncChildProcessTests, ReapedChildIsNotPolledAgain)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      AsyncChildProcess child("/bin/sh", {"-c", "exit 4"}, ProcessOptions());
      failures.check(!child.run(), "start");
      failures.check(pollUntil([&] {
                        child.poll();
                        return child.exited();
                     }),
                     "the child did not end");

      // A second child of this process. waitid with WNOWAIT waits until it has ended but leaves it
      // reapable. A poll of the first child that waited on any child would reap it here.
      SyncChildProcess other("/bin/sh", {"-c", "exit 6"}, ProcessOptions());
      failures.check(!other.run(), "second start");
      // The other child has ended and waits to be reaped.
      siginfo_t info = {};
      ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
      for (int i = 0; i < 10; ++i)
         child.poll();
      failures.check(child.exited(), "exited");
      // Once the child is reaped there is no process left to signal, so terminate gives ESRCH.
      failures.check(child.terminate().code().value() == ESRCH, "terminate after the reap");

      int status = -1;
      Error error = other.waitForExit(&status);
      // The other child is still reapable and keeps its own status of 6.
      failures.check(!error && status == 6, "other status " + std::to_string(status));
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
   // No error may have been logged during the run.
   EXPECT_EQ(std::vector<std::string>(), outcome.errors);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
