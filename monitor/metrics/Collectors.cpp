#include <monitor/metrics/Collectors.hpp>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <monitor/metrics/SystemMetrics.hpp>
#include <monitor/metrics/TamselMetrics.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using Clock = std::chrono::steady_clock;

struct Collectors::Impl : public std::enable_shared_from_this<Impl>
{
   Impl(boost::asio::io_context& ioContext, MetricStream& stream,
        const CollectionSettings& settings)
       : stream(stream), settings(settings), timer(ioContext)
   {}

   // The next run is due a whole number of periods after the first one.
   void waitForNextRun()
   {
      // A period of nothing would never pass the clock.
      const auto period = std::max(settings.period, std::chrono::milliseconds(1));
      const Clock::time_point now = Clock::now();
      do
         nextRun += period;
      while (nextRun <= now);
      wait(nextRun, &Impl::beginRun);
   }

   void beginRun()
   {
      systemSample = beginSystemMetrics(stream);
      if (settings.sessionMetrics)
         tamselSample = beginTamselMetrics();
      wait(Clock::now() + settings.window, &Impl::finishRun);
   }

   void finishRun()
   {
      finishSystemMetrics(systemSample, stream);
      if (settings.sessionMetrics)
         finishTamselMetrics(tamselSample, stream);
      endRun();
   }

   // A run is over, whether it handed its metrics on or threw part-way:
   // its samples go, and the next run is waited for.
   void endRun()
   {
      tamselSample = TamselSample();
      waitForNextRun();
   }

   // The pending step holds the collectors only weakly, with a ticket: once
   // they are gone or stopped, the wait's completion finds nothing to run.
   // A step that was running when they stopped (a backend that took its
   // metrics stopped them) sets no wait. A step whose collectors throw ends its run;
   // a wait that cannot be set then ends the collection.
   void wait(Clock::time_point until, void (Impl::*step)())
   {
      if (stopped)
         return;
      timer.expires_at(until);
      timer.async_wait(core::ticketedCompletion(
          shared_from_this(), &Impl::waits,
          [step](Impl& self, const boost::system::error_code& ec) {
             if (!ec)
                (self.*step)();
          },
          [](Impl& self) { self.endRun(); }));
   }

   MetricStream& stream;
   const CollectionSettings settings;
   boost::asio::steady_timer timer;
   Clock::time_point nextRun;
   SystemCpuSample systemSample;
   TamselSample tamselSample;
   bool stopped = false;
   core::CompletionTickets waits;
};

Collectors::Collectors(boost::asio::io_context& ioContext, MetricStream& stream,
                       const CollectionSettings& settings)
    : pImpl_(std::make_shared<Impl>(ioContext, stream, settings))
{}

Collectors::~Collectors() = default;

void Collectors::start()
{
   if (pImpl_->stopped)
      return;
   pImpl_->nextRun = Clock::now();
   pImpl_->waitForNextRun();
}

void Collectors::stop()
{
   pImpl_->stopped = true;
   pImpl_->waits.renew();
   pImpl_->timer.cancel();
   pImpl_->tamselSample = TamselSample();
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
