// Starting a program in a child process that is then left alone: optionally
// as another account (taking back the saved identity first, applying limits
// with it, then dropping for good), with an environment made for that
// account. The parent keeps nothing; reaping the child is the caller's job.
// Any thread may launch: only the calling thread is copied into the child.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_LAUNCH_CHILD_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_LAUNCH_CHILD_PROCESS_HPP

#include <functional>
#include <string>

#include <core/Error.hpp>
#include <core/system/Environment.hpp>
#include <core/system/ProcessLimits.hpp>
#include <core/system/User.hpp>
#include <core/system/runners/ProcessInfo.hpp>

namespace vexmoor {
namespace core {
namespace system {

// What the child does with descriptors 0, 1 and 2 before the program runs;
// any other value leaves them as inherited.
enum StandardStreamMode : int
{
   // Closed, so that the program's first files take them.
   StandardStreamsClosed = 0,
   StandardStreamsToDevNull = 1,
   StandardStreamsInherited = 2
};

struct ProcessConfig
{
   // Each pair is the argument name followed, when not empty, by its value.
   EnvironmentList args;
   // Set on top of the child's base variables, replacing those of the same name.
   EnvironmentList environment;
   StandardStreamMode standardStreams = StandardStreamsInherited;
   // Applied only when the child runs as another account.
   ProcessLimits limits;
};

// Called in the child with the account it runs as, before the environment
// and the arguments are made; changes to limits and standardStreams come
// too late to matter.
using ProcessConfigFilter = std::function<void(const user::User&, ProcessConfig*)>;

// Success once the child exists: a child that cannot set itself up or run
// the program logs why through the inherited writers and ends with status 1.
// An empty login name keeps the parent's identity and applies no limits.
// The path is run as given (no search) and is also the first argument.
// pProcessId may be null.
Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& configFilter,
                         PidType* pProcessId);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
