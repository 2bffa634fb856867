// Signals through a small portable vocabulary: dispositions (process-wide,
// kept until changed again), sending a signal to the own process, child-exit
// handling, and the calling thread's signal mask. A SignalBlocker belongs to
// the thread that blocks with it and must be destroyed on that thread.
#ifndef VEXMOOR_CORE_SYSTEM_SIGNALS_HPP
#define VEXMOOR_CORE_SYSTEM_SIGNALS_HPP

#include <memory>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Any other value names no signal: the operations taking one answer code 22
// (EINVAL) and change nothing. The fixed underlying type makes every int a
// valid value to hold, so such a value can be passed and checked.
enum SignalType : int
{
   SignalInterrupt = 0,
   SignalHangup = 1,
   SignalAbort = 2,
   SignalSegmentationFault = 3,
   SignalIllegalInstruction = 4,
   SignalUser1 = 5,
   SignalUser2 = 6,
   SignalPipe = 7,
   SignalChild = 8,
   SignalTerminate = 9
};

// The system's number for the signal, or -1 for a value outside the table.
int signalNumber(SignalType signal);

// Installed with the C library's signal(); its result is not examined.
Error handleSignal(SignalType signal, void (*handler)(int));
// The disposition that stood before is not kept. A failure carries the
// property "signal" with the system's signal number.
Error ignoreSignal(SignalType signal);
Error useDefaultSignalHandler(SignalType signal);
// Nothing is sent for a value outside the table.
void sendSignalToSelf(SignalType signal);

// SIGHUP, SIGTSTP, SIGTTOU and SIGTTIN in this order, stopping at the first
// failure.
Error ignoreTerminalSignals();

// Both take the exit statuses of every child away from code that waits for a
// particular one: the kernel discards them (SA_NOCLDWAIT), or a SIGCHLD
// handler reaps every exited child.
Error ignoreChildExits();
Error reapChildren();

// Empties the calling thread's mask; a freshly forked child calls it so that
// the program it executes starts with no signal blocked.
Error clearSignalMask();

// Blocks signals for the calling thread until it is destroyed, then puts back
// the mask that stood before its last successful block. Threads started
// while the block holds keep the blocked mask.
class SignalBlocker : boost::noncopyable
{
public:
   SignalBlocker();
   virtual ~SignalBlocker();

   Error block(SignalType signal);
   Error blockAll();

private:
   struct Impl;
   std::shared_ptr<Impl> pImpl_;
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
