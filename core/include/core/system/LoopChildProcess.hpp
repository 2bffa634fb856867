// A child process served by the event loop it was started on: output read as it arrives, input
// written as the pipe takes it, the exit seen through its pidfd. The owner and the loop's waits
// share it until it is reaped and reported; every call and callback is on that loop's thread.
#ifndef VEXMOOR_CORE_SYSTEM_LOOP_CHILD_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_LOOP_CHILD_PROCESS_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Any member may be empty; what one throws is logged at the loop's edge and
// goes no further.
struct LoopChildCallbacks
{
   // Each non-empty piece of output as it arrives.
   std::function<void(const std::string&)> onStdout;
   std::function<void(const std::string&)> onStderr;
   // An output could not be read (it is read no further) or pending input
   // could not be written (it is dropped; EPIPE once the child has closed its
   // input). When empty the error is logged. The child is not stopped.
   std::function<void(const Error&)> onError;
   // Once, after the reap, when everything the child wrote before it ended
   // has been passed on. The callbacks are released after it.
   std::function<void(int)> onExit;
};

// A child that leads a process group of its own (ownProcessGroup, newSession)
// takes the group with it: what is left running there once it has ended is
// killed before the child is reaped.
class LoopChildProcess : public ChildProcess, public std::enable_shared_from_this<LoopChildProcess>
{
public:
   // Start the program on three pipes, spawned: the daemon's memory is never
   // copied on its loop, so a pseudo-terminal or an afterForkHook is refused
   // with EOPNOTSUPP, and no shell runs unless it is the program. *pChild is
   // set only on success; nothing is called back before the loop runs.
   static Error runProgram(boost::asio::io_context& ioContext, const std::string& exe,
                           const std::vector<std::string>& args, const ProcessOptions& options,
                           const LoopChildCallbacks& callbacks,
                           std::shared_ptr<LoopChildProcess>* pChild);

   // Closes what is still open; a child not yet reaped is neither signalled
   // nor waited for.
   ~LoopChildProcess() override;

   // Never blocks: what the pipe does not take now is written as it turns
   // writable, and with eof the input is closed once all of it is written.
   // Returns the error of the first write; later ones go to onError. EBADF
   // once the input is closed, or asked to be.
   Error writeToStdin(const std::string& input, bool eof);
   // Input given and not yet taken by the pipe.
   std::size_t pendingInputSize() const;
   // For an owner that goes before its child: nothing is called back any
   // more and the input is closed, so a child that reads it sees its end;
   // the child is still read (its output dropped) and reaped.
   void detach();
   // True once onExit has been called (or would have been).
   bool exited() const;

private:
   enum class Output
   {
      Stdout,
      Stderr
   };

   explicit LoopChildProcess(boost::asio::io_context& ioContext);

   void waitToRead(Output output);
   // One read of an output that is ready (and a new wait), or, at the reap,
   // reads until it is empty.
   void readOutput(Output output, bool untilEmpty);
   void waitForRoom();
   Error writePendingInput(bool eof);
   void waitForExit();
   void onExitWatchReadable();
   void reportError(const Error& error);
   void finish();

   struct LoopImpl;
   std::unique_ptr<LoopImpl> pLoopImpl_;
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
