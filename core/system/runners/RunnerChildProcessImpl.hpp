// What the runners' children and launches share: a fork that runs none of this process's
// handlers in the child, default signal actions for the new process, reading an output. On the
// thread that owns the child; private to core/system/runners.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_RUNNER_CHILD_PROCESS_IMPL_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_RUNNER_CHILD_PROCESS_IMPL_HPP

#include <csignal>
#include <string>

#include <pthread.h>
#include <sys/types.h>

#include <core/Error.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace core {
namespace system {
namespace impl {

// Calls fork (or forkpty) with every signal held back in this thread, and
// gives the parent its mask back. A handler of this process that ran in the
// child before exec would act for the parent (a pipe it writes to is the
// parent's too) and take a signal meant for the child, such as an early
// terminate; held back, a signal waits until the child has set itself up.
// The child keeps every signal blocked until it sets its program's mask.
template <typename Fork> Error forkHoldingSignals(const Fork& fork, pid_t* pPid)
{
   sigset_t everySignal;
   sigset_t previous;
   ::sigfillset(&everySignal);
   ::pthread_sigmask(SIG_SETMASK, &everySignal, &previous);
   Error error = posixCall<pid_t>(fork, ERROR_LOCATION, pPid);
   if (*pPid != 0)
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
   return error;
}

// In a forked child, before its program's mask lets signals through: every
// signal gets its default action, as exec would give those that this
// process handles, so that the program ignores none that this process
// ignores (SIGPIPE above all). Allocates nothing.
void useDefaultSignalActions();

// Reads until end of file, an error or (non-blocking) an empty pipe; EIO on a
// terminal is the end of a pseudo-terminal child's output.
Error readPipe(int fd, std::string* pOutput, bool* pEof = nullptr);

// Failures are ignored: a descriptor left blocking only costs a wait.
void setNonBlocking(int fd);

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
