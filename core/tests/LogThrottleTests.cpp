#include <core/LogThrottle.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

using Clock = LogThrottle::Clock;
using HeldBack = LogThrottle::HeldBack;
using std::chrono::seconds;

// What a throttle's teller was given, in order, as "kind 7: 2 entries, 12"
// or "rest: 3 entries, 3"; it logs what it is given unless told otherwise.
struct Told
{
   LogThrottle::Teller teller()
   {
      return [this](std::optional<int> kind, const HeldBack& heldBack) {
         entries.push_back((kind ? "kind " + std::to_string(*kind) : std::string("rest")) + ": " +
                           std::to_string(heldBack.entries) + " entries, " +
                           std::to_string(heldBack.weight));
         return logs;
      };
   }
   std::vector<std::string> take() { return std::exchange(entries, {}); }

   std::vector<std::string> entries;
   bool logs = true;
};

// When tell says the next count is due, in seconds from start; -1 for never.
int dueSecond(const std::optional<Clock::time_point>& due, Clock::time_point start)
{
   return due ? static_cast<int>(std::chrono::duration_cast<seconds>(*due - start).count()) : -1;
}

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

   Told told;
   LogThrottle throttle(seconds(60), told.teller());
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

   Told told;
   LogThrottle throttle(seconds(60), told.teller(), 3, 2);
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
   Told teller;
   LogThrottle throttle(kLogThrottleInterval, teller.teller(), kMaxPeerRefusalEntries);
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
// in entries and things, by the next entry let through, by the throttle
// itself once the kind's interval has passed, or at the stop; each count is
// told once, and the throttle's telling counts as the kind's entry.
TEST(LogThrottleTests, WeightedEntriesTellWhatWasHeldBackOnceWhicheverWayItIsTold)
{
   enum class Call
   {
      Admit,
      Tell,
      TellAll
   };
   struct Step
   {
      Call call;
      int atSecond;
      std::size_t weight; // of the entry that Admit gives
      bool told;          // let through, or told by the teller
      // What was told: meaningful when told.
      std::size_t heldEntries;
      std::size_t heldWeight;
      int dueSecond; // after Tell: when the next count is due; -1 for never
   };
   const Step steps[] = {
       {Call::Tell, 0, 0, false, 0, 0, -1}, // nothing held back yet
       {Call::TellAll, 0, 0, false, 0, 0, -1},
       {Call::Admit, 0, 16, true, 0, 0, -1}, // the first goes through at once
       {Call::Admit, 1, 5, false, 0, 0, -1},
       {Call::Admit, 2, 7, false, 0, 0, -1},
       {Call::Tell, 59, 0, false, 0, 0, 60},  // the interval has not passed
       {Call::Tell, 62, 0, true, 2, 12, -1},  // it has: the two entries, 12 things
       {Call::Tell, 63, 0, false, 0, 0, -1},  // told once
       {Call::Admit, 64, 3, false, 0, 0, -1}, // the telling counted as an entry let through
       {Call::Tell, 100, 0, false, 0, 0, 122},
       {Call::Admit, 122, 4, true, 1, 3, -1}, // the next entry tells it
       {Call::Admit, 123, 9, false, 0, 0, -1},
       {Call::TellAll, 124, 0, true, 1, 9, -1}, // at the stop, whatever the time
       {Call::TellAll, 125, 0, false, 0, 0, -1},
       {Call::Tell, 200, 0, false, 0, 0, -1},
   };

   Told told;
   LogThrottle throttle(seconds(60), told.teller());
   const Clock::time_point start;
   const int kind = 7;
   for (const Step& step : steps)
   {
      const Clock::time_point now = start + seconds(step.atSecond);
      HeldBack heldBack{999, 999};
      std::vector<std::string> expected;
      if (step.call == Call::Admit)
      {
         EXPECT_EQ(step.told, throttle.admit(kind, now, step.weight, &heldBack))
             << "at " << step.atSecond;
         if (step.told)
         {
            EXPECT_EQ(step.heldEntries, heldBack.entries) << "at " << step.atSecond;
            EXPECT_EQ(step.heldWeight, heldBack.weight) << "at " << step.atSecond;
         }
      }
      else if (step.call == Call::Tell)
      {
         EXPECT_EQ(step.dueSecond, dueSecond(throttle.tell(now), start)) << "at " << step.atSecond;
      }
      else
      {
         throttle.tell(now, true);
      }
      if (step.call != Call::Admit && step.told)
      {
         expected.push_back("kind 7: " + std::to_string(step.heldEntries) + " entries, " +
                            std::to_string(step.heldWeight));
      }
      EXPECT_EQ(expected, told.take()) << "at " << step.atSecond;
   }

   // The throttle's telling honours the bound in all, and what the bound
   // held back is told once it allows an entry again.
   LogThrottle bounded(seconds(60), told.teller(), 1);
   HeldBack unused;
   ASSERT_TRUE(bounded.admit(kind, start, 2, &unused));
   ASSERT_FALSE(bounded.admit(kind, start + seconds(1), 3, &unused));
   ASSERT_TRUE(bounded.admit(kind + 1, start + seconds(60), 1, &unused));
   EXPECT_EQ(120, dueSecond(bounded.tell(start + seconds(61)), start));
   EXPECT_TRUE(told.take().empty());
   EXPECT_EQ(-1, dueSecond(bounded.tell(start + seconds(120)), start));
   EXPECT_EQ(std::vector<std::string>{"kind 7: 1 entries, 3"}, told.take());
}

// Text keys are many (a peer makes them up): what they held back, with what
// the bound in all held back, is told together, an interval after the first
// of it, at most once an interval and within the bound; when the bound is
// full then, the next entry let through tells it; at the stop, whatever the
// time and the bound.
TEST(LogThrottleTests, WhatTextKeysAndTheBoundHeldBackIsToldTogether)
{
   struct Step
   {
      const char* key; // empty: a telling (at the stop when atSecond is -1)
      int atSecond;
      bool admitted;
      std::size_t heldBack; // meaningful when admitted
      int dueSecond;        // after a telling: when the next is due; -1 for never
      std::vector<std::string> told;
   };
   struct Case
   {
      std::size_t bound;
      std::vector<Step> steps;
   };
   const Case cases[] = {
       {3,
        {
            {"a", 0, true, 0, 0, {}},
            {"a", 10, false, 0, 0, {}}, // a repeat: the first of the rest
            {"b", 20, true, 0, 0, {}},
            {"c", 21, true, 0, 0, {}},  // the third in all fills the bound
            {"d", 30, false, 0, 0, {}}, // held back by the bound
            {"", 69, false, 0, 70, {}},
            {"", 70, false, 0, -1, {"rest: 2 entries, 2"}},
            {"a", 81, true, 0, 0, {}}, // its repeat was told
            {"b", 85, true, 0, 0, {}}, // its interval has passed; the bound is full again
            {"a", 90, false, 0, 0, {}},
            {"e", 95, false, 0, 0, {}},
            {"", 100, false, 0, 150, {}}, // once an interval at most
            {"", 150, false, 0, -1, {"rest: 2 entries, 2"}},
            {"", 151, false, 0, -1, {}}, // told once
        }},
       {1,
        {
            {"a", 0, true, 0, 0, {}},
            {"a", 1, false, 0, 0, {}},
            {"b", 61, true, 0, 0, {}},   // a's repeat is not b's
            {"", 61, false, 0, 121, {}}, // due, but the bound is full
            {"c", 100, false, 0, 0, {}},
            {"d", 121, true, 2, 0, {}}, // the next entry let through tells it
            {"", 121, false, 0, -1, {}},
            {"d", 122, false, 0, 0, {}},
            {"", -1, false, 0, 0, {"rest: 1 entries, 1"}},
        }},
   };
   const Clock::time_point start;
   for (const Case& c : cases)
   {
      Told told;
      LogThrottle throttle(seconds(60), told.teller(), c.bound);
      for (const Step& step : c.steps)
      {
         const Clock::time_point now = start + seconds(step.atSecond);
         const std::string what = "bound " + std::to_string(c.bound) + ": " + step.key + " at " +
                                  std::to_string(step.atSecond);
         if (*step.key != '\0')
         {
            std::size_t heldBack = 999;
            EXPECT_EQ(step.admitted, throttle.admit(step.key, now, &heldBack)) << what;
            if (step.admitted)
            {
               EXPECT_EQ(step.heldBack, heldBack) << what;
            }
         }
         else if (step.atSecond < 0)
         {
            throttle.tell(now, true);
         }
         else
         {
            EXPECT_EQ(step.dueSecond, dueSecond(throttle.tell(now), start)) << what;
         }
         EXPECT_EQ(step.told, told.take()) << what;
      }
   }
}

// A kind whose repeats are no news (a condition that lasts, looked at now
// and then): its teller logs nothing, and the kind's next entry still goes
// through once its interval since the last one has passed.
TEST(LogThrottleTests, AKindWhoseTellerLogsNothingKeepsItsInterval)
{
   Told told;
   told.logs = false;
   LogThrottle throttle(seconds(60), told.teller());
   const Clock::time_point start;
   std::size_t heldBack = 999;
   ASSERT_TRUE(throttle.admit(2, start, &heldBack));
   ASSERT_FALSE(throttle.admit(2, start + seconds(1), &heldBack));
   EXPECT_EQ(-1, dueSecond(throttle.tell(start + seconds(60)), start));
   EXPECT_EQ(std::vector<std::string>{"kind 2: 1 entries, 1"}, told.take());
   EXPECT_TRUE(throttle.admit(2, start + seconds(61), &heldBack));
   EXPECT_EQ(0u, heldBack);
}

// Every throttle, while it exists, is told through the one mechanism: the
// program learns when the earliest count falls due (and only when it is
// earlier than what it knew), tells every throttle then, and at the stop;
// a throttle that ends tells what it still holds back.
TEST(LogThrottleTests, EveryThrottleIsToldWhenItsCountsFallDueAndAtTheStop)
{
   struct Unhook
   {
      ~Unhook() { whenHeldBackDue(nullptr); }
   } unhook;
   const Clock::time_point start = Clock::now();
   std::vector<int> asked;
   whenHeldBackDue([&](Clock::time_point due) { asked.push_back(dueSecond(due, start)); });
   Told minute;
   Told tenSeconds;
   std::size_t heldBack = 0;
   {
      LogThrottle first(seconds(60), minute.teller());
      LogThrottle second(seconds(10), tenSeconds.teller());
      ASSERT_TRUE(first.admit(1, start, &heldBack));
      ASSERT_FALSE(first.admit(1, start + seconds(5), &heldBack));
      ASSERT_TRUE(second.admit(1, start + seconds(7), &heldBack));
      ASSERT_FALSE(second.admit(1, start + seconds(8), &heldBack));
      ASSERT_FALSE(first.admit(1, start + seconds(9), &heldBack));
      EXPECT_EQ((std::vector<int>{60, 17}), asked);

      tellHeldBackCounts(start + seconds(17));
      EXPECT_EQ(std::vector<std::string>{"kind 1: 1 entries, 1"}, tenSeconds.take());
      EXPECT_TRUE(minute.take().empty());
      EXPECT_EQ((std::vector<int>{60, 17, 60}), asked);

      tellHeldBackCounts(start + seconds(20), true);
      EXPECT_EQ(std::vector<std::string>{"kind 1: 2 entries, 2"}, minute.take());
      EXPECT_TRUE(tenSeconds.take().empty());

      ASSERT_TRUE(second.admit(3, start + seconds(30), &heldBack));
      ASSERT_FALSE(second.admit(3, start + seconds(31), &heldBack));
   }
   EXPECT_EQ(std::vector<std::string>{"kind 3: 1 entries, 1"}, tenSeconds.take());
   EXPECT_TRUE(minute.take().empty());
}

TEST(LogThrottleTests, CountIsAddedOnlyWhenEntriesWereHeldBack)
{
   EXPECT_EQ("refused", withHeldBackCount("refused", 0));
   EXPECT_EQ("refused (and 599 more like it since the last entry, not logged)",
             withHeldBackCount("refused", 599));
   EXPECT_EQ("599 more like it since the last entry, not logged", heldBackText(599));
}

} // namespace
} // namespace core
} // namespace vexmoor
