#include <core/system/runners/RunnerChildProcess.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/system/runners/ProcessSupervisor.hpp>
#include <core/system/runners/SyncChildProcess.hpp>

#include "../../tests/ProcessTestSupport.hpp"
#include "TestSupport.hpp"

// The runners' children as the daemon's would be started inside a process
// that ignores SIGPIPE and handles SIGTERM: each test changes the
// dispositions in a forked child (runIsolated) only.

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::Failures;
using test::IsolatedOutcome;
using test::RecordingLogWriter;
using test::runIsolated;
using test::TempDir;

// How a child is started: spawned, or forked for a hook or a terminal.
struct StartCase
{
   const char* name;
   bool hook;
   bool terminal;
};

const StartCase kStartCases[] = {
    {"spawned", false, false},
    {"forked for a hook", true, false},
    {"forked on a pseudo-terminal", false, true},
};

ProcessOptions optionsFor(const StartCase& start)
{
   ProcessOptions options;
   if (start.hook)
      options.afterForkHook = [] {
      };
   if (start.terminal)
      options.pseudoterminal = Pseudoterminal{80, 24};
   return options;
}

// The descriptor that the SIGTERM handler writes to: in a child that ran it
// before exec, the write would land in the parent's pipe.
int s_handlerPipe = -1;
volatile std::sig_atomic_t s_handled = 0;

void noteSignal(int)
{
   s_handled = 1;
   const char byte = 's';
   (void)::write(s_handlerPipe, &byte, 1);
}

// The parent's dispositions as the daemon's are, and a pipe that tells
// whether the SIGTERM handler ran; false when they cannot be set.
bool setUpParentDispositions(int handlerPipe[2])
{
   if (::pipe2(handlerPipe, O_NONBLOCK) != 0)
      return false;
   s_handlerPipe = handlerPipe[1];
   return !ignoreSignal(SignalPipe) && !ignoreSignal(SignalHangup) &&
          !handleSignal(SignalTerminate, noteSignal);
}

TEST(RunnerChildProcessTests, AChildStartsWithDefaultActionsAndTheMaskItAsks)
{
   for (const StartCase& start : kStartCases)
   {
      SCOPED_TRACE(start.name);
      TempDir dir;
      IsolatedOutcome outcome =
          runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
             int handlerPipe[2];
             failures.check(setUpParentDispositions(handlerPipe), "the parent's dispositions");
             ProcessOptions options = optionsFor(start);
             options.blockedSignals = {SignalTerminate, SignalInterrupt};
             SyncChildProcess child("/bin/cat", {"/proc/self/status"}, options);
             failures.check(!child.run(), "started");
             std::string status;
             failures.check(!child.readStdOut(&status), "read");
             int exitStatus = -1;
             failures.check(!child.waitForExit(&exitStatus) && exitStatus == 0,
                            "status " + std::to_string(exitStatus));
             failures.check(test::ignoredSignals(status) == 0, "SigIgn: " + status);
             failures.check(test::statusMask(status, "SigBlk") ==
                                (test::signalBit(SIGTERM) | test::signalBit(SIGINT)),
                            "SigBlk: " + status);
          });
      EXPECT_EQ(0, outcome.status);
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   }
}

// A terminate that comes while a forked child still runs its hook waits for
// the program's mask, and then ends the child with the default action: the
// parent's handler never runs in the child, where it would take the signal
// and write into the parent's pipe.
TEST(RunnerChildProcessTests, ASignalSentBeforeExecIsNeverTakenByTheParentsHandler)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      int handlerPipe[2];
      failures.check(setUpParentDispositions(handlerPipe), "the parent's dispositions");
      ProcessOptions options;
      // Holds the child until the signal has come, one way or the other.
      options.afterForkHook = [] {
         (void)test::pollUntil([] {
            sigset_t pending;
            ::sigpending(&pending);
            return ::sigismember(&pending, SIGTERM) == 1 || s_handled;
         });
      };
      SyncChildProcess child("/bin/sh", {"-c", "exit 7"}, options);
      failures.check(!child.run(), "started");
      failures.check(!child.terminate(), "terminate");
      int exitStatus = -1;
      failures.check(!child.waitForExit(&exitStatus), "reaped");
      failures.check(exitStatus == SIGTERM, "status " + std::to_string(exitStatus));
      char byte = 0;
      failures.check(::read(handlerPipe[0], &byte, 1) == -1 && errno == EAGAIN,
                     "the parent's handler ran in the child");
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

// A hook may prepare the program's environment; an environment that the
// options give is exactly what the program gets.
TEST(RunnerChildProcessTests, TheProgramSeesTheEnvironmentTheHookLeftUnlessOneIsGiven)
{
   struct Case
   {
      const char* name;
      std::optional<EnvironmentList> environment;
      std::string expected;
   };
   const Case cases[] = {
       {"inherited", std::nullopt, "SET_BY_HOOK=yes\n"},
       {"given", EnvironmentList{{"ONLY", "1"}}, "ONLY=1\n"},
       {"given empty", EnvironmentList(), ""},
   };
   for (const Case& c : cases)
   {
      ProcessOptions options;
      options.environment = c.environment;
      options.afterForkHook = [] {
         ::setenv("SET_BY_HOOK", "yes", 1);
      };
      ProcessResult result;
      ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", options, &result)) << c.name;
      if (c.environment)
         EXPECT_EQ(c.expected, result.stdOut) << c.name;
      else
         EXPECT_NE(std::string::npos, ("\n" + result.stdOut).find("\n" + c.expected))
             << c.name << ": " << result.stdOut;
   }
}

// A child reaped elsewhere (here by the kernel, as a process that ignores its
// children's exits has them) counts as terminated on pipes, with or without a
// group of its own; on a pseudo-terminal its group can no longer be looked up.
TEST(RunnerChildProcessTests, TerminateOfAChildThatIsGone)
{
   struct Case
   {
      const char* name;
      StartCase start;
      bool ownProcessGroup;
      bool newSession;
      int code;
   };
   const Case cases[] = {
       {"spawned", kStartCases[0], false, false, 0},
       {"spawned, own group", kStartCases[0], true, false, 0},
       {"spawned, new session", kStartCases[0], false, true, 0},
       {"forked, own group", kStartCases[1], true, false, 0},
       {"pseudo-terminal", kStartCases[2], false, false, ESRCH},
   };
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      failures.check(!ignoreChildExits(), "ignoreChildExits");
      for (const Case& c : cases)
      {
         const std::string name = c.name;
         ProcessOptions options = optionsFor(c.start);
         options.ownProcessGroup = c.ownProcessGroup;
         options.newSession = c.newSession;
         SyncChildProcess child("/bin/sh", {"-c", "echo $$"}, options);
         failures.check(!child.run(), name + ": started");
         std::string output;
         failures.check(!child.readStdOut(&output), name + ": read");
         const pid_t pid = std::atoi(output.c_str());
         failures.check(pid > 0 && test::pollUntil([pid] { return test::processState(pid) == 0; }),
                        name + ": gone");
         Error error = child.terminate();
         failures.check(error.code().value() == c.code, name + ": " + error.summary());
         int status = 0;
         failures.check(!child.waitForExit(&status) && status == -1, name + ": no status");
      }
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

// A child that took another identity refuses this process's signals: its
// group has been asked all the same, while the child alone is an error.
TEST(RunnerChildProcessTests, AGroupThatRefusesTheSignalCountsAsSignalled)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to start a child under another user id";
   struct Case
   {
      const char* name;
      bool ownProcessGroup;
      int code;
   };
   const Case cases[] = {{"its own group", true, 0}, {"the child alone", false, EPERM}};
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      TempDir dir;
      IsolatedOutcome outcome =
          runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
             ProcessOptions options;
             options.ownProcessGroup = c.ownProcessGroup;
             options.afterForkHook = [] {
                (void)::setresuid(test::kUnprivilegedUid, test::kUnprivilegedUid,
                                  test::kUnprivilegedUid);
             };
             ProcessSupervisor supervisor;
             ProcessOperations* pChild = nullptr;
             std::string output;
             ProcessCallbacks callbacks;
             callbacks.onStarted = [&](ProcessOperations& operations) {
                pChild = &operations;
             };
             callbacks.onStdout = [&](ProcessOperations&, const std::string& chunk) {
                output += chunk;
             };
             failures.check(!supervisor.runCommand("echo $$; exec sleep 600", options, callbacks),
                            "started");
             failures.check(test::pollUntil([&] {
                               supervisor.poll();
                               return output.find('\n') != std::string::npos;
                            }),
                            "its id");
             const pid_t pid = std::atoi(output.c_str());
             if (!pChild || pid <= 0)
                return;

             // Neither the real nor the effective user is the child's any
             // more; the saved one lets this process come back to root.
             const uid_t other = test::kUnprivilegedUid - 1;
             failures.check(::setresuid(other, other, 0) == 0, "another user");
             Error error = pChild->terminate();
             failures.check(::setresuid(0, 0, 0) == 0, "back to root");
             failures.check(error.code().value() == c.code, "terminate: " + error.summary());

             failures.check(::kill(pid, SIGKILL) == 0, "kill");
             failures.check(test::pollUntil([&] { return !supervisor.poll(); }), "reaped");
          });
      EXPECT_EQ(0, outcome.status);
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   }
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
