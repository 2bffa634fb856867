// Turning an event loop from a test: the loop is run in short turns until a
// condition holds, a bounded number of times, so that no wait judges how long
// something took. For tests whose service and peers share one loop.
#ifndef VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP

#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vexmoor {
namespace test {

constexpr int kMaxLoopTurns = 6000;
constexpr std::chrono::milliseconds kLoopTurn(5);

// False when the bound is reached before done() holds.
inline bool runLoopUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done)
{
   // Each turn is waited out even while the loop has nothing to do.
   auto work = boost::asio::make_work_guard(ioContext);
   for (int turn = 0; turn < kMaxLoopTurns; ++turn)
   {
      if (done())
         return true;
      ioContext.run_for(kLoopTurn);
   }
   return done();
}

inline void runLoopTurns(boost::asio::io_context& ioContext, int turns)
{
   int turn = 0;
   runLoopUntil(ioContext, [&turn, turns] { return ++turn > turns; });
}

} // namespace test
} // namespace vexmoor

#endif
