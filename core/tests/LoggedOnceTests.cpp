/*
 * Tests that LoggedOnce reports a key as first only once while it is remembered, and that it
 * starts its set over instead of growing past its bound.
 */
#include <core/LoggedOnce.hpp>

#include <string>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

TEST(LoggedOnceTests, EachKeyIsFirstOnceUntilTheSetStartsOver)
{
   // Bound of three: after a, b and c, the new key d empties the set, so a is first again. The
   // final size of 3 counts d, a and the empty key.
   LoggedOnce logged(3);
   struct Step
   {
      const char* key;
      bool first;
   };
   const Step steps[] = {
       {"a", true},
       {"a", false},
       {"b", true},
       {"c", true},
       {"b", false},
       // A fourth key while three are remembered: the set starts over with it.
       {"d", true},
       {"a", true},
       {"d", false},
       {"", true},
       {"", false},
   };
   for (const Step& step : steps)
      EXPECT_EQ(step.first, logged.first(step.key)) << step.key;
   EXPECT_EQ(3u, logged.size());
}

TEST(LoggedOnceTests, NeverHoldsMoreThanItsBound)
{
   LoggedOnce logged;
   for (std::size_t i = 0; i < 5 * LoggedOnce::kMaxRemembered; ++i)
   {
      EXPECT_TRUE(logged.first("name-" + std::to_string(i)));
      EXPECT_LE(logged.size(), LoggedOnce::kMaxRemembered);
   }
}

} // namespace
} // namespace core
} // namespace vexmoor
