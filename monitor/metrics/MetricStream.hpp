// The fan-out that hands every metric to every backend, one after the other
// in list order, on the thread that inserts it. The run function owns the
// stream; the backends are the entry point's and outlive it. The stream and
// its backends are used by the service thread only.
#ifndef VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP
#define VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP

#include <functional>
#include <vector>

#include <monitor/metrics/Backend.hpp>
#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// What the endpoints and the collectors hand their metrics to: a stream's
// insert, bound by the run function.
using MetricHandler = std::function<void(const Metric&)>;
using MultiMetricHandler = std::function<void(const MultiMetric&)>;

class MetricStream
{
public:
   // The order of the list is the order in which every metric meets them.
   explicit MetricStream(const std::vector<Backend*>& backends);
   MetricStream(const MetricStream&) = delete;
   MetricStream& operator=(const MetricStream&) = delete;

   // Return once every backend has taken the metric; an exception of a
   // backend passes through and the later backends are not called.
   void insert(const Metric& metric);
   void insertMulti(const MultiMetric& multiMetric);

private:
   const std::vector<Backend*> backends_;
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
