/*
 * Converts a list of per-processor flags to and from the kernel's fixed-size cpu_set_t, and
 * applies it to or reads it from the calling thread (pid 0). Index i of the list stands for
 * processor i. When setting, entries at or past kMaxCpus are dropped; when reading, they come back
 * false.
 */
#include <core/system/CpuAffinity.hpp>

#include <algorithm>
#include <cerrno>

#include <sched.h>
#include <unistd.h>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// The fixed cpu_set_t: 1024 processors in 128 bytes.
constexpr std::size_t kMaxCpus = CPU_SETSIZE;

} // anonymous namespace

int cpuCount()
{
   return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

CpuAffinity emptyCpuAffinity()
{
   // sysconf answers -1 on failure, and the clamp turns that into an empty list instead of a huge
   // size.
   return CpuAffinity(static_cast<std::size_t>(std::max(cpuCount(), 0)), false);
}

bool isCpuAffinityEmpty(const CpuAffinity& cpus)
{
   return std::count(cpus.begin(), cpus.end(), true) == 0;
}

Error setCpuAffinity(const CpuAffinity& cpus)
{
   cpu_set_t set;
   CPU_ZERO(&set);
   const std::size_t count = std::min(cpus.size(), kMaxCpus);
   for (std::size_t cpu = 0; cpu < count; ++cpu)
   {
      if (cpus[cpu])
         CPU_SET(cpu, &set);
      else
         CPU_CLR(cpu, &set);
   }

   if (::sched_setaffinity(0, sizeof(set), &set) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error getCpuAffinity(CpuAffinity* pCpus)
{
   cpu_set_t set;
   CPU_ZERO(&set);
   if (::sched_getaffinity(0, sizeof(set), &set) == -1)
      return systemError(errno, ERROR_LOCATION);

   pCpus->clear();
   // The result has one entry per online processor, whatever length was last set.
   const int count = cpuCount();
   for (int cpu = 0; cpu < count; ++cpu)
      pCpus->push_back(static_cast<std::size_t>(cpu) < kMaxCpus && CPU_ISSET(cpu, &set));
   return Success();
}

} // namespace system
} // namespace core
} // namespace vexmoor
