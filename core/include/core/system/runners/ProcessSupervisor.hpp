// Runs child processes for callers that must not block (the supervisor, polled
// from its owner's loop) and for callers that may (the blocking runProgram and
// runCommand). A supervisor owns its children and belongs to one thread: every
// callback of its children runs inside its poll, on the polling thread.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_PROCESS_SUPERVISOR_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_PROCESS_SUPERVISOR_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/system/Process.hpp>
#include <core/system/runners/AsyncChildProcess.hpp>

namespace vexmoor {
namespace core {
namespace system {

class ProcessSupervisor : boost::noncopyable
{
public:
   ProcessSupervisor();
   // Releases the children as they are: nothing is signalled or waited for.
   virtual ~ProcessSupervisor();

   Error runProgram(const std::string& exe, const std::vector<std::string>& args,
                    const ProcessOptions& options, const ProcessCallbacks& callbacks);
   Error runCommand(const std::string& command, const ProcessOptions& options,
                    const ProcessCallbacks& callbacks);

   // Completion forms: a non-empty input is written and the input closed at
   // the first poll (an empty one leaves the input open); onCompleted, which
   // must not be empty, gets the result once, at the poll that reaps.
   Error runProgram(const std::string& exe, const std::vector<std::string>& args,
                    const std::string& input, const ProcessOptions& options,
                    const std::function<void(const ProcessResult&)>& onCompleted);
   Error runCommand(const std::string& command, const ProcessOptions& options,
                    const std::function<void(const ProcessResult&)>& onCompleted);
   Error runCommand(const std::string& command, const std::string& input,
                    const ProcessOptions& options,
                    const std::function<void(const ProcessResult&)>& onCompleted);

   // One pass over the children; true while children remain. A poll from a
   // callback of this supervisor returns true at once.
   bool poll();

   // Polls until no child remains (true) or maxWait has passed (false); a
   // not-a-date-time maxWait waits without a deadline. Never from a callback.
   bool wait(const boost::posix_time::time_duration& pollingInterval,
             const boost::posix_time::time_duration& maxWait);

   // Asks every child to terminate; they stay held until a poll reaps them.
   void terminateAll();

   bool hasRunningChildren();

private:
   // Starts the child; only a started child gets the callbacks and is held.
   Error runChild(const std::shared_ptr<AsyncChildProcess>& pChild,
                  const ProcessCallbacks& callbacks);

   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

// Turns the seven callbacks into one completion: input in, result out.
ProcessCallbacks createProcessCallbacks(
    const std::string& input, const std::function<void(const ProcessResult&)>& onCompleted,
    const std::function<void(const Error&)>& onError = std::function<void(const Error&)>());

// Blocking runs; pResult may be null (SyncChildProcess::run).
Error runProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult);
Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult);
Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
