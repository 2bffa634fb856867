/*
 * Maps the portable ResourceLimit enumeration onto POSIX rlimit resources and reads or sets them
 * with getrlimit and setrlimit, returning errors instead of throwing. setProcessLimits applies a
 * ProcessLimits bundle field by field. It treats zero as "leave unchanged" and logs each failure
 * without returning it, then applies priority and CPU affinity. restrictCoreDumps and
 * printCoreDumpable turn off and report core-dump state through the core file size limit and
 * prctl.
 */
#include <core/system/ProcessLimits.hpp>

#include <cerrno>
#include <iostream>
#include <iterator>
#include <locale>
#include <sstream>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// -1 for a value outside the table.
int osResourceLimit(ResourceLimit resource)
{
   // Indexed by ResourceLimit.
   static constexpr int kResources[] = {RLIMIT_AS,   RLIMIT_NOFILE,  RLIMIT_NPROC, RLIMIT_STACK,
                                        RLIMIT_CORE, RLIMIT_MEMLOCK, RLIMIT_CPU,   RLIMIT_NICE};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(resource) < std::size(kResources) ? kResources[resource] : -1;
}

void setLimitIfGiven(ResourceLimit resource, RLimitType limit)
{
   // Zero means the field was not given, so a zero limit cannot be set this way; that takes a
   // direct call to setResourceLimit.
   if (limit == 0)
      return;
   // Soft and hard are both set to the value; an unprivileged process cannot raise a hard limit
   // again once it is lowered.
   Error error = setResourceLimit(resource, limit);
   if (error)
      LOG_ERROR(error);
}

} // anonymous namespace

bool resourceIsUnlimited(RLimitType limitValue)
{
   return limitValue == RLIM_INFINITY;
}

Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard)
{
   const int osResource = osResourceLimit(resource);
   // A ResourceLimit outside the table yields EINVAL without calling into the system.
   if (osResource < 0)
      return systemError(EINVAL, ERROR_LOCATION);

   struct rlimit limit = {};
   if (::getrlimit(osResource, &limit) < 0)
      return systemError(errno, ERROR_LOCATION);
   *pSoft = limit.rlim_cur;
   *pHard = limit.rlim_max;
   return Success();
}

Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard)
{
   const int osResource = osResourceLimit(resource);
   if (osResource < 0)
      return systemError(EINVAL, ERROR_LOCATION);

   struct rlimit limit = {};
   limit.rlim_cur = soft;
   limit.rlim_max = hard;
   // setrlimit fails, for example, when soft exceeds hard or when an unprivileged process tries to
   // raise its hard limit.
   if (::setrlimit(osResource, &limit) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error setResourceLimit(ResourceLimit resource, RLimitType limit)
{
   return setResourceLimit(resource, limit, limit);
}

void setProcessLimits(ProcessLimits limits)
{
   // Each limit is applied on its own, so one failure does not stop the rest.
   setLimitIfGiven(AddressSpaceLimit, limits.addressSpaceLimit);
   setLimitIfGiven(StackSizeLimit, limits.stackSizeLimit);
   setLimitIfGiven(ProcessCountLimit, limits.processCountLimit);
   setLimitIfGiven(CpuTimeLimit, limits.cpuTimeLimit);
   setLimitIfGiven(NicePriorityLimit, limits.nicePriorityLimit);
   setLimitIfGiven(OpenFilesLimit, limits.openFilesLimit);

   // Zero is the default nice value and counts as not given; a nonzero priority applies to the
   // calling process (who 0).
   if (limits.priority != 0 && ::setpriority(PRIO_PROCESS, 0, limits.priority) == -1)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));

   if (!isCpuAffinityEmpty(limits.cpuAffinity))
   {
      Error error = setCpuAffinity(limits.cpuAffinity);
      if (error)
         LOG_ERROR(error);
   }
}

Error restrictCoreDumps()
{
   // A hard limit of zero keeps the process from raising its core size again without privilege.
   Error error = setResourceLimit(CoreFileSizeLimit, 0, 0);
   if (error)
      return error;

   // Clearing the dumpable flag also keeps other processes of the same user from attaching with
   // ptrace.
   if (::prctl(PR_SET_DUMPABLE, 0) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

void printCoreDumpable(const std::string& context)
{
   std::ostringstream text;
   // Classic locale, so the limits print without digit grouping.
   text.imbue(std::locale::classic());
   text << "Core Dumpable (" << context << ")\n";

   RLimitType soft = 0;
   RLimitType hard = 0;
   Error error = getResourceLimit(CoreFileSizeLimit, &soft, &hard);
   if (error)
   {
      LOG_ERROR(error);
      text << "  soft limit: unknown\n"
           << "  hard limit: unknown\n";
   }
   else
   {
      text << "  soft limit: " << soft << "\n"
           << "  hard limit: " << hard << "\n";
   }

   // When prctl fails, the error is logged and -1 is printed as the value.
   const int dumpable = ::prctl(PR_GET_DUMPABLE);
   if (dumpable == -1)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
   text << "  pr_get_dumpable: " << dumpable << "\n";

   // Written to stderr in one piece, separately from the log.
   std::cerr << text.str();
}

} // namespace system
} // namespace core
} // namespace vexmoor
