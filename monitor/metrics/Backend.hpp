// A metric backend: a sink that takes every metric and every group, in the
// order the fan-out hands them on. Submitting never waits: a backend that
// writes to a child or a socket queues what it is given and moves it on from
// the service's event loop. The entry point owns the backends; the fan-out
// holds plain pointers to them. Called on the service thread only.
#ifndef VEXMOOR_MONITOR_METRICS_BACKEND_HPP
#define VEXMOOR_MONITOR_METRICS_BACKEND_HPP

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
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
