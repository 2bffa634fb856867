// Work repeated on an event loop: one steady timer on the caller's
// io_context runs a function every period, counted from the end of its
// previous run, until the object goes. The loop's thread starts, stops and
// destroys it, and it must go before the io_context does.
#ifndef VEXMOOR_CORE_PERIODIC_WORK_HPP
#define VEXMOOR_CORE_PERIODIC_WORK_HPP

#include <chrono>
#include <functional>
#include <memory>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

namespace vexmoor {
namespace core {

class PeriodicWork
{
public:
   // Whatever the work throws is logged at the edge and the work stays
   // scheduled: one bad run must not end every later one.
   PeriodicWork(boost::asio::io_context& ioContext, std::chrono::steady_clock::duration period,
                std::function<void()> work);
   ~PeriodicWork();
   PeriodicWork(const PeriodicWork&) = delete;
   PeriodicWork& operator=(const PeriodicWork&) = delete;

   // The first run comes from the loop at once, or one period from now.
   void start(bool runAtOnce);
   // No run starts after this; a run in progress finishes.
   void stop();

private:
   struct Impl;
   std::shared_ptr<Impl> pImpl_;
};

} // namespace core
} // namespace vexmoor

#endif
