/*
 * Runs a function again and again on an asio io_context, starting each new period after the
 * previous run ends. The state lives in a shared Impl, and its timer handlers hold only a weak
 * pointer to it. The running flag, set by start and cleared by stop, decides whether a completion
 * runs the work and whether another wait follows.
 */
#include <core/PeriodicWork.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {

struct PeriodicWork::Impl : std::enable_shared_from_this<Impl>
{
   Impl(boost::asio::io_context& ioContext, std::chrono::steady_clock::duration period,
        std::function<void()> work)
       : timer(ioContext), period(period), work(std::move(work))
   {}

   void wait(std::chrono::steady_clock::duration delay)
   {
      timer.expires_after(delay);
      // A completion queued before the object went must find nothing to run.
      std::weak_ptr<Impl> pWeak = shared_from_this();
      timer.async_wait([pWeak](const boost::system::error_code& ec) {
         std::shared_ptr<Impl> pThis = pWeak.lock();
         // A cancelled wait, from stop or from a later expires_after, completes with an error and
         // runs nothing.
         if (!ec && pThis && pThis->running)
            pThis->runOnce();
      });
   }

   void runOnce()
   {
      try
      {
         work();
      }
      catch (...)
      {
         // An exception from the work is logged and does not end the schedule.
         log::logCurrentException(ERROR_LOCATION);
      }
      // The work may have stopped its own schedule.
      if (running)
         wait(period);
   }

   boost::asio::steady_timer timer;
   std::chrono::steady_clock::duration period;
   std::function<void()> work;
   bool running = false;
};

PeriodicWork::PeriodicWork(boost::asio::io_context& ioContext,
                           std::chrono::steady_clock::duration period, std::function<void()> work)
    : pImpl_(std::make_shared<Impl>(ioContext, period, std::move(work)))
{}

PeriodicWork::~PeriodicWork()
{
   stop();
}

void PeriodicWork::start(bool runAtOnce)
{
   pImpl_->running = true;
   // Calling start again resets the expiry, which cancels the wait already pending.
   pImpl_->wait(runAtOnce ? std::chrono::steady_clock::duration::zero() : pImpl_->period);
}

void PeriodicWork::stop()
{
   pImpl_->running = false;
   boost::system::error_code ec;
   pImpl_->timer.cancel(ec);
}

} // namespace core
} // namespace vexmoor
