// Resource limits of the process through a portable enumeration, the bundle of
// limits, priority and CPU affinity applied to a process about to run a
// program, and the process's core-dump state. Limits and the priority are
// process-wide and taken without a lock; the affinity is the calling thread's.
#ifndef VEXMOOR_CORE_SYSTEM_PROCESS_LIMITS_HPP
#define VEXMOOR_CORE_SYSTEM_PROCESS_LIMITS_HPP

#include <cstdint>
#include <string>

#include <core/Error.hpp>
#include <core/system/CpuAffinity.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Any other value names no resource: code 22 (EINVAL), nothing read or set.
enum ResourceLimit : int
{
   AddressSpaceLimit = 0,
   OpenFilesLimit = 1,
   ProcessCountLimit = 2,
   StackSizeLimit = 3,
   CoreFileSizeLimit = 4,
   LockedMemoryLimit = 5,
   CpuTimeLimit = 6,
   NicePriorityLimit = 7
};

// All 64 bits set (RLIM_INFINITY) means unlimited.
using RLimitType = std::uint64_t;

// 0 in a field, and an affinity without a set flag, leave that setting as it
// is; a non-zero limit becomes both the soft and the hard limit.
struct ProcessLimits
{
   CpuAffinity cpuAffinity;
   std::int32_t priority = 0;
   RLimitType addressSpaceLimit = 0;
   RLimitType stackSizeLimit = 0;
   RLimitType processCountLimit = 0;
   RLimitType cpuTimeLimit = 0;
   RLimitType nicePriorityLimit = 0;
   RLimitType openFilesLimit = 0;
};

bool resourceIsUnlimited(RLimitType limitValue);

// On failure neither output is touched.
Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard);
Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard);
Error setResourceLimit(ResourceLimit resource, RLimitType limit);

// Every step runs whatever the others did; each failure is logged.
void setProcessLimits(ProcessLimits limits);

// No core files, and the process is marked not dumpable (which also keeps
// other processes of the same user from attaching to it).
Error restrictCoreDumps();

// Four lines on standard error: the context, the soft and hard core-file
// limits and the dumpable state.
void printCoreDumpable(const std::string& context);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
