// The blocking child: started, fed and read to its end by the caller, on the
// caller's thread, which it holds until the child has ended.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_SYNC_CHILD_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_SYNC_CHILD_PROCESS_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/system/runners/RunnerChildProcess.hpp>

namespace vexmoor {
namespace core {
namespace system {

// A child that the caller drives to its end with blocking calls.
class SyncChildProcess : public RunnerChildProcess
{
public:
   using RunnerChildProcess::run;
   using RunnerChildProcess::RunnerChildProcess;

   // Starts the child, feeds it the input while collecting both outputs (so
   // that no child can stall it on a full pipe), closes its input after the
   // input (at once for an empty one) and reaps it. Refused with EOPNOTSUPP
   // on a pseudo-terminal. Without a result only a start failure is
   // returned; the child is still driven to its end and reaped.
   Error run(const std::string& input, ProcessResult* pResult);

   // Append the output up to its end; they wait for it.
   Error readStdOut(std::string* pOutput);
   Error readStdErr(std::string* pOutput);

   // Waits for the child and closes its descriptors. Once reaped, a call
   // returns the kept status at once and never waits for another child.
   Error waitForExit(int* pExitStatus);
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
