// The fan-out that hands every metric to every connected backend, one after
// the other in connection order, on the thread that inserts it. The run
// function owns the stream and connects the backends before serving; the
// stream and its callbacks are used by that one thread only.
#ifndef VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP
#define VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP

#include <functional>

#include <boost/signals2/signal.hpp>

#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// Anything that takes metrics: a backend's submit, or a stream's insert
// handed to the endpoints and the collectors.
using MetricHandler = std::function<void(const Metric&)>;
using MultiMetricHandler = std::function<void(const MultiMetric&)>;

class MetricStream
{
public:
   MetricStream() = default;
   MetricStream(const MetricStream&) = delete;
   MetricStream& operator=(const MetricStream&) = delete;

   // Return once every connected callback has returned; an exception of a
   // callback passes through and the later callbacks are not called.
   void insert(const Metric& metric);
   void insertMulti(const MultiMetric& multiMetric);

   // Connect with metricSignal.connect(handler); slots run in the order in
   // which they were connected, and every connection ends with its signal.
   boost::signals2::signal<void(const Metric&)> metricSignal;
   boost::signals2::signal<void(const MultiMetric&)> multiMetricSignal;
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
