// The session-process collector: per user, how many "tamsel" processes run
// and how much CPU and memory they use together, handed on as gauges. A run
// has two halves around one CPU sampling window shared by every process,
// which the caller waits for without blocking (Collectors does, on the
// service's loop); nothing is kept between runs. Called on the service
// thread.
#ifndef VEXMOOR_MONITOR_METRICS_TAMSEL_METRICS_HPP
#define VEXMOOR_MONITOR_METRICS_TAMSEL_METRICS_HPP

#include <vector>

#include <monitor/metrics/MetricStream.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// What the first half found and read: the session processes grouped by
// user, the same processes in one list, and their first CPU reading.
struct TamselSample
{
   ProcessesByUser sessions;
   std::vector<ProcessInfo> processes;
   CpuSample cpu;
};

// Finds the session processes and takes the first CPU reading.
TamselSample beginTamselMetrics();
// The same for session processes already found and grouped.
TamselSample beginTamselMetrics(const ProcessesByUser& sessions);

// Inserts into the stream, per user in byte order, "tamsel.<user>.sessions" count,
// "tamsel.<user>.cpu" usage (percent of all CPUs, over the time since the
// first half) and the group "tamsel.<user>.memory" with rss and vms; then
// "tamsels" count over all users. A process that cannot be measured is still
// counted but adds nothing; its failure is logged unless it has exited.
void finishTamselMetrics(const TamselSample& sample, MetricStream& stream);

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
