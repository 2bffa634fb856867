#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

void MetricStream::insert(const Metric& metric)
{
   metricSignal(metric);
}

void MetricStream::insertMulti(const MultiMetric& multiMetric)
{
   multiMetricSignal(multiMetric);
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
