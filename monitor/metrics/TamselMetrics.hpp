// The session-process collector: per user, how many "tamsel" processes run
// and how much CPU and memory they use together, handed on as gauges every
// time the run function calls it. It keeps nothing between runs and blocks
// its (the service's) thread for one 100-millisecond CPU sample.
#ifndef VEXMOOR_MONITOR_METRICS_TAMSEL_METRICS_HPP
#define VEXMOOR_MONITOR_METRICS_TAMSEL_METRICS_HPP

#include <monitor/metrics/MetricStream.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// Per user in byte order "tamsel.<user>.sessions" count, "tamsel.<user>.cpu"
// usage (percent of all CPUs) and the group "tamsel.<user>.memory" with rss
// and vms; then "tamsels" count over all users. Both handlers must be set.
void collectTamselMetrics(const MetricHandler& metricHandler,
                          const MultiMetricHandler& multiMetricHandler);

// The same for session processes already found and grouped. A process that
// cannot be measured is still counted but adds nothing; its failure is
// logged unless it has exited.
void collectTamselMetrics(const ProcessesByUser& sessions, const MetricHandler& metricHandler,
                          const MultiMetricHandler& multiMetricHandler);

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
