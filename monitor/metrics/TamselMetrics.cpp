#include <monitor/metrics/TamselMetrics.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Log.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using core::Error;

namespace {

const char* const kSessionProcessName = "tamsel";
const boost::posix_time::time_duration kCpuSampleInterval = boost::posix_time::milliseconds(100);
const char* const kGauge = "gauge";

boost::posix_time::ptime now()
{
   return boost::posix_time::microsec_clock::universal_time();
}

std::string userScope(const std::string& username, const std::string& suffix)
{
   return "tamsel." + username + suffix;
}

} // namespace

void collectTamselMetrics(const MetricHandler& metricHandler,
                          const MultiMetricHandler& multiMetricHandler)
{
   collectTamselMetrics(getProcessesByUser(kSessionProcessName), metricHandler, multiMetricHandler);
}

void collectTamselMetrics(const ProcessesByUser& sessions, const MetricHandler& metricHandler,
                          const MultiMetricHandler& multiMetricHandler)
{
   // One shared sample for every session process: sampling them one after
   // the other would hold the service thread 100 ms per process.
   std::vector<ProcessInfo> allSessions;
   for (const auto& userSessions : sessions)
      allSessions.insert(allSessions.end(), userSessions.second.begin(), userSessions.second.end());
   const std::vector<CpuPercentReading> readings = cpuPercents(allSessions, kCpuSampleInterval);

   std::size_t next = 0;
   for (const auto& userSessions : sessions)
   {
      const std::string& username = userSessions.first;
      double cpu = 0;
      double rss = 0;
      double vms = 0;
      for (const ProcessInfo& process : userSessions.second)
      {
         const CpuPercentReading& reading = readings[next++];
         if (reading.error)
         {
            ProcessInfo::logErrorIfNecessary(reading.error, ERROR_LOCATION);
            continue;
         }
         MemoryInfo memory;
         Error error = process.memoryInfo(&memory);
         cpu += reading.percent;
         if (error)
         {
            ProcessInfo::logErrorIfNecessary(error, ERROR_LOCATION);
            continue;
         }
         rss += memory.rss;
         vms += memory.vms;
      }

      metricHandler(Metric(userScope(username, ".sessions"), "count",
                           static_cast<double>(userSessions.second.size()), kGauge, "", now()));
      metricHandler(Metric(userScope(username, ".cpu"), "usage", cpu, kGauge, "percent", now()));
      multiMetricHandler(MultiMetric(userScope(username, ".memory"), {{"rss", rss}, {"vms", vms}},
                                     kGauge, "Bytes", now()));
   }

   metricHandler(
       Metric("tamsels", "count", static_cast<double>(allSessions.size()), kGauge, "", now()));
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
