// Turning an event loop from a test: the loop runs its ready work until a
// condition holds, a bounded number of times, so that no wait judges how long
// something took. For tests whose service and peers share one loop.
#ifndef VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP

#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

constexpr std::chrono::milliseconds kLoopTurn(5);

// Runs at most one completion per step, waiting up to a millisecond for one,
// and looks at the condition after each; false when the bound is reached
// before done() holds. A loop that was stopped is restarted.
inline bool runLoopUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
                         int maxSteps = kMaxPollIterations)
{
   // A loop without work waits out its step instead of returning at once.
   auto work = boost::asio::make_work_guard(ioContext);
   for (int step = 0; step < maxSteps; ++step)
   {
      if (done())
         return true;
      if (ioContext.stopped())
         ioContext.restart();
      ioContext.run_one_for(std::chrono::milliseconds(1));
   }
   return done();
}

// Lets the loop run for that many turns of kLoopTurn, whatever it does.
inline void runLoopTurns(boost::asio::io_context& ioContext, int turns)
{
   auto work = boost::asio::make_work_guard(ioContext);
   for (int turn = 0; turn < turns; ++turn)
   {
      if (ioContext.stopped())
         ioContext.restart();
      ioContext.run_for(kLoopTurn);
   }
}

} // namespace test
} // namespace vexmoor

#endif
