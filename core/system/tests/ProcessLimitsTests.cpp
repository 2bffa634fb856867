/*
 * Exercises the process-limit wrappers: reading and setting resource limits, applying a
 * ProcessLimits bundle with its priority and CPU affinity, and reporting or restricting core
 * dumps. Each test that changes state does so inside runInChild, returning a distinct nonzero code
 * for each failed check and 0 when all pass. limitOf and niceValue read the current state back,
 * and stderrOf captures what printCoreDumpable writes.
 */
#include <core/system/ProcessLimits.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <core/LogRegistry.hpp>

#include "TestSupport.hpp"

// Limits, the priority and the dumpable flag belong to the process: they are
// changed in forked children only, which report through their exit status.

namespace vexmoor {
namespace core {
namespace system {
namespace {

// All bits set, which resourceIsUnlimited must treat as unlimited, just as it treats
// RLIM_INFINITY.
constexpr RLimitType kUnlimited = ~RLimitType(0);
// The tests rely on 8 naming no limit that getResourceLimit or setResourceLimit accept.
const ResourceLimit kOutsideTable = static_cast<ResourceLimit>(8);

struct Limit
{
   RLimitType soft;
   RLimitType hard;
   bool operator==(const Limit& other) const { return soft == other.soft && hard == other.hard; }
};

// A failed read yields {1, 1} in place of the zeros it began with, so the failure surfaces as a
// mismatch in the comparisons.
Limit limitOf(ResourceLimit resource)
{
   Limit limit = {0, 0};
   if (getResourceLimit(resource, &limit.soft, &limit.hard))
      return {1, 1};
   return limit;
}

// getpriority may return -1 as a real nice value, so errno is cleared first; the callers here
// compare only the value.
int niceValue()
{
   errno = 0;
   return ::getpriority(PRIO_PROCESS, 0);
}

// Runs fn with standard error going to a file, and gives what it wrote.
std::string stderrOf(const test::TempDir& dir, const std::function<void()>& fn)
{
   // Standard error is redirected for good and never restored, so this is used only inside
   // children, and O_TRUNC makes each call read back only its own output.
   const std::string path = dir.file("stderr");
   const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ::dup2(fd, STDERR_FILENO);
   ::close(fd);
   fn();
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProcessLimitsTests, UnlimitedIsAllBitsSet)
{
   EXPECT_TRUE(resourceIsUnlimited(kUnlimited));
   EXPECT_TRUE(resourceIsUnlimited(RLIM_INFINITY));
   EXPECT_FALSE(resourceIsUnlimited(0));
   EXPECT_FALSE(resourceIsUnlimited(kUnlimited - 1));
}

TEST(ProcessLimitsTests, ValueOutsideTheTableIsInvalid)
{
   RLimitType soft = 11;
   RLimitType hard = 12;
   // On failure neither output is written, so 11 and 12 are still there.
   EXPECT_EQ(EINVAL, getResourceLimit(kOutsideTable, &soft, &hard).code().value());
   EXPECT_EQ(11u, soft);
   EXPECT_EQ(12u, hard);
   // Fails before any system call, so the runner's limits are safe.
   EXPECT_EQ(EINVAL, setResourceLimit(kOutsideTable, 1).code().value());
   // The soft-and-hard form refuses an out-of-range value too, here the value -1.
   EXPECT_EQ(EINVAL, setResourceLimit(static_cast<ResourceLimit>(-1), 1, 1).code().value());
}

TEST(ProcessLimitsTests, SetAndReadBackLimits)
{
   const int status = test::runInChild([] {
      // The one-value form sets soft and hard together, so 512 reads back as {512, 512}.
      if (setResourceLimit(OpenFilesLimit, 512) || !(limitOf(OpenFilesLimit) == Limit{512, 512}))
         return 1;
      // Lowering the hard limit from 512 to 384 needs no privilege, and the later refusal check
      // depends on this pair.
      if (setResourceLimit(OpenFilesLimit, 256, 384) ||
          !(limitOf(OpenFilesLimit) == Limit{256, 384}))
         return 2;
      if (setResourceLimit(CpuTimeLimit, 3600) || !(limitOf(CpuTimeLimit) == Limit{3600, 3600}))
         return 3;
      // Soft above hard is refused and changes nothing.
      if (setResourceLimit(OpenFilesLimit, 400, 300).code().value() != EINVAL ||
          !(limitOf(OpenFilesLimit) == Limit{256, 384}))
         return 4;
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST(ProcessLimitsTests, BundleWithNothingSetChangesNothing)
{
   const int status = test::runInChild([] {
      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      addLogWriter(pWriter);
      std::vector<Limit> before;
      // Takes a snapshot of every limit whose enum value lies from AddressSpaceLimit to
      // NicePriorityLimit.
      for (int resource = AddressSpaceLimit; resource <= NicePriorityLimit; ++resource)
         before.push_back(limitOf(static_cast<ResourceLimit>(resource)));
      const int niceBefore = niceValue();
      CpuAffinity affinityBefore;
      if (getCpuAffinity(&affinityBefore))
         return 1;

      // A default bundle must leave limits, nice value and affinity as they were, and must log
      // nothing, which return code 4 checks.
      setProcessLimits(ProcessLimits());

      std::vector<Limit> after;
      for (int resource = AddressSpaceLimit; resource <= NicePriorityLimit; ++resource)
         after.push_back(limitOf(static_cast<ResourceLimit>(resource)));
      CpuAffinity affinityAfter;
      if (getCpuAffinity(&affinityAfter))
         return 2;
      if (before != after || niceValue() != niceBefore || affinityBefore != affinityAfter)
         return 3;
      return pWriter->entries.empty() ? 0 : 4;
   });
   EXPECT_EQ(0, status);
}

TEST(ProcessLimitsTests, FailingStepIsLoggedAndTheOthersStillRun)
{
   // The address-space limit cannot be lowered safely under AddressSanitizer,
   // which reserves terabytes: the stack limit is the step that fails here,
   // raised above its hard limit by an unprivileged process. Every other
   // limit is lowered, which needs no privilege (the nice ceiling is left
   // out: its hard limit is often 0, and 0 means leave it).
   const int status = test::runInChild([] {
      // While still privileged, the stack hard limit is capped at 16 MiB (an unlimited hard
      // becomes 16 MiB), so that four times it, 64 MiB, lies above the hard limit once privilege
      // is gone.
      constexpr RLimitType kMiB = 1024 * 1024;
      const Limit stack = limitOf(StackSizeLimit);
      const RLimitType stackHard = std::min<RLimitType>(stack.hard, 16 * kMiB);
      const RLimitType stackSoft = std::min(stack.soft, stackHard);
      if (setResourceLimit(StackSizeLimit, stackSoft, stackHard))
         return 1;
      CpuAffinity allowed;
      if (getCpuAffinity(&allowed))
         return 2;
      // A mask of the same size that allows only the first CPU the process may already use.
      CpuAffinity one(allowed.size(), false);
      const auto first = std::find(allowed.begin(), allowed.end(), true);
      if (first == allowed.end())
         return 3;
      one[static_cast<std::size_t>(first - allowed.begin())] = true;
      // Privilege is dropped only after the stack limit is set, so raising it later must fail.
      if (!test::dropToUnprivilegedUser())
         return 4;

      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      addLogWriter(pWriter);
      ProcessLimits limits;
      // Four times the hard limit: the one step that must fail.
      limits.stackSizeLimit = stackHard * 4;
      // Each value is capped at the current hard limit, which an unprivileged process may set as
      // both soft and hard.
      limits.processCountLimit = std::min<RLimitType>(limitOf(ProcessCountLimit).hard, 4000);
      limits.cpuTimeLimit = std::min<RLimitType>(limitOf(CpuTimeLimit).hard, 3600);
      limits.openFilesLimit = std::min<RLimitType>(limitOf(OpenFilesLimit).hard, 1024);
      // Raising the nice value to 19 lowers priority, which needs no privilege.
      limits.priority = 19;
      limits.cpuAffinity = one;
      setProcessLimits(limits);

      // Exactly one entry, and it is an error: the failed stack step, while the other steps log
      // nothing.
      if (pWriter->messages(LogLevelError).size() != 1 || pWriter->entries.size() != 1)
         return 5;
      // The failed step leaves the stack limits as they were set before.
      if (!(limitOf(StackSizeLimit) == Limit{stackSoft, stackHard}))
         return 6;
      if (!(limitOf(ProcessCountLimit) ==
            Limit{limits.processCountLimit, limits.processCountLimit}) ||
          !(limitOf(CpuTimeLimit) == Limit{limits.cpuTimeLimit, limits.cpuTimeLimit}) ||
          !(limitOf(OpenFilesLimit) == Limit{limits.openFilesLimit, limits.openFilesLimit}))
         return 7;
      if (niceValue() != 19)
         return 8;
      CpuAffinity bound;
      if (getCpuAffinity(&bound) || bound != one)
         return 9;
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST(ProcessLimitsTests, PrintCoreDumpableShowsTheLimitsAndTheFlag)
{
   test::TempDir dir;
   const int status = test::runInChild([&dir] {
      // The sanitizer runtime lowers the soft core limit at start-up:
      // set a known state first.
      if (setResourceLimit(CoreFileSizeLimit, kUnlimited))
         return 1;
      // Both limit lines expect kUnlimited written in decimal, while the dumpable value is read
      // live because it depends on how the runner was started.
      const std::string expected = "Core Dumpable (start)\n"
                                   "  soft limit: 18446744073709551615\n"
                                   "  hard limit: 18446744073709551615\n"
                                   "  pr_get_dumpable: " +
                                   std::to_string(::prctl(PR_GET_DUMPABLE)) + "\n";
      if (stderrOf(dir, [] { printCoreDumpable("start"); }) != expected)
         return 2;

      // Afterwards both core limits and the dumpable flag must read 0.
      if (restrictCoreDumps())
         return 3;
      const std::string restricted = "Core Dumpable (after)\n"
                                     "  soft limit: 0\n"
                                     "  hard limit: 0\n"
                                     "  pr_get_dumpable: 0\n";
      // The same file is truncated again, so only the second report is compared.
      return stderrOf(dir, [] { printCoreDumpable("after"); }) == restricted ? 0 : 4;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
