// The fan-out that hands every metric to every backend in list order, on the
// service thread that inserts it; inline, as every metric passes here. The
// run function owns it and lends it to the metric endpoints and the
// collectors; the backends, the entry point's, outlive it.
#ifndef VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP
#define VEXMOOR_MONITOR_METRICS_METRIC_STREAM_HPP

#include <vector>

#include <monitor/metrics/Backend.hpp>
#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

class MetricStream
{
public:
   // The order of the list is the order in which every metric meets them.
   explicit MetricStream(const std::vector<Backend*>& backends) : backends_(backends) {}
   MetricStream(const MetricStream&) = delete;
   MetricStream& operator=(const MetricStream&) = delete;

   // Return once every backend has taken the metric; an exception of a
   // backend passes through and the later backends are not called.
   void insert(const Metric& metric)
   {
      for (Backend* pBackend : backends_)
         pBackend->submit(metric);
   }
   void insertMulti(const MultiMetric& multiMetric)
   {
      for (Backend* pBackend : backends_)
         pBackend->submit(multiMetric);
   }

private:
   const std::vector<Backend*> backends_;
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
