// The system and session-process collectors on the service's event loop:
// every period, the first half of each collector runs (first CPU readings),
// a timer measures the sampling window, and the second half hands the
// metrics on when it fires. The thread serves other work meanwhile and never
// sleeps. The run function owns it; everything runs on the loop's thread.
#ifndef VEXMOOR_MONITOR_METRICS_COLLECTORS_HPP
#define VEXMOOR_MONITOR_METRICS_COLLECTORS_HPP

#include <chrono>
#include <memory>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// Fixed: the option monitor-interval-seconds does not reach here.
constexpr std::chrono::milliseconds kCollectionPeriod = std::chrono::seconds(60);
// Between the two CPU readings of a run; both collectors share it.
constexpr std::chrono::milliseconds kCpuSampleWindow(100);

struct CollectionSettings
{
   // Whether the session-process collector runs after the system one.
   bool sessionMetrics = false;
   std::chrono::milliseconds period = kCollectionPeriod;
   std::chrono::milliseconds window = kCpuSampleWindow;
};

class Collectors
{
public:
   // Inserts into stream, which must outlive them. Nothing runs before start().
   Collectors(boost::asio::io_context& ioContext, MetricStream& stream,
              const CollectionSettings& settings = CollectionSettings());
   // A run in progress is abandoned; nothing is handed on after this.
   ~Collectors();

   Collectors(const Collectors&) = delete;
   Collectors& operator=(const Collectors&) = delete;

   // The first run starts one period from now, each later one a period after
   // the start of the one before: a run that was late is not made up, and
   // runs do not drift by their own length. Does nothing after stop().
   void start();

   // Ends collection for good, for an ordinary stop: no run starts after
   // this, a run in progress is abandoned, and nothing is handed on.
   void stop();

private:
   struct Impl;
   std::shared_ptr<Impl> pImpl_;
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
