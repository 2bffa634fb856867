// Running an event loop inside a test: its ready work is run until a
// condition holds, with the same bound as pollUntil and no timed assertion.
#ifndef VEXMOOR_CORE_TESTS_LOOP_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_LOOP_TEST_SUPPORT_HPP

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

// Runs at most one completion per step, waiting up to a millisecond for
// one; a loop without work pauses a millisecond instead, so that a condition
// that waits on another process still gets its time.
inline bool runLoopUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
                         int maxIterations = kMaxPollIterations)
{
   for (int i = 0; i < maxIterations; ++i)
   {
      if (done())
         return true;
      if (ioContext.stopped())
         ioContext.restart();
      if (ioContext.run_one_for(std::chrono::milliseconds(1)) == 0 && ioContext.stopped())
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return done();
}

} // namespace test
} // namespace vexmoor

#endif
