// The machine-wide collector: load, CPU use, memory and swap, handed on as
// gauges. A run has two halves around a CPU sampling window, which the
// caller waits for without blocking (Collectors does, on the service's
// loop); nothing is kept between runs. Called on the service thread.
#ifndef VEXMOOR_MONITOR_METRICS_SYSTEM_METRICS_HPP
#define VEXMOOR_MONITOR_METRICS_SYSTEM_METRICS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <core/Error.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// Bytes and percentages. The caller zeroes every member first; what cannot
// be measured keeps that value.
struct SystemMemoryData
{
   double memTotal = 0;
   double memAvailable = 0; // free RAM + buffers + page cache
   double memUsed = 0;
   double memUsedPercent = 0;
   double swapTotal = 0;
   double swapFree = 0;
   double swapUsed = 0;
   double swapUsedPercent = 0;
};

// The first CPU reading of a run, for its second half.
struct SystemCpuSample
{
   core::Error error;
   std::vector<double> times;
};

// Together they insert "system.load", "system.cpu.usage", "system.memory" and
// "system.swap" into the stream in that order: load and the first CPU reading
// at the start of the window, the rest at its end. A figure that cannot be
// measured is logged and its metric left out (memory and swap are always
// sent); the CPU figures cover the time between the two calls.
SystemCpuSample beginSystemMetrics(MetricStream& stream);
void finishSystemMetrics(const SystemCpuSample& first, MetricStream& stream);

// Always success: a failed sysinfo leaves everything as it was, an
// unreadable /proc/meminfo (logged) the four memory members.
core::Error systemMemoryData(SystemMemoryData* pData);

// The pure parts of the collector.

// For a /proc/meminfo line «key: value kB», bytes = value * 1024 (0 when the
// value is not a number); any other line leaves bytes as it was.
void extractMeminfo(const std::string& line, const std::string& key, std::uint64_t* pBytes);

// Each kCpu* state's share of the change between two CPU-time vectors, in
// percent with two decimals (halves away from zero); all 0 when the total did
// not advance.
std::vector<double> cpuUsagePercents(const std::vector<double>& first,
                                     const std::vector<double>& second);

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
