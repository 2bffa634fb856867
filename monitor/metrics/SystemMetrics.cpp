/*
 * Gathers machine-wide gauges in two calls around a CPU sampling window. beginSystemMetrics
 * inserts the load averages and returns the first CPU-time reading. finishSystemMetrics takes a
 * second reading, turns the difference into per-state percentages through cpuUsagePercents, then
 * reads RAM and swap through sysinfo and /proc/meminfo. The only state between the halves is the
 * SystemCpuSample the caller carries, so begin must run before finish for the CPU figures to cover
 * the window.
 */
#include <monitor/metrics/SystemMetrics.hpp>

#include <sys/sysinfo.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;
using core::Error;
using core::Success;

namespace {

constexpr int kLoadSamples = 3;

const char* const kGauge = "gauge";
const char* const kBytes = "Bytes";

ptime now()
{
   return microsec_clock::universal_time();
}

void collectLoad(MetricStream& stream)
{
   double samples[kLoadSamples] = {};
   // Cleared so that a failure which leaves errno unset can be told apart; it is then reported as
   // EIO rather than as an unrelated older code.
   errno = 0;
   const int count = ::getloadavg(samples, kLoadSamples);
   if (count == -1)
   {
      LOG_ERROR(core::systemError(errno != 0 ? errno : EIO, ERROR_LOCATION));
      return;
   }
   // Linux always gives all three; a partial answer would mislabel the items.
   if (count < kLoadSamples)
   {
      LOG_ERROR_MESSAGE("getloadavg gave " + std::to_string(count) + " of 3 load samples");
      return;
   }
   stream.insertMulti(MultiMetric(
       "system.load", {{"1min", samples[0]}, {"5min", samples[1]}, {"15min", samples[2]}}, kGauge,
       "", now()));
}

} // namespace

SystemCpuSample beginSystemMetrics(MetricStream& stream)
{
   collectLoad(stream);
   // A failed reading is kept, not logged here; finishSystemMetrics logs it and leaves out the CPU
   // metric.
   SystemCpuSample first;
   first.error = systemCpuData(&first.times);
   return first;
}

void finishSystemMetrics(const SystemCpuSample& first, MetricStream& stream)
{
   std::vector<double> second;
   Error secondError = systemCpuData(&second);
   if (first.error)
      LOG_ERROR(first.error);
   if (secondError)
      LOG_ERROR(secondError);
   if (!first.error && !secondError)
   {
      // cpuUsagePercents always returns kCpuStates entries, so the indexing below stays in range
      // even when a reading was short.
      const std::vector<double> percents = cpuUsagePercents(first.times, second);
      stream.insertMulti(MultiMetric("system.cpu.usage",
                                     {{"user", percents[kCpuUser]},
                                      {"nice", percents[kCpuNice]},
                                      {"system", percents[kCpuSystem]},
                                      {"idle", percents[kCpuIdle]},
                                      {"iowait", percents[kCpuIowait]},
                                      {"irq", percents[kCpuIrq]},
                                      {"softirq", percents[kCpuSoftirq]}},
                                     kGauge, "percent", now()));
   }

   SystemMemoryData memory;
   (void)systemMemoryData(&memory); // always success

   stream.insertMulti(MultiMetric(
       "system.memory",
       {{"total", memory.memTotal}, {"available", memory.memAvailable}, {"used", memory.memUsed}},
       kGauge, kBytes, now()));
   stream.insertMulti(MultiMetric(
       "system.swap",
       {{"total", memory.swapTotal}, {"available", memory.swapFree}, {"used", memory.swapUsed}},
       kGauge, kBytes, now()));
}

Error systemMemoryData(SystemMemoryData* pData)
{
   struct sysinfo info = {};
   // On failure every member keeps its earlier value, swap included, since the early return skips
   // all assignments.
   if (::sysinfo(&info) != 0)
      return Success();
   // Widened to 64 bits so that the products with the kernel's unsigned long counts are computed
   // in 64 bits.
   const std::uint64_t unit = info.mem_unit;

   std::vector<std::string> lines;
   Error error = core::readStringVectorFromFile(core::FilePath("/proc/meminfo"), &lines);
   if (error)
   {
      LOG_ERROR(error);
   }
   else
   {
      std::uint64_t cache = 0;
      // Only a line starting with "Cached:" matches, so "SwapCached:" is not counted; if several
      // lines matched, the last would win.
      for (const std::string& line : lines)
         extractMeminfo(line, "Cached", &cache);

      pData->memTotal = static_cast<double>(info.totalram * unit);
      // For example, with mem_unit 1, 1000 free bytes, 200 buffer bytes and 300 cached bytes,
      // available is 1500.
      pData->memAvailable = static_cast<double>(unit * (info.freeram + info.bufferram) + cache);
      pData->memUsed = pData->memTotal - pData->memAvailable;
      if (pData->memTotal > 0)
         pData->memUsedPercent = pData->memUsed / pData->memTotal * 100;
   }

   pData->swapTotal = static_cast<double>(unit * info.totalswap);
   pData->swapFree = static_cast<double>(unit * info.freeswap);
   pData->swapUsed = pData->swapTotal - pData->swapFree;
   if (pData->swapTotal > 0)
      pData->swapUsedPercent = pData->swapUsed / pData->swapTotal * 100;
   return Success();
}

void extractMeminfo(const std::string& line, const std::string& key, std::uint64_t* pBytes)
{
   if (!boost::algorithm::starts_with(line, key + ":"))
      return;
   std::vector<std::string> words;
   // Runs of spaces collapse, so "Cached:    12345 kB" gives the words "Cached:", "12345" and
   // "kB", and 12345 kB becomes 12641280 bytes.
   boost::algorithm::split(words, line, boost::algorithm::is_any_of(" "),
                           boost::algorithm::token_compress_on);
   if (words.size() < 2)
      return;
   // The file gives kB.
   *pBytes = core::safe_convert::stringTo<std::uint64_t>(words[1], 0) * 1024;
}

std::vector<double> cpuUsagePercents(const std::vector<double>& first,
                                     const std::vector<double>& second)
{
   std::vector<double> percents(kCpuStates, 0.0);
   if (first.size() < kCpuStates || second.size() < kCpuStates)
      return percents;

   // Sums every element of both vectors, so the total is the ticks of all states that passed
   // between the two readings.
   const double elapsed = std::accumulate(second.begin(), second.end(), 0.0) -
                          std::accumulate(first.begin(), first.end(), 0.0);
   if (elapsed <= 0)
      return percents;
   for (std::size_t state = 0; state < kCpuStates; ++state)
      percents[state] = std::round((second[state] - first[state]) * 100 / elapsed * 100) / 100;
   return percents;
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
