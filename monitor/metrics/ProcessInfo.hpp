// Running processes and the machine's cumulative CPU time as /proc shows
// them: who owns a process, when it started, how much CPU and memory it uses.
// Nothing is cached; every call reads /proc afresh on the calling thread, and
// any thread may call.
#ifndef VEXMOOR_MONITOR_METRICS_PROCESS_INFO_HPP
#define VEXMOOR_MONITOR_METRICS_PROCESS_INFO_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using PidType = core::system::PidType;

// Positions in the machine-wide CPU-times vector, in the column order of the
// "cpu" line of /proc/stat.
constexpr std::size_t kCpuUser = 0;
constexpr std::size_t kCpuNice = 1;
constexpr std::size_t kCpuSystem = 2;
constexpr std::size_t kCpuIdle = 3;
constexpr std::size_t kCpuIowait = 4;
constexpr std::size_t kCpuIrq = 5;
constexpr std::size_t kCpuSoftirq = 6;
constexpr std::size_t kCpuStates = kCpuSoftirq + 1;

// Seconds of CPU time used since the process started.
struct CpuTimes
{
   double user = 0;
   double system = 0;
};

// Bytes.
struct MemoryInfo
{
   double rss = 0;
   double vms = 0;
};

struct UserIds
{
   std::uint32_t real = 0;
   std::uint32_t effective = 0;
   std::uint32_t saved = 0;
};

// One process as /proc shows it, named by its id: the reader behind the
// session collector and "/get_process_info" (core::system::ProcessInfo is
// another thing, the result of a search by program name). Only the name is
// read when the record is made; every accessor reads its /proc file again
// and returns its failure with the out-value untouched.
class ProcessInfo
{
public:
   // Never fails. When the stat file cannot be read the name stays empty;
   // that is logged unless the process has already gone.
   explicit ProcessInfo(PidType pid);

   core::Error cpuTimes(CpuTimes* pTimes) const;
   // The process's share of the time of all CPUs together over the interval,
   // which this call sleeps through (so never on the service thread); 0 when
   // the machine's total did not move.
   core::Error cpuPercent(const boost::posix_time::time_duration& interval, double* pPercent) const;
   core::Error memoryInfo(MemoryInfo* pInfo) const;
   // Resident size as a share of the machine's RAM.
   core::Error memoryPercent(double* pPercent) const;
   // Whole seconds, UTC.
   core::Error creationTime(boost::posix_time::ptime* pStart) const;
   core::Error userIds(UserIds* pIds) const;
   // The account of the effective user id.
   core::Error username(std::string* pUsername) const;

   // For callers that, like the constructor, treat a process that exited as
   // nothing worth reporting.
   static void logErrorIfNecessary(const core::Error& error, const core::ErrorLocation& location);

   core::FilePath procPath; // "/proc/<pid>"
   PidType pid;
   // Exactly what the kernel shows between the parentheses; empty when the
   // stat file could not be read.
   std::string name;
};

// User names in byte order, each with its processes in the order found.
using ProcessesByUser = std::map<std::string, std::vector<ProcessInfo>>;

// Fills the vector with the seconds of the kCpu* states, all CPUs together.
core::Error systemCpuData(std::vector<double>* pData);

// The listed processes that are running and readable, in the order of the
// /proc listing (ascending ids), each once whatever the list repeats. Ids of
// threads other than a process's main one are not processes and give nothing.
std::vector<ProcessInfo> getProcesses(const std::vector<int>& pids);
// The processes whose name is exactly this; every readable process when empty.
std::vector<ProcessInfo> getProcesses(const std::string& name);
// The processes of that name grouped by the user name of their effective
// id; a process whose user cannot be found is logged and left out.
ProcessesByUser getProcessesByUser(const std::string& name);

// CPU use of several processes over one shared interval, in two halves so
// that the caller can wait for the interval without blocking: the first
// reading of the machine's and every process's CPU times, then the shares
// from that reading until the moment of the second call.
struct CpuSample
{
   // When set, every reading of the measurement fails with it.
   core::Error systemError;
   std::vector<double> system;
   // Per process, in the order given.
   std::vector<CpuTimes> processes;
   std::vector<core::Error> errors;
};
CpuSample sampleCpu(const std::vector<ProcessInfo>& processes);

// Each reading is what cpuPercent would give for its process over the time
// since the sample, failures included. The processes are those sampled, in
// the same order.
struct CpuPercentReading
{
   core::Error error;
   double percent = 0;
};
std::vector<CpuPercentReading> cpuPercentsSince(const CpuSample& first,
                                                const std::vector<ProcessInfo>& processes);

// The parsers behind the readers, pure functions of the text read.

// Splits a stat-style text at blanks, a run of blanks counting as one; tabs
// and the final newline stay inside the fields. Fewer than minFields fields
// give 71 (EPROTO) with the whole text as "stat-fields".
core::Error splitStatFields(const std::string& text, std::size_t minFields,
                            std::vector<std::string>* pFields);

// The same for /proc/<pid>/stat, numbered as the kernel numbers them: field 1
// is the name, everything between the first "(" and the last ")", and the
// fields after that ")" count from 2. The name may hold blanks and ")", so
// cutting at the last ")" is what keeps a process from shifting or forging
// its own CPU and start times. A text without "(" ... ")" gives 71 as well.
core::Error splitProcessStatFields(const std::string& text, std::size_t minFields,
                                   std::vector<std::string>* pFields);

// The boot time from the lines of /proc/stat (trimmed): the first "btime"
// line of at least two words; 71 when there is none or it gives 0.
core::Error bootTimeFromStatLines(const std::vector<std::string>& lines, double* pBootTime);

// The ids from the lines of /proc/<pid>/status (trimmed): the first "Uid:"
// line of at least four words; 71 when there is none.
core::Error userIdsFromStatusLines(const std::vector<std::string>& lines, UserIds* pIds);

// The kCpu* seconds from the first line of /proc/stat; 71 with the line as
// "cpu-times" when it has fewer than eight words, *pData then unchanged.
core::Error systemCpuDataFromLine(const std::string& line, double ticksPerSecond,
                                  std::vector<double>* pData);

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
