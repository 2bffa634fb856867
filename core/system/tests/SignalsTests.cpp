/*
 * Tests the signal helpers: the mapping from SignalType to system numbers, changes of disposition,
 * sending a signal to self, reaping children, and SignalBlocker's blocking and restoring of the
 * thread mask. Small helpers read the disposition and mask directly from sigaction and
 * pthread_sigmask, so each check is made against the system's state and not the library's own
 * view. Each test asserts on the status the child body returns, and 128 plus a signal number
 * stands for a child ended by that signal.
 */
#include <core/system/Signals.hpp>

#include <cerrno>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.hpp"

// Dispositions and masks belong to the process: every test changes them in a
// forked child only, which reports the first failed check as its exit status.

namespace vexmoor {
namespace core {
namespace system {
namespace {

using Handler = void (*)(int);

Handler disposition(int sig)
{
   // A null new action makes sigaction only read the current one. The zeroed struct gives a
   // defined result even if the call fails.
   struct sigaction action = {};
   ::sigaction(sig, nullptr, &action);
   return action.sa_handler;
}

bool isBlocked(int sig)
{
   sigset_t mask;
   ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
   // A null set makes pthread_sigmask only read the calling thread's mask. sigismember returns 1
   // for a member, so its -1 error result also counts as not blocked.
   return ::sigismember(&mask, sig) == 1;
}

bool maskIsEmpty()
{
   sigset_t mask;
   ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
   // Checks every number below NSIG, so real-time signals are included.
   for (int sig = 1; sig < NSIG; ++sig)
   {
      if (::sigismember(&mask, sig) == 1)
         return false;
   }
   return true;
}

void clearMask()
{
   // Sets the thread's mask to empty, so that a later check for an empty mask depends only on what
   // the test itself did.
   sigset_t none;
   ::sigemptyset(&none);
   ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

bool isInvalidArgument(const Error& error)
{
   // Both conditions must hold: the code must be EINVAL, and the error must carry no "signal"
   // property.
   return error.code().value() == EINVAL && error.getProperty("signal").empty();
}

// volatile sig_atomic_t is the type a handler may write with defined behaviour. recordSignal sets
// it, and the test reads it after sendSignalToSelf.
volatile std::sig_atomic_t s_received = 0;

void recordSignal(int sig)
{
   s_received = sig;
}

// A value the table does not map: signalNumber gives -1 for it, as the first test checks.
const SignalType kOutsideTable = static_cast<SignalType>(10);

TEST(SignalsTests, TableMapsToTheSystemsSignals)
{
   // Negative values are outside the table as well.
   const std::pair<SignalType, int> cases[] = {
       {SignalInterrupt, SIGINT},
       {SignalHangup, SIGHUP},
       {SignalAbort, SIGABRT},
       {SignalSegmentationFault, SIGSEGV},
       {SignalIllegalInstruction, SIGILL},
       {SignalUser1, SIGUSR1},
       {SignalUser2, SIGUSR2},
       {SignalPipe, SIGPIPE},
       {SignalChild, SIGCHLD},
       {SignalTerminate, SIGTERM},
       {kOutsideTable, -1},
       {static_cast<SignalType>(-1), -1},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, signalNumber(c.first)) << c.first;
}

TEST(SignalsTests, ValueOutsideTheTableChangesNothing)
{
   // 10 is also SIGUSR1's number: it must not be taken for it.
   const int status = test::runInChild([] {
      // Every operation must reject the value with EINVAL. The distinct return codes show which
      // one did not.
      if (!isInvalidArgument(ignoreSignal(kOutsideTable)))
         return 1;
      if (!isInvalidArgument(useDefaultSignalHandler(kOutsideTable)))
         return 2;
      if (!isInvalidArgument(handleSignal(kOutsideTable, recordSignal)))
         return 3;
      SignalBlocker blocker;
      if (!isInvalidArgument(blocker.block(kOutsideTable)))
         return 4;
      // SIGUSR1 still has its default action and is unblocked, so the value was not passed on as a
      // raw signal number.
      if (disposition(SIGUSR1) != SIG_DFL || isBlocked(SIGUSR1))
         return 5;
      // Sends nothing: the default action of SIGUSR1 would end the child.
      sendSignalToSelf(kOutsideTable);
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, IgnoredPipeSignalTurnsIntoEpipe)
{
   const int status = test::runInChild([] {
      // An Error converts to true when set, so a failed call ends the child with status 1.
      if (ignoreSignal(SignalPipe))
         return 1;
      int fds[2];
      if (::pipe(fds) != 0)
         return 2;
      ::close(fds[0]);
      // Writing to a pipe with no reader raises SIGPIPE, whose default action ends the process.
      // With SIGPIPE ignored, the write fails with EPIPE instead.
      const ssize_t written = ::write(fds[1], "x", 1);
      return written == -1 && errno == EPIPE ? 0 : 3;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, HandlerReceivesSignalSentToSelf)
{
   const int status = test::runInChild([] {
      if (handleSignal(SignalUser1, recordSignal))
         return 1;
      // The check that follows relies on the handler having run before sendSignalToSelf returns.
      sendSignalToSelf(SignalUser1);
      if (s_received != SIGUSR1)
         return 2;
      if (useDefaultSignalHandler(SignalUser1) || disposition(SIGUSR1) != SIG_DFL)
         return 3;
      // Now the default action ends the child with SIGUSR2's number.
      sendSignalToSelf(SignalUser2);
      // Reached only if SIGUSR2 did not end the child. Its status of 4 then differs from the
      // expected 128 plus SIGUSR2.
      return 4;
   });
   EXPECT_EQ(128 + SIGUSR2, status);
}

TEST(SignalsTests, TerminalSignalsAreIgnored)
{
   const int status = test::runInChild([] {
      if (ignoreTerminalSignals())
         return 1;
      // Each of SIGHUP, SIGTSTP, SIGTTOU and SIGTTIN must be set to SIG_IGN.
      for (int sig : {SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN})
      {
         if (disposition(sig) != SIG_IGN)
            return 2;
      }
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, IgnoredChildExitsLeaveNothingToWaitFor)
{
   const int status = test::runInChild([] {
      // With SIGCHLD ignored, exited children are reaped automatically. waitpid therefore blocks
      // and then fails with ECHILD instead of returning the exit code 7.
      if (ignoreChildExits())
         return 1;
      const pid_t child = ::fork();
      if (child == 0)
         ::_exit(7);
      // Returns once the child is gone, without its status.
      int childStatus = 0;
      const pid_t waited = ::waitpid(child, &childStatus, 0);
      return waited == -1 && errno == ECHILD ? 0 : 2;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, ReapChildrenReapsEveryChildOfOneMergedSignal)
{
   const int status = test::runInChild([] {
      // The handler is installed before SIGCHLD is blocked. Standard signals do not queue, so the
      // ten exits that occur while the signal is blocked leave it pending only once.
      if (reapChildren())
         return 1;
      SignalBlocker blocker;
      if (blocker.block(SignalChild))
         return 2;
      const int kChildren = 10;
      pid_t children[kChildren];
      for (pid_t& child : children)
      {
         child = ::fork();
         if (child == 0)
            ::_exit(0);
         // Checked after the child branch, which never reaches this point because it calls _exit.
         if (child < 0)
            return 3;
      }
      // All of them have ended (WNOWAIT keeps them waitable), so their
      // SIGCHLD signals are merged into one pending signal.
      for (pid_t child : children)
      {
         siginfo_t info;
         // Fails with status 4 if any child cannot be waited on.
         if (::waitid(P_PID, child, &info, WEXITED | WNOWAIT) != 0)
            return 4;
      }
      // Unblocking delivers the one signal before the call returns.
      if (clearSignalMask())
         return 5;
      // With WNOHANG, waitpid returns 0 while children remain and none is ready, and -1 with
      // ECHILD only when none are left. So the handler must have reaped all ten children from the
      // one signal.
      const pid_t waited = ::waitpid(-1, nullptr, WNOHANG);
      return waited == -1 && errno == ECHILD ? 0 : 6;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, BlockerWithoutBlockLeavesTheMask)
{
   const int status = test::runInChild([] {
      // SIGUSR2 alone is blocked directly. A blocker that never blocked must neither restore nor
      // clear anything when it is destroyed.
      sigset_t set;
      ::sigemptyset(&set);
      ::sigaddset(&set, SIGUSR2);
      ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
      {
         SignalBlocker blocker;
      }
      return isBlocked(SIGUSR2) && !isBlocked(SIGUSR1) ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, BlockerRestoresTheMaskOfItsLastBlock)
{
   const int status = test::runInChild([] {
      // Starting from an empty mask lets maskIsEmpty prove that the first scope restored
      // everything.
      clearMask();
      {
         SignalBlocker blocker;
         if (blocker.block(SignalUser1) || !isBlocked(SIGUSR1))
            return 2;
      }
      if (!maskIsEmpty())
         return 3;
      {
         SignalBlocker blocker;
         // Each block replaces the mask the blocker will restore, so what it restores depends on
         // its last block and not its first.
         if (blocker.block(SignalUser1) || blocker.block(SignalUser2))
            return 4;
         if (!isBlocked(SIGUSR1) || !isBlocked(SIGUSR2))
            return 5;
      }
      // The remembered mask is the one from before the second block.
      return isBlocked(SIGUSR1) && !isBlocked(SIGUSR2) ? 0 : 6;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, FailedBlockLeavesTheBlockerUnblocked)
{
   const int status = test::runInChild([] {
      {
         SignalBlocker blocker;
         // Blocking a value outside the table must fail. The blocker then has no mask to restore.
         if (!blocker.block(kOutsideTable))
            return 1;
         // Not the blocker's doing: destroying it must not undo this.
         sigset_t set;
         ::sigemptyset(&set);
         ::sigaddset(&set, SIGTERM);
         ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      // SIGTERM must still be blocked after the blocker's destruction.
      return isBlocked(SIGTERM) ? 0 : 2;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, ThreadStartedUnderBlockAllKeepsEverySignalBlocked)
{
   const int status = test::runInChild([] {
      clearMask();
      // The thread writes this flag and the test reads it only after join, which orders the two
      // accesses.
      bool threadBlocksAll = false;
      {
         SignalBlocker blocker;
         if (blocker.blockAll())
            return 1;
         // A new thread inherits its creator's mask, so the thread sees the mask that blockAll
         // set.
         std::thread thread([&threadBlocksAll] {
            threadBlocksAll = true;
            // Covers the standard signals 1 to 31. SIGKILL and SIGSTOP are skipped because the
            // system never lets them be blocked.
            for (int sig = 1; sig < 32; ++sig)
            {
               if (sig != SIGKILL && sig != SIGSTOP && !isBlocked(sig))
                  threadBlocksAll = false;
            }
         });
         thread.join();
      }
      if (!threadBlocksAll)
         return 2;
      // Once the blocker is destroyed, the mask is empty again, as clearMask left it.
      return maskIsEmpty() ? 0 : 3;
   });
   EXPECT_EQ(0, status);
}

TEST(SignalsTests, ClearSignalMaskInAForkedChild)
{
   const int status = test::runInChild([] {
      SignalBlocker blocker;
      if (blocker.blockAll())
         return 1;
      // The forked child inherits the all-blocked mask. It exits 0 only if clearSignalMask
      // succeeds and leaves its mask empty.
      const pid_t child = ::fork();
      if (child == 0)
         ::_exit(!clearSignalMask() && maskIsEmpty() ? 0 : 1);
      int childStatus = 0;
      // waitpid must return this child's id, or the status read from it is not the child's.
      if (::waitpid(child, &childStatus, 0) != child)
         return 2;
      if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
         return 3;
      // The parent's own mask is untouched.
      return isBlocked(SIGUSR1) ? 0 : 4;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
