/*
 * Translates the portable SignalType enumeration to POSIX signal numbers and installs, ignores or
 * resets handlers for them, returning EINVAL for an unknown value. It also sets process-wide
 * SIGCHLD policy, either automatic reaping by the kernel or a handler that drains waitpid. Other
 * functions ignore terminal job-control signals and clear the calling thread's signal mask.
 * SignalBlocker blocks signals on the calling thread and restores the mask it found when
 * destroyed. Because the mask is per thread, a SignalBlocker must be destroyed on the thread that
 * blocked.
 */
#include <core/system/Signals.hpp>

#include <cerrno>
#include <csignal>
#include <iterator>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>

#include <core/ExecBlock.hpp>
#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

Error invalidSignalError(const ErrorLocation& location)
{
   return systemError(EINVAL, location);
}

Error setAction(int signal, void (*handler)(int), int flags, const ErrorLocation& location)
{
   struct sigaction action = {};
   action.sa_handler = handler;
   ::sigemptyset(&action.sa_mask);
   action.sa_flags = flags;
   // Passing nullptr discards the previous action, so it cannot be restored afterwards.
   if (::sigaction(signal, &action, nullptr) == -1)
      return systemError(errno, location);
   return Success();
}

Error ignoreSig(int signal)
{
   Error error = setAction(signal, SIG_IGN, 0, ERROR_LOCATION);
   if (error)
      error.addProperty("signal", signal);
   return error;
}

// Runs in signal context: only waitpid, and errno is put back so that the
// code it interrupted still sees its own.
void handleSIGCHLD(int)
{
   const int savedErrno = errno;
   // Loops because several exits can merge into one pending SIGCHLD. It stops when no exited child
   // is left (0) or there are no children (-1). The exit statuses are discarded.
   while (::waitpid(-1, nullptr, WNOHANG) > 0)
   {}
   errno = savedErrno;
}

} // anonymous namespace

int signalNumber(SignalType signal)
{
   // Indexed by SignalType.
   static constexpr int kSignalNumbers[] = {SIGINT,  SIGHUP,  SIGABRT, SIGSEGV, SIGILL,
                                            SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGTERM};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(signal) < std::size(kSignalNumbers) ? kSignalNumbers[signal]
                                                                       : -1;
}

Error handleSignal(SignalType signal, void (*handler)(int))
{
   const int sig = signalNumber(signal);
   if (sig < 0)
      return invalidSignalError(ERROR_LOCATION);
   ::signal(sig, handler);
   return Success();
}

Error ignoreSignal(SignalType signal)
{
   const int sig = signalNumber(signal);
   if (sig < 0)
      return invalidSignalError(ERROR_LOCATION);
   return ignoreSig(sig);
}

Error useDefaultSignalHandler(SignalType signal)
{
   const int sig = signalNumber(signal);
   if (sig < 0)
      return invalidSignalError(ERROR_LOCATION);
   return setAction(sig, SIG_DFL, 0, ERROR_LOCATION);
}

void sendSignalToSelf(SignalType signal)
{
   const int sig = signalNumber(signal);
   // An unknown SignalType is ignored without any report.
   if (sig >= 0)
      ::kill(::getpid(), sig);
}

Error ignoreTerminalSignals()
{
   ExecBlock steps;
   // SIGTSTP, SIGTTOU and SIGTTIN are job-control signals outside SignalType, so they are set by
   // number.
   for (int sig : {SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN})
      steps.add(boost::bind(ignoreSig, sig));
   return steps.execute();
}

Error ignoreChildExits()
{
   // SA_NOCLDWAIT makes the kernel discard children's exit statuses so they never become zombies;
   // a later wait for them fails with ECHILD.
   return setAction(SIGCHLD, SIG_DFL, SA_NOCLDWAIT, ERROR_LOCATION);
}

Error reapChildren()
{
   // SA_RESTART resumes most system calls the handler interrupts instead of failing them with
   // EINTR.
   return setAction(SIGCHLD, handleSIGCHLD, SA_RESTART, ERROR_LOCATION);
}

Error clearSignalMask()
{
   sigset_t empty;
   ::sigemptyset(&empty);
   // pthread_sigmask returns the error number instead of setting errno, and it changes only the
   // calling thread's mask.
   const int result = ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
   if (result != 0)
      return systemError(result, ERROR_LOCATION);
   return Success();
}

struct SignalBlocker::Impl
{
   // blocked stays false until a block succeeds, so a blocker that never blocked leaves the mask
   // alone when destroyed.
   Impl() : blocked(false) { ::sigemptyset(&previous); }

   Error block(const sigset_t* pSignals)
   {
      // Kept aside so that a failed call leaves the remembered mask alone.
      sigset_t before;
      const int result = ::pthread_sigmask(SIG_BLOCK, pSignals, &before);
      if (result != 0)
         return systemError(result, ERROR_LOCATION);
      previous = before;
      blocked = true;
      return Success();
   }

   bool blocked;
   sigset_t previous;
};

SignalBlocker::SignalBlocker() : pImpl_(std::make_shared<Impl>()) {}

SignalBlocker::~SignalBlocker()
{
   try
   {
      if (pImpl_->blocked)
      {
         const int result = ::pthread_sigmask(SIG_SETMASK, &pImpl_->previous, nullptr);
         if (result != 0)
            log::logError(systemError(result, ERROR_LOCATION), ERROR_LOCATION);
      }
   }
   catch (...)
   {
      // Logging may throw (no memory); a destructor lets nothing out.
   }
}

Error SignalBlocker::block(SignalType signal)
{
   const int sig = signalNumber(signal);
   if (sig < 0)
      return invalidSignalError(ERROR_LOCATION);
   sigset_t signals;
   ::sigemptyset(&signals);
   ::sigaddset(&signals, sig);
   return pImpl_->block(&signals);
}

Error SignalBlocker::blockAll()
{
   sigset_t signals;
   ::sigfillset(&signals);
   return pImpl_->block(&signals);
}

} // namespace system
} // namespace core
} // namespace vexmoor
