/*
 * Checks the processor-binding helpers: emptyCpuAffinity gives one false entry per processor,
 * getCpuAffinity resizes its output to cpuCount, setCpuAffinity refuses an all-false set with
 * EINVAL and keeps entries only up to cpuCount. Tests that change the binding do so in
 * test::runInChild, and each failing step returns its own nonzero code as the child's status.
 */
#include <core/system/CpuAffinity.hpp>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

// The binding is changed only in forked children: the test runner keeps its own.

namespace vexmoor {
namespace core {
namespace system {
namespace {

TEST(CpuAffinityTests, EmptyAffinityHasOneFalseEntryPerProcessor)
{
   ASSERT_GT(cpuCount(), 0);
   const CpuAffinity empty = emptyCpuAffinity();
   EXPECT_EQ(static_cast<std::size_t>(cpuCount()), empty.size());
   EXPECT_TRUE(isCpuAffinityEmpty(empty));
   // A default-constructed vector, holding no entries at all, counts as empty too.
   EXPECT_TRUE(isCpuAffinityEmpty(CpuAffinity()));

   CpuAffinity one = empty;
   one.back() = true;
   EXPECT_FALSE(isCpuAffinityEmpty(one));
}

TEST(CpuAffinityTests, GetReplacesWhatTheVectorHeld)
{
   // Five entries too many, all true: a result of exactly cpuCount entries shows the old contents
   // were replaced, not merged.
   CpuAffinity cpus(static_cast<std::size_t>(cpuCount()) + 5, true);
   ASSERT_FALSE(getCpuAffinity(&cpus));
   EXPECT_EQ(static_cast<std::size_t>(cpuCount()), cpus.size());
   EXPECT_FALSE(isCpuAffinityEmpty(cpus));
}

TEST(CpuAffinityTests, EmptySetIsRefusedAndChangesNothing)
{
   const int status = test::runInChild([] {
      CpuAffinity before;
      if (getCpuAffinity(&before))
         return 1;
      Error error = setCpuAffinity(emptyCpuAffinity());
      if (error.code().value() != EINVAL)
         return 2;
      CpuAffinity after;
      if (getCpuAffinity(&after))
         return 3;
      // The refused call must leave the binding exactly as it was, entry by entry.
      return before == after ? 0 : 4;
   });
   EXPECT_EQ(0, status);
}

TEST(CpuAffinityTests, BindsToTheChosenProcessorIgnoringEntriesBeyondTheSet)
{
   const int status = test::runInChild([] {
      // The first processor this process may run on (a container may
      // not allow processor 0).
      CpuAffinity allowed;
      if (getCpuAffinity(&allowed))
         return 1;
      const auto first = std::find(allowed.begin(), allowed.end(), true);
      if (first == allowed.end())
         return 2;
      const std::size_t cpu = static_cast<std::size_t>(first - allowed.begin());

      // Index 2000 lies past the processors the expected vector covers, so setCpuAffinity must
      // drop it and still succeed.
      CpuAffinity chosen(2001, false);
      chosen[cpu] = true;
      chosen[2000] = true;
      if (setCpuAffinity(chosen))
         return 3;

      CpuAffinity bound;
      if (getCpuAffinity(&bound))
         return 4;
      // Sized by cpuCount because getCpuAffinity returns that many entries.
      CpuAffinity expected(static_cast<std::size_t>(cpuCount()), false);
      expected[cpu] = true;
      return bound == expected ? 0 : 5;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
