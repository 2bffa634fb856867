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

// Three entries a minute in all and two keys remembered: each key's repeats
// are held back as alone, the bound holds back whatever key comes, a full key
// memory forgets a key whose interval has passed and otherwise remembers
// nothing more, and every count held back is told with a later entry.
TEST(LogThrottleTests, BoundsEntriesPerKeyAndInAllWithABoundedKeyMemory)
{
   struct Step
   {
      std::string key;
      int atSecond;
      bool admitted;
      std::size_t heldBack; // meaningful when admitted
      std::size_t keys;     // remembered afterwards
   };
   const std::string longKey(LogThrottle::kMaxKeyBytes, 'k');
   const Step steps[] = {
       {"a", 0, true, 0, 1},
       {"a", 1, false, 0, 1}, // a repeat within the key's interval
       {"b", 2, true, 0, 2},
       {"c", 3, true, 0, 2},  // the third in all; the key memory is full
       {"c", 4, false, 0, 2}, // the bound in all, which also holds c's repeats
       {"d", 5, false, 0, 2},
       {"a", 30, false, 0, 2},
       // a's interval has passed and a slot of the bound is free (the entry of
       // second 0 is a minute old): a's two repeats and the two held by the
       // bound are told.
       {"a", 60, true, 4, 2},
       {"e", 61, false, 0, 2}, // entries of seconds 2, 3 and 60 fill the bound
       // b's interval has passed: b is forgotten to remember e.
       {"e", 63, true, 1, 2},
       {"b", 64, true, 0, 2}, // forgotten, so new; a and e stay remembered
       {"b", 65, false, 0, 2},
       {"a", 70, false, 0, 2},
       {"e", 123, true, 1, 2},
       // a, forgotten for f, leaves its repeat of second 70 to be told here.
       {"f", 200, true, 1, 2},
       // Text keys agree when their first kMaxKeyBytes bytes do.
       {longKey + "1", 300, true, 0, 2},
       {longKey + "2", 301, false, 0, 2},
       {longKey + "1", 360, true, 1, 2},
   };

   LogThrottle throttle(seconds(60), 3, 2);
   const Clock::time_point start;
   for (const Step& step : steps)
   {
      std::size_t heldBack = 999;
      const bool admitted = throttle.admit(step.key, start + seconds(step.atSecond), &heldBack);
      const std::string what = step.key.substr(0, 8) + " at " + std::to_string(step.atSecond);
      EXPECT_EQ(step.admitted, admitted) << what;
      if (admitted)
      {
         EXPECT_EQ(step.heldBack, heldBack) << what;
      }
      EXPECT_EQ(step.keys, throttle.keyCount()) << what;
   }

   // As new: a key held back a moment ago is let through, with nothing told.
   std::size_t unused = 0;
   ASSERT_FALSE(throttle.admit(longKey + "1", start + seconds(361), &unused));
   throttle.reset();
   EXPECT_EQ(0u, throttle.keyCount());
   std::size_t heldBack = 999;
   EXPECT_TRUE(throttle.admit(longKey + "1", start + seconds(362), &heldBack));
   EXPECT_EQ(0u, heldBack);
}

// A peer that sends a new name with every entry, minute after minute, long
// enough to fill the key memory: the bound in all holds every minute, and
// every entry held back is told in a later one.
TEST(LogThrottleTests, NewKeysWithEveryEntryCostNoMoreThanTheBound)
{
   LogThrottle throttle(kLogThrottleInterval, kMaxPeerRefusalEntries);
   const Clock::time_point start;
   const std::size_t namesPerMinute = 1000;
   const int minutes = 15;
   std::size_t name = 0;
   std::size_t told = 0;
   for (int minute = 0; minute < minutes; ++minute)
   {
      std::size_t admitted = 0;
      for (std::size_t i = 0; i < namesPerMinute; ++i)
      {
         std::size_t heldBack = 0;
         if (throttle.admit("name " + std::to_string(name++), start + minute * kLogThrottleInterval,
                            &heldBack))
         {
            ++admitted;
            told += heldBack;
         }
         EXPECT_LE(throttle.keyCount(), LogThrottle::kMaxKeys);
      }
      EXPECT_EQ(kMaxPeerRefusalEntries, admitted) << "minute " << minute;
   }

   std::size_t heldBack = 0;
   ASSERT_TRUE(throttle.admit("name 0", start + minutes * kLogThrottleInterval, &heldBack));
   told += heldBack;
   EXPECT_EQ(minutes * (namesPerMinute - kMaxPeerRefusalEntries), told);
}

// Entries that stand for things (values dropped): what was held back is told
// in entries and things, by the next entry let through, by a look once the
// interval has passed, or taken at a stop; each count is told once.
TEST(LogThrottleTests, WeightedEntriesTellWhatWasHeldBackOnceWhicheverWayItIsTold)
{
   enum class Call
   {
      Admit,
      AdmitHeldBack,
      TakeHeldBack
   };
   struct Step
   {
      Call call;
      int atSecond;
      std::size_t weight; // of the entry that Admit gives
      bool told;
      // What was told: meaningful when told.
      std::size_t heldEntries;
      std::size_t heldWeight;
   };
   const Step steps[] = {
       {Call::AdmitHeldBack, 0, 0, false, 0, 0}, // nothing held back yet
       {Call::TakeHeldBack, 0, 0, false, 0, 0},
       {Call::Admit, 0, 16, true, 0, 0}, // the first goes through at once
       {Call::Admit, 1, 5, false, 0, 0},
       {Call::Admit, 2, 7, false, 0, 0},
       {Call::AdmitHeldBack, 59, 0, false, 0, 0}, // the interval has not passed
       {Call::AdmitHeldBack, 62, 0, true, 2, 12}, // it has: the two entries, 12 things
       {Call::AdmitHeldBack, 63, 0, false, 0, 0}, // told once
       {Call::Admit, 64, 3, false, 0, 0},         // the look counted as an entry let through
       {Call::Admit, 122, 4, true, 1, 3},         // the next entry tells it
       {Call::Admit, 123, 9, false, 0, 0},
       {Call::TakeHeldBack, 124, 0, true, 1, 9}, // at a stop, whatever the time
       {Call::TakeHeldBack, 125, 0, false, 0, 0},
       {Call::AdmitHeldBack, 200, 0, false, 0, 0},
   };

   LogThrottle throttle(seconds(60));
   const Clock::time_point start;
   const int kind = 7;
   for (const Step& step : steps)
   {
      const Clock::time_point now = start + seconds(step.atSecond);
      LogThrottle::HeldBack heldBack{999, 999};
      bool told = false;
      switch (step.call)
      {
      case Call::Admit:
         told = throttle.admit(kind, now, step.weight, &heldBack);
         break;
      case Call::AdmitHeldBack:
         told = throttle.admitHeldBack(kind, now, &heldBack);
         break;
      case Call::TakeHeldBack:
         heldBack = throttle.takeHeldBack(kind);
         told = heldBack.entries > 0;
         break;
      }
      EXPECT_EQ(step.told, told) << "at " << step.atSecond;
      if (told)
      {
         EXPECT_EQ(step.heldEntries, heldBack.entries) << "at " << step.atSecond;
         EXPECT_EQ(step.heldWeight, heldBack.weight) << "at " << step.atSecond;
      }
   }

   // A look honours the bound in all, and what it held back stays for later.
   LogThrottle bounded(seconds(60), 1);
   LogThrottle::HeldBack heldBack;
   ASSERT_TRUE(bounded.admit(kind, start, 2, &heldBack));
   ASSERT_FALSE(bounded.admit(kind, start + seconds(1), 3, &heldBack));
   ASSERT_TRUE(bounded.admit(kind + 1, start + seconds(60), 1, &heldBack));
   EXPECT_FALSE(bounded.admitHeldBack(kind, start + seconds(61), &heldBack));
   ASSERT_TRUE(bounded.admitHeldBack(kind, start + seconds(120), &heldBack));
   EXPECT_EQ(1u, heldBack.entries);
   EXPECT_EQ(3u, heldBack.weight);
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
