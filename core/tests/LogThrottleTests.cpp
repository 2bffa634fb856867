#include <core/LogThrottle.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

using Clock = LogThrottle::Clock;
using std::chrono::seconds;

TEST(LogThrottleTests, OneEntryPerKindAndIntervalWithTheCountHeldBack)
{
   struct Step
   {
      int kind;
      int atSecond;
      bool admitted;
      std::size_t heldBack; // meaningful when admitted
   };
   const Step steps[] = {
       {404, 0, true, 0}, // the first of a kind
       {404, 0, false, 0},  {404, 30, false, 0},
       {404, 59, false, 0}, {401, 59, true, 0}, // another kind has its own interval
       {404, 60, true, 3}, // the interval has passed: the three held back are told
       {404, 61, false, 0}, {401, 70, false, 0},
       {404, 200, true, 1}, // however long the pause, only what was held back
       {404, 260, true, 0},
   };

   LogThrottle throttle(seconds(60));
   const Clock::time_point start;
   for (const Step& step : steps)
   {
      std::size_t heldBack = 999;
      const bool admitted = throttle.admit(step.kind, start + seconds(step.atSecond), &heldBack);
      EXPECT_EQ(step.admitted, admitted) << step.kind << " at " << step.atSecond;
      if (admitted)
      {
         EXPECT_EQ(step.heldBack, heldBack) << step.kind << " at " << step.atSecond;
      }
   }
}

TEST(LogThrottleTests, CountIsAddedOnlyWhenEntriesWereHeldBack)
{
   EXPECT_EQ("refused", withHeldBackCount("refused", 0));
   EXPECT_EQ("refused (and 599 more like it since the last entry, not logged)",
             withHeldBackCount("refused", 599));
}

} // namespace
} // namespace core
} // namespace vexmoor
