// A metric backend: a sink that takes every metric and every group, in the
// order the fan-out hands them on. Submitting never waits: a backend that
// writes to a child or a socket queues what it is given and moves it on from
// the service's event loop. On an ordinary stop the run function drains
// every backend: what a backend was given reaches its destination before the
// process ends, or is logged with its count when the stop's deadline comes
// first. The entry point owns the backends; the fan-out holds plain pointers
// to them. Called on the service thread only.
#ifndef VEXMOOR_MONITOR_METRICS_BACKEND_HPP
#define VEXMOOR_MONITOR_METRICS_BACKEND_HPP

#include <cstdint>
#include <functional>

#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

class Backend
{
public:
   virtual ~Backend() = default;

   virtual void submit(const Metric& metric) = 0;
   virtual void submit(const MultiMetric& multiMetric) = 0;

   // Nothing is submitted after this. Hands on everything held and calls
   // done once all of it has been taken by its destination (at once when
   // nothing is held). Called at most once.
   virtual void drain(std::function<void()> done) { done(); }
   // The stop's deadline came before drain called done: logs what is still
   // held, with its count, and lets it go. done is not called afterwards.
   virtual void stop() {}

   // What the backend gave up since it was made, for the stop's last line:
   // what it was handed and will never hand on (dropped by a bound, lost
   // with a child or a connection, failed for want of space, left at the
   // stop's deadline), each counted once and in the unit the backend names
   // (values for RRD, lines for Graphite). Refusals of what a peer sent
   // (bad names, values the file cannot take) are not given up: they are
   // the peer's.
   struct GivenUp
   {
      std::uint64_t count = 0;
      // The unit, in the singular: "RRD value", "Graphite line".
      const char* what = "";
   };
   virtual GivenUp givenUp() const { return {}; }
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
