/*
 * Builds per-user gauges for processes named "tamsel" in two halves. beginTamselMetrics groups the
 * processes by user, flattens them into one list in the map's order and takes a single CPU sample
 * for all of them. finishTamselMetrics gets each process's share since that sample and walks the
 * same map in the same order, so the nth reading belongs to the nth process. The sessions map and
 * the flat list must therefore stay exactly as the sample captured them.
 */
#include <monitor/metrics/TamselMetrics.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using core::Error;

namespace {

const char* const kSessionProcessName = "tamsel";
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

TamselSample beginTamselMetrics()
{
   return beginTamselMetrics(getProcessesByUser(kSessionProcessName));
}

TamselSample beginTamselMetrics(const ProcessesByUser& sessions)
{
   // One shared window for every session process: sampling them one after
   // the other would take a window per process.
   TamselSample sample;
   sample.sessions = sessions;
   for (const auto& userSessions : sessions)
      sample.processes.insert(sample.processes.end(), userSessions.second.begin(),
                              userSessions.second.end());
   sample.cpu = sampleCpu(sample.processes);
   return sample;
}

void finishTamselMetrics(const TamselSample& sample, MetricStream& stream)
{
   const ProcessesByUser& sessions = sample.sessions;
   const std::vector<CpuPercentReading> readings = cpuPercentsSince(sample.cpu, sample.processes);

   // Index into readings; it advances once per process, in the order used to build
   // sample.processes.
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
         // CPU is added before the memory read is checked, so a process whose memory cannot be
         // read still counts toward cpu.
         cpu += reading.percent;
         if (error)
         {
            ProcessInfo::logErrorIfNecessary(error, ERROR_LOCATION);
            continue;
         }
         rss += memory.rss;
         vms += memory.vms;
      }

      // Counts every listed process of the user, including those whose readings failed and were
      // skipped.
      stream.insert(Metric(userScope(username, ".sessions"), "count",
                           static_cast<double>(userSessions.second.size()), kGauge, "", now()));
      stream.insert(Metric(userScope(username, ".cpu"), "usage", cpu, kGauge, "percent", now()));
      stream.insertMulti(MultiMetric(userScope(username, ".memory"), {{"rss", rss}, {"vms", vms}},
                                     kGauge, "Bytes", now()));
   }

   stream.insert(
       Metric("tamsels", "count", static_cast<double>(sample.processes.size()), kGauge, "", now()));
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
