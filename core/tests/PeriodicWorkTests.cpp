/*
 * Tests PeriodicWork schedules on an io_context. start(true) runs the work without waiting,
 * start(false) leaves the first run a period away, and each run leads to the next until stop.
 * Destroying a schedule keeps an already queued completion from running, and work that throws is
 * logged while its schedule goes on. Every test runs the loop until no work is left, so a schedule
 * that never stops makes the test hang rather than fail.
 */
#include <core/PeriodicWork.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(PeriodicWorkTests, RunsAtOnceOrAfterAPeriodAndRepeatsUntilStopped)
{
   boost::asio::io_context ioContext;
   std::vector<std::string> runs;

   // Due in an hour: within this test it never runs.
   PeriodicWork later(ioContext, hours(1), [&runs] { runs.push_back("later"); });
   later.start(false);

   std::unique_ptr<PeriodicWork> pRepeated;
   // The third run stops both schedules. Stopping later is needed too, because its pending
   // hour-long wait would keep run from returning.
   pRepeated = std::make_unique<PeriodicWork>(ioContext, milliseconds(1), [&] {
      runs.push_back("repeated");
      if (runs.size() == 3)
      {
         pRepeated->stop();
         later.stop();
      }
   });
   pRepeated->start(true);

   // The loop ends once no work is left: both schedules have stopped.
   ioContext.run();
   EXPECT_EQ(std::vector<std::string>({"repeated", "repeated", "repeated"}), runs);
}

TEST(PeriodicWorkTests, WorkDestroyedByOtherWorkNeverRunsAgain)
{
   boost::asio::io_context ioContext;
   std::vector<std::string> runs;
   auto pVictim = std::make_unique<PeriodicWork>(ioContext, milliseconds(0),
                                                 [&] { runs.push_back("victim"); });
   PeriodicWork killer(ioContext, milliseconds(0), [&] {
      runs.push_back("killer");
      // Destroys the victim from inside another completion. The expected runs show that its first
      // completion, though due at the same time, never executes.
      pVictim.reset();
      killer.stop();
   });
   // Both are due at once: the victim's completion may already be queued
   // when the killer takes it away.
   killer.start(true);
   pVictim->start(true);
   ioContext.run();
   EXPECT_EQ(std::vector<std::string>({"killer"}), runs);
}

TEST(PeriodicWorkTests, WorkThatThrowsIsLoggedAndStaysScheduled)
{
   test::TempDir dir;
   // The loop runs in a child through runInChildCapturingLog, which returns the child's exit
   // status, the lines the lambda returns and the error entries it logged.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      boost::asio::io_context ioContext;
      int runs = 0;
      std::unique_ptr<PeriodicWork> pWork;
      pWork = std::make_unique<PeriodicWork>(ioContext, milliseconds(1), [&] {
         ++runs;
         // The first run throws a std::exception and the second a plain int. Each is logged, and
         // the third run stops the schedule, so runs ends at 3 with two error entries.
         if (runs == 1)
            throw std::runtime_error("first run failed");
         if (runs == 2)
            throw 7;
         pWork->stop();
      });
      pWork->start(true);
      ioContext.run();
      return std::vector<std::string>{std::to_string(runs)};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"3"}), outcome.lines);
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_NE(std::string::npos,
             outcome.errorEntries[0].find("Unexpected exception: first run failed"));
   EXPECT_NE(std::string::npos, outcome.errorEntries[1].find("Unknown exception"));
}

} // namespace
} // namespace core
} // namespace vexmoor
