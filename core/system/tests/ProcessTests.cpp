#include <core/system/Process.hpp>

#include <csignal>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <core/system/LoopChildProcess.hpp>

#include "EventLoopSupport.hpp"
#include "ProcessTestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

void recordSignal(int) {}

// A spawned child starts with the mask its options name, whatever the
// parent's thread has blocked, with the default action of every signal that
// the parent ignores or handles (as the daemon ignores SIGPIPE and handles
// SIGTERM), and leads its group or session; a signal sent to its group while
// it is blocked waits there, and the child runs on until it is killed.
TEST(ChildProcessTests, ASpawnedChildStartsWithItsOwnMaskAndGroup)
{
   for (const bool newSession : {false, true})
   {
      SCOPED_TRACE(newSession ? "new session" : "own group");
      test::TempDir dir;
      test::IsolatedOutcome outcome = test::runIsolated(dir, [&](test::Failures& failures,
                                                                 const test::RecordingLogWriter&) {
         sigset_t parentMask;
         ::sigemptyset(&parentMask);
         ::sigaddset(&parentMask, SIGUSR1);
         ::pthread_sigmask(SIG_BLOCK, &parentMask, nullptr);
         failures.check(!ignoreSignal(SignalHangup) && !handleSignal(SignalTerminate, recordSignal),
                        "the parent's dispositions");

         boost::asio::io_context ioContext;
         ProcessOptions options;
         (newSession ? options.newSession : options.ownProcessGroup) = true;
         options.blockedSignals = {SignalTerminate, SignalInterrupt, SignalHangup};
         std::string output;
         bool exited = false;
         int exitStatus = -1;
         LoopChildCallbacks callbacks;
         callbacks.onStdout = [&](const std::string& chunk) {
            output += chunk;
         };
         callbacks.onExit = [&](int status) {
            exited = true;
            exitStatus = status;
         };
         std::shared_ptr<LoopChildProcess> pChild;
         Error error = LoopChildProcess::runProgram(
             ioContext, "/bin/sh", {"-c", "echo $$; exec sleep 600"}, options, callbacks, &pChild);
         failures.check(!error, "started: " + error.summary());
         if (error)
            return;
         failures.check(test::runLoopUntil(ioContext, [&] { return !output.empty(); }), "its id");
         if (output.empty())
            return;
         const pid_t pid = std::stoi(output);
         const std::string status = test::processStatus(pid);
         const unsigned long long blocked =
             test::signalBit(SIGTERM) | test::signalBit(SIGINT) | test::signalBit(SIGHUP);
         failures.check(test::statusMask(status, "SigBlk") == blocked, "SigBlk");
         failures.check(test::ignoredSignals(status) == 0, "SigIgn: " + status);
         failures.check(::getpgid(pid) == pid, "leads its group");
         failures.check((::getsid(pid) == pid) == newSession, "leads a session when asked");

         failures.check(::kill(-pid, SIGTERM) == 0, "SIGTERM to the group");
         failures.check(
             (test::statusMask(test::processStatus(pid), "ShdPnd") & test::signalBit(SIGTERM)) != 0,
             "SIGTERM waits");
         failures.check(!exited && test::processState(pid) != 0, "still running");

         failures.check(!pChild->kill(), "kill");
         failures.check(test::runLoopUntil(ioContext, [&] { return exited; }), "exited");
         failures.check(exitStatus == SIGKILL, "killed: " + std::to_string(exitStatus));
      });
      EXPECT_EQ(0, outcome.status);
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   }
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
