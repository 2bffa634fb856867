#include <core/ScheduledCommand.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

// A clock that moves only when the test (or the command under test) moves it.
struct FakeClock
{
   ptime now{boost::gregorian::date(2024, 3, 1), seconds(0)};

   PeriodicCommand::Clock function()
   {
      return [this] {
         return now;
      };
   }
};

// Counts its runs and keeps going until told otherwise; may advance the clock
// while it runs, to stand for a slow job.
struct Job
{
   FakeClock* clock = nullptr;
   int runs = 0;
   bool keepGoing = true;
   time_duration runTime = seconds(0);

   boost::function<bool()> function()
   {
      return [this] {
         ++runs;
         clock->now += runTime;
         return keepGoing;
      };
   }
};

TEST(ScheduledCommandTests, FirstRunFollowsImmediateFlag)
{
   const time_duration period = seconds(10);
   struct Case
   {
      bool immediate;
      time_duration firstRunAfter; // from construction
   };
   const Case cases[] = {{true, time_duration(0, 0, 0)}, {false, period}};

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.immediate);
      FakeClock clock;
      Job job{&clock};
      const ptime created = clock.now;
      PeriodicCommand command(job.function(), period, c.immediate, clock.function());

      command.execute();
      EXPECT_EQ(0, job.runs) << "ran at the construction instant";

      clock.now = created + c.firstRunAfter;
      command.execute();
      EXPECT_EQ(0, job.runs) << "ran at, not after, its due time";

      clock.now += microseconds(1);
      command.execute();
      EXPECT_EQ(1, job.runs);
      EXPECT_FALSE(command.finished());
   }
}

TEST(ScheduledCommandTests, TickBeforeDueTimeChangesNothing)
{
   FakeClock clock;
   Job job{&clock};
   PeriodicCommand command(job.function(), seconds(5), false, clock.function());

   for (int tick = 0; tick < 5; ++tick)
   {
      clock.now += seconds(1);
      command.execute();
   }
   EXPECT_EQ(0, job.runs);
   EXPECT_FALSE(command.finished());
   EXPECT_EQ(seconds(5), command.period());

   clock.now += microseconds(1);
   command.execute();
   EXPECT_EQ(1, job.runs);
}

TEST(ScheduledCommandTests, NextRunCountsFromEndOfRun)
{
   // A run that overran its period is not made up on the next tick.
   const time_duration period = seconds(10);
   const time_duration runTimes[] = {seconds(0), seconds(3), seconds(25)};

   for (const time_duration& runTime : runTimes)
   {
      SCOPED_TRACE(runTime.total_seconds());
      FakeClock clock;
      Job job{&clock};
      job.runTime = runTime;
      PeriodicCommand command(job.function(), period, true, clock.function());

      clock.now += microseconds(1);
      command.execute();
      ASSERT_EQ(1, job.runs);
      const ptime endOfRun = clock.now;

      clock.now = endOfRun + period;
      command.execute();
      EXPECT_EQ(1, job.runs);

      clock.now += microseconds(1);
      command.execute();
      EXPECT_EQ(2, job.runs);
   }
}

TEST(ScheduledCommandTests, FalseResultFinishes)
{
   FakeClock clock;
   Job job{&clock};
   PeriodicCommand command(job.function(), seconds(1), true, clock.function());

   clock.now += seconds(1);
   command.execute();
   ASSERT_EQ(1, job.runs);
   EXPECT_FALSE(command.finished());

   job.keepGoing = false;
   clock.now += seconds(2);
   command.execute();
   EXPECT_EQ(2, job.runs);
   EXPECT_TRUE(command.finished());
}

TEST(ScheduledCommandTests, TimerPassDropsFinishedCommands)
{
   // The way a server's timer drives its commands: every tick executes each
   // held command in order, then releases the finished ones.
   FakeClock clock;
   Job once{&clock};
   once.keepGoing = false;
   Job forever{&clock};
   std::vector<std::shared_ptr<ScheduledCommand>> held = {
       std::make_shared<PeriodicCommand>(once.function(), seconds(1), true, clock.function()),
       std::make_shared<PeriodicCommand>(forever.function(), seconds(1), true, clock.function())};
   std::weak_ptr<ScheduledCommand> onceCommand = held.front();

   for (int tick = 0; tick < 3; ++tick)
   {
      clock.now += seconds(2);
      for (const auto& command : held)
         command->execute();
      held.erase(std::remove_if(held.begin(), held.end(),
                                [](const auto& command) { return command->finished(); }),
                 held.end());
   }

   EXPECT_EQ(1, once.runs);
   EXPECT_EQ(3, forever.runs);
   EXPECT_EQ(1u, held.size());
   EXPECT_TRUE(onceCommand.expired());
}

TEST(ScheduledCommandTests, EmptyFunctionThrowsAndChangesNothing)
{
   FakeClock clock;
   PeriodicCommand command(boost::function<bool()>(), seconds(1), true, clock.function());

   clock.now += seconds(1);
   EXPECT_THROW(command.execute(), boost::bad_function_call);
   EXPECT_FALSE(command.finished());

   // Not due yet: the empty function is not reached, so nothing is thrown.
   PeriodicCommand later(boost::function<bool()>(), seconds(10), false, clock.function());
   EXPECT_NO_THROW(later.execute());
}

TEST(ScheduledCommandTests, InfinitePeriodRunsOnceWithoutFinishing)
{
   // The date-time library's arithmetic makes the next due time infinite.
   FakeClock clock;
   Job job{&clock};
   PeriodicCommand command(job.function(), time_duration(boost::posix_time::pos_infin), true,
                           clock.function());

   for (int tick = 0; tick < 3; ++tick)
   {
      clock.now += boost::gregorian::days(365);
      command.execute();
   }
   EXPECT_EQ(1, job.runs);
   EXPECT_FALSE(command.finished());
   EXPECT_TRUE(command.period().is_pos_infinity());
}

TEST(ScheduledCommandTests, DefaultClockIsTheRealOne)
{
   // The real clock moves on by itself, so an immediate command runs after a
   // few ticks at most; no assertion on how long that takes.
   bool ran = false;
   PeriodicCommand command(
       [&ran] {
          ran = true;
          return false;
       },
       seconds(60), true);
   while (!command.finished())
      command.execute();
   EXPECT_TRUE(ran);
}

} // namespace
} // namespace core
} // namespace vexmoor
