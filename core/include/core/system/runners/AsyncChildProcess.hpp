// A child process advanced by its owner's poll, one step at a time and
// without waiting, that reports through callbacks. Owned (shared) by a
// ProcessSupervisor; it and its callbacks run on the thread that polls.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_ASYNC_CHILD_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_ASYNC_CHILD_PROCESS_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/system/runners/RunnerChildProcess.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Any member may be empty; an empty one is skipped.
struct ProcessCallbacks
{
   // Once, at the first poll.
   std::function<void(ProcessOperations&)> onStarted;
   // At every poll; false makes that poll terminate the child.
   std::function<bool(ProcessOperations&)> onContinue;
   // Each non-empty chunk of output.
   std::function<void(ProcessOperations&, const std::string&)> onStdout;
   std::function<void(ProcessOperations&, const std::string&)> onStderr;
   // Never called by the poll.
   std::function<void(ProcessOperations&, const std::vector<char>&)> onConsoleOutputSnapshot;
   // An output could not be read, or pending input could not be written.
   // When empty, the error is logged and the child terminated.
   std::function<void(ProcessOperations&, const Error&)> onError;
   // Once, after the reap, when every byte the child wrote has been passed on.
   std::function<void(int)> onExit;
};

class ProcessSupervisor;

class AsyncChildProcess : public RunnerChildProcess
{
public:
   AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                     const ProcessOptions& options);
   AsyncChildProcess(const std::string& commandLine, const ProcessOptions& options);
   ~AsyncChildProcess() override;

   // Never blocks: what the input pipe does not take now is kept and written
   // by the following polls, and the input is closed (for eof) once all of it
   // is written. The child's input is non-blocking from the first write on.
   Error writeToStdin(const std::string& input, bool eof) override;

   // One step: start-up callback (first call), continue test, pending input,
   // output reads, reap test. Once the child has been reaped and reported, a
   // further poll does nothing.
   void poll();

   // True once the child has been reaped and onExit has been called.
   bool exited() const;

private:
   friend class ProcessSupervisor;

   void reportError(const Error& error, bool terminateChild);
   void readOutputs();
   Error writePendingInput();

   ProcessCallbacks callbacks;

   struct AsyncImpl;
   std::unique_ptr<AsyncImpl> pAsyncImpl_;
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
