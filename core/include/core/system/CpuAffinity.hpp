// The processors online and the calling thread's binding to them. The binding
// belongs to the calling thread alone (threads it starts afterwards inherit
// it); nothing here keeps state between calls.
#ifndef VEXMOOR_CORE_SYSTEM_CPU_AFFINITY_HPP
#define VEXMOOR_CORE_SYSTEM_CPU_AFFINITY_HPP

#include <vector>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Entry i is true when the thread may run on processor i. The system's set
// has room for 1024 processors: entries from index 1024 on are ignored.
using CpuAffinity = std::vector<bool>;

int cpuCount();
// cpuCount() entries, all false.
CpuAffinity emptyCpuAffinity();
bool isCpuAffinityEmpty(const CpuAffinity& cpus);

// A set without a usable processor is refused with code 22 (EINVAL).
Error setCpuAffinity(const CpuAffinity& cpus);
// Replaces the vector with exactly cpuCount() entries; untouched on failure.
Error getCpuAffinity(CpuAffinity* pCpus);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
