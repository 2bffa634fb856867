/*
 * Hands each metric or group to every backend in list order; a backend that throws stops the loop,
 * and the later backends are not called.
 */
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

MetricStream::MetricStream(const std::vector<Backend*>& backends) : backends_(backends) {}

void MetricStream::insert(const Metric& metric)
{
   for (Backend* pBackend : backends_)
      pBackend->submit(metric);
}

void MetricStream::insertMulti(const MultiMetric& multiMetric)
{
   for (Backend* pBackend : backends_)
      pBackend->submit(multiMetric);
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
