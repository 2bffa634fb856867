/*
 * Runs child processes without blocking, driven by the caller's polling. runChild starts an
 * AsyncChildProcess, attaches its callbacks and keeps it in start order. Each poll advances every
 * kept child once and then drops those that have exited, and wait repeats poll with sleeps until
 * none remain or a deadline passes. createProcessCallbacks turns a single completion function into
 * a full set of callbacks that feed the input, gather the output and report when the child exits.
 * The free runProgram and runCommand instead run a SyncChildProcess and fill the result directly.
 */
#include <core/system/runners/ProcessSupervisor.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/scope_exit.hpp>

#include <core/Log.hpp>
#include <core/system/runners/SyncChildProcess.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

using ChildList = std::vector<std::shared_ptr<AsyncChildProcess>>;

// The completion adapter: one per createProcessCallbacks call, shared by
// every callback made from it, so it lives as long as the child holding them.
struct ChildCallbacks
{
   // Written once at start. stdOut and stdErr grow with each chunk of output, and lastSnapshot is
   // only stored; onExit does not read it.
   std::string input;
   std::string stdOut;
   std::string stdErr;
   std::vector<char> lastSnapshot;
   std::function<void(const ProcessResult&)> onCompleted;
   std::function<void(const Error&)> onError;
};

} // anonymous namespace

// inPoll marks a pass in progress so that a callback calling poll does not start a nested pass.
struct ProcessSupervisor::Impl
{
   bool inPoll = false;
   // In order of start.
   ChildList children;
};

ProcessSupervisor::ProcessSupervisor() : pImpl_(new Impl) {}

ProcessSupervisor::~ProcessSupervisor() = default;

Error ProcessSupervisor::runChild(const std::shared_ptr<AsyncChildProcess>& pChild,
                                  const ProcessCallbacks& callbacks)
{
   // The callbacks are attached and the child is kept only after it has started, so a child that
   // fails to run is neither kept nor given callbacks.
   Error error = pChild->run();
   if (error)
      return error;
   pChild->callbacks = callbacks;
   pImpl_->children.push_back(pChild);
   return Success();
}

Error ProcessSupervisor::runProgram(const std::string& exe, const std::vector<std::string>& args,
                                    const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return runChild(std::make_shared<AsyncChildProcess>(exe, args, options), callbacks);
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return runChild(std::make_shared<AsyncChildProcess>(command, options), callbacks);
}

Error ProcessSupervisor::runProgram(const std::string& exe, const std::vector<std::string>& args,
                                    const std::string& input, const ProcessOptions& options,
                                    const std::function<void(const ProcessResult&)>& onCompleted)
{
   return runProgram(exe, args, options, createProcessCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const std::function<void(const ProcessResult&)>& onCompleted)
{
   // With empty input, onStarted writes nothing.
   return runCommand(command, std::string(), options, onCompleted);
}

Error ProcessSupervisor::runCommand(const std::string& command, const std::string& input,
                                    const ProcessOptions& options,
                                    const std::function<void(const ProcessResult&)>& onCompleted)
{
   return runCommand(command, options, createProcessCallbacks(input, onCompleted));
}

bool ProcessSupervisor::poll()
{
   Impl& impl = *pImpl_;
   // Returning false means nothing is left running.
   if (impl.children.empty())
      return false;
   // A callback polling its own supervisor.
   if (impl.inPoll)
      return true;

   // Cleared however the pass ends: a callback may throw through it.
   impl.inPoll = true;
   BOOST_SCOPE_EXIT_ALL(&impl)
   {
      impl.inPoll = false;
   };

   // Copies of the handles keep the children alive through the pass, and
   // children started by callbacks wait for the next one.
   const ChildList children = impl.children;
   for (const std::shared_ptr<AsyncChildProcess>& pChild : children)
      pChild->poll();

   // Removal happens after the whole pass. A child started by a callback during the pass has been
   // added to the list but has not exited, so it stays.
   impl.children.erase(std::remove_if(impl.children.begin(), impl.children.end(),
                                      [](const std::shared_ptr<AsyncChildProcess>& pChild) {
                                         return pChild->exited();
                                      }),
                       impl.children.end());
   return !impl.children.empty();
}

bool ProcessSupervisor::wait(const boost::posix_time::time_duration& pollingInterval,
                             const boost::posix_time::time_duration& maxWait)
{
   using boost::posix_time::microsec_clock;
   // A special maxWait, such as positive infinity, means there is no deadline. A special interval
   // becomes 0, and then the loop polls without pausing.
   const bool hasDeadline = !maxWait.is_special();
   const boost::posix_time::ptime deadline =
       hasDeadline ? microsec_clock::universal_time() + maxWait : boost::posix_time::ptime();
   const std::chrono::microseconds interval(
       pollingInterval.is_special() ? 0 : pollingInterval.total_microseconds());

   for (;;)
   {
      if (!poll())
         return true;
      // The deadline is checked only after each sleep, so wait can run past it by up to one
      // interval. It returns true once no children remain and false at the deadline.
      std::this_thread::sleep_until(std::chrono::system_clock::now() + interval);
      if (hasDeadline && microsec_clock::universal_time() > deadline)
         return false;
   }
}

void ProcessSupervisor::terminateAll()
{
   // Each child is asked to terminate, and a failure is logged without stopping the loop. Children
   // stay in the list until a later poll sees them exit.
   for (const std::shared_ptr<AsyncChildProcess>& pChild : pImpl_->children)
   {
      Error error = pChild->terminate();
      if (error)
         LOG_ERROR(error);
   }
}

bool ProcessSupervisor::hasRunningChildren()
{
   return !pImpl_->children.empty();
}

ProcessCallbacks
createProcessCallbacks(const std::string& input,
                       const std::function<void(const ProcessResult&)>& onCompleted,
                       const std::function<void(const Error&)>& onError)
{
   auto pAdapter = std::make_shared<ChildCallbacks>();
   pAdapter->input = input;
   pAdapter->onCompleted = onCompleted;
   pAdapter->onError = onError;

   ProcessCallbacks callbacks;
   callbacks.onStarted = [pAdapter](ProcessOperations& operations) {
      if (pAdapter->input.empty())
         return;
      // Passing true closes the child's stdin after the write, so the child reads end of file.
      Error error = operations.writeToStdin(pAdapter->input, true);
      if (error)
      {
         LOG_ERROR(error);
         // A child that cannot get its input is terminated.
         error = operations.terminate();
         if (error)
            LOG_ERROR(error);
      }
   };
   callbacks.onStdout = [pAdapter](ProcessOperations&, const std::string& output) {
      pAdapter->stdOut += output;
   };
   callbacks.onStderr = [pAdapter](ProcessOperations&, const std::string& output) {
      pAdapter->stdErr += output;
   };
   callbacks.onConsoleOutputSnapshot = [pAdapter](ProcessOperations&,
                                                  const std::vector<char>& snapshot) {
      pAdapter->lastSnapshot = snapshot;
   };
   // onError is forwarded only when one was given; otherwise that callback stays unset.
   if (onError)
   {
      callbacks.onError = [pAdapter](ProcessOperations&, const Error& error) {
         pAdapter->onError(error);
      };
   }
   callbacks.onExit = [pAdapter](int exitStatus) {
      ProcessResult result;
      result.stdOut = pAdapter->stdOut;
      result.stdErr = pAdapter->stdErr;
      result.exitStatus = exitStatus;
      // onCompleted is called without a check, with the output gathered so far and the exit
      // status.
      pAdapter->onCompleted(result);
   };
   return callbacks;
}

Error runProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult)
{
   // Runs on the calling thread, and the result comes from SyncChildProcess::run.
   SyncChildProcess child(exe, args, options);
   return child.run(input, pResult);
}

Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult)
{
   return runCommand(command, std::string(), options, pResult);
}

Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult)
{
   SyncChildProcess child(command, options);
   return child.run(input, pResult);
}

} // namespace system
} // namespace core
} // namespace vexmoor
