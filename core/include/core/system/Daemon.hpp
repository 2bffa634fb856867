// Turning the process into a background daemon and choosing its
// file-creation mask. Both act on the whole process: call them from its one
// thread during start-up, before any other thread exists.
#ifndef VEXMOOR_CORE_SYSTEM_DAEMON_HPP
#define VEXMOOR_CORE_SYSTEM_DAEMON_HPP

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace system {

enum UMask : int
{
   // 022: group and others lose write permission.
   GroupAndOthersReadUMask = 0,
   // 027: group loses write, others lose every permission.
   GroupReadOthersNoneUMask = 1
};

// Any other value is a failed assertion (logged) and leaves the mask as it is.
void setUMask(UMask mask);

// Forks; the parent ends at once with status 0 and the child returns as the
// daemon: leader of a new session, every descriptor closed and 0, 1 and 2 on
// /dev/null. The working directory and the mask stay as they are. A failed
// fork leaves the process in the foreground with the error.
Error daemonize();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
