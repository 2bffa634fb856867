/*
 * Reads process and machine figures from the Linux /proc files. Each ProcessInfo is a process id
 * with its /proc directory and the name read from its stat file, and its methods read CPU times,
 * memory, start time and user ids afresh on each call. The parsing helpers work on text already
 * read. CPU percentages come from two samples: sampleCpu reads the machine's CPU totals and each
 * process's times, and cpuPercentsSince, called after a wait, reads both again and divides each
 * process's growth by the machine's. A missing file means a process that has exited, and it is not
 * logged.
 */
#include <monitor/metrics/ProcessInfo.hpp>

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <core/DateTime.hpp>
#include <core/DescriptorIo.hpp>
#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/User.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using core::Error;
using core::FilePath;
using core::Success;
using core::systemError;
using core::safe_convert::stringTo;

namespace {

// Fields of each stat file that a reading needs, counted from 0.
constexpr std::size_t kStatFieldsForName = 13;
// Field 13 is utime and field 14 is stime, both in clock ticks, so 15 fields are needed.
constexpr std::size_t kStatFieldsForCpuTimes = 15;
// Field 21 is starttime, in clock ticks since boot.
constexpr std::size_t kStatFieldsForStartTime = 22;
// statm begins with the total program size and the resident size, both in pages.
constexpr std::size_t kStatmFieldsForMemory = 2;
// The cpu label and at least seven numbers.
constexpr std::size_t kCpuLineWords = 8;

const char* const kProcStat = "/proc/stat";

using StatSplitter =
    std::function<Error(const std::string&, std::size_t, std::vector<std::string>*)>;

std::vector<std::string> splitAt(const std::string& text, const char* separators)
{
   std::vector<std::string> words;
   boost::algorithm::split(words, text, boost::algorithm::is_any_of(separators),
                           boost::algorithm::token_compress_on);
   return words;
}

Error tooFewFieldsError(const std::string& property, const std::string& text,
                        const core::ErrorLocation& location)
{
   // EPROTO marks text that does not have the expected shape; the text itself is attached under
   // the given property name.
   Error error = systemError(EPROTO, location);
   error.addProperty(property, text);
   return error;
}

// A file that the kernel makes as it is read, read whole and as it stands
// with the plain calls: a collection reads several such files of every
// process, and a stream costs twice the system calls. A missing file is the
// open's own "not found" error (a process that has exited).
Error readProcFile(const FilePath& path, std::string* pText)
{
   core::ScopedDescriptor fd;
   Error error = core::openDescriptor(path.absolutePathNative(), O_RDONLY, 0, &fd, ERROR_LOCATION);
   std::string text;
   char buffer[4096];
   std::size_t count = sizeof(buffer);
   // count starts at the buffer size so that the first read happens. The loop ends on the first
   // read that returns less than a full buffer, which is taken as the end of the file: 5000 bytes
   // come as 4096, then 904, and then the loop stops.
   while (!error && count == sizeof(buffer))
   {
      error = core::readFully(fd.get(), buffer, sizeof(buffer), &count, ERROR_LOCATION);
      if (!error)
         text.append(buffer, count);
   }
   // An open or read failure carries the path. Text read before the failure is dropped, and *pText
   // is left unchanged.
   if (error)
   {
      error.addProperty("path", path.absolutePath());
      return error;
   }
   pText->swap(text);
   return Success();
}

// The split function is passed in, so the same reading serves the plain space-separated files and
// the stat file, whose name field may hold spaces.
Error readStatFields(const FilePath& path, std::size_t minFields, const StatSplitter& split,
                     std::vector<std::string>* pFields)
{
   std::string text;
   Error error = readProcFile(path, &text);
   if (error)
      return error;
   return split(text, minFields, pFields);
}

Error readProcessStat(const ProcessInfo& process, std::size_t minFields,
                      std::vector<std::string>* pFields)
{
   return readStatFields(process.procPath.childPath("stat"), minFields, splitProcessStatFields,
                         pFields);
}

Error clockTicksPerSecond(double* pTicks)
{
   // errno is cleared first so that a -1 that sets no errno of its own is not reported with a
   // stale code from an earlier call.
   errno = 0;
   const long ticks = ::sysconf(_SC_CLK_TCK);
   if (ticks == -1)
      return systemError(errno, ERROR_LOCATION);
   *pTicks = static_cast<double>(ticks);
   return Success();
}

double total(const std::vector<double>& cpuData)
{
   // Sums every CPU state of a reading, in seconds. The difference of two totals is the time that
   // passed, summed over all CPUs.
   return std::accumulate(cpuData.begin(), cpuData.end(), 0.0);
}

// Whether /proc lists the id: /proc/<id> opens for the threads of a process
// as well, but only the main thread, whose id is the process's, is listed.
bool isListedInProc(const ProcessInfo& process)
{
   std::vector<std::string> lines;
   Error error = core::readStringVectorFromFile(process.procPath.childPath("status"), &lines);
   if (error)
   {
      // Gone meanwhile: the listing would not have shown it either. Any
      // other failure should not hide a process whose stat was readable.
      ProcessInfo::logErrorIfNecessary(error, ERROR_LOCATION);
      return !core::isPathNotFoundError(error);
   }
   for (const std::string& line : lines)
   {
      if (!boost::algorithm::starts_with(line, "Tgid:"))
         continue;
      const std::vector<std::string> words = splitAt(line, " \t");
      // The first Tgid line decides: the id is listed only when the thread group id equals it. A
      // status file without such a line counts as listed.
      return words.size() >= 2 && stringTo<PidType>(words[1], 0) == process.pid;
   }
   return true;
}

void sleepFor(const boost::posix_time::time_duration& interval)
{
   std::this_thread::sleep_for(std::chrono::microseconds(interval.total_microseconds()));
}

} // namespace

ProcessInfo::ProcessInfo(PidType pid) : procPath("/proc/" + std::to_string(pid)), pid(pid)
{
   std::vector<std::string> fields;
   Error error = readProcessStat(*this, kStatFieldsForName, &fields);
   if (error)
   {
      logErrorIfNecessary(error, ERROR_LOCATION);
      return;
   }
   // Field 1 is the name from inside the parentheses, without them.
   name = fields[1];
}

Error ProcessInfo::cpuTimes(CpuTimes* pTimes) const
{
   double ticks = 0;
   Error error = clockTicksPerSecond(&ticks);
   if (error)
      return error;

   std::vector<std::string> fields;
   error = readProcessStat(*this, kStatFieldsForCpuTimes, &fields);
   if (error)
      return error;

   // Ticks divided by ticks per second give seconds: 250 ticks at 100 per second are 2.5 s. A
   // field that does not convert counts as 0.
   pTimes->user = stringTo<double>(fields[13], 0) / ticks;
   pTimes->system = stringTo<double>(fields[14], 0) / ticks;
   return Success();
}

Error ProcessInfo::cpuPercent(const boost::posix_time::time_duration& interval,
                              double* pPercent) const
{
   // Not used on the service thread, which must not sleep: the collectors
   // take the two samples from a timer instead.
   const std::vector<ProcessInfo> processes{*this};
   // Only the single reading is used, so an error from either sample becomes the result.
   const CpuSample first = sampleCpu(processes);
   sleepFor(interval);
   const std::vector<CpuPercentReading> readings = cpuPercentsSince(first, processes);
   if (readings.front().error)
      return readings.front().error;
   *pPercent = readings.front().percent;
   return Success();
}

Error ProcessInfo::memoryInfo(MemoryInfo* pInfo) const
{
   errno = 0;
   const long pageSize = ::sysconf(_SC_PAGESIZE);
   if (pageSize == -1)
      return systemError(errno, ERROR_LOCATION);

   std::vector<std::string> fields;
   Error error =
       readStatFields(procPath.childPath("statm"), kStatmFieldsForMemory, splitStatFields, &fields);
   if (error)
      return error;

   // Pages times the page size give bytes: 300 resident pages of 4096 bytes are 1228800 bytes.
   pInfo->vms = stringTo<double>(fields[0], 0) * static_cast<double>(pageSize);
   pInfo->rss = stringTo<double>(fields[1], 0) * static_cast<double>(pageSize);
   return Success();
}

Error ProcessInfo::memoryPercent(double* pPercent) const
{
   struct sysinfo info = {};
   if (::sysinfo(&info) != 0)
      return systemError(errno, ERROR_LOCATION);

   // totalram counts units of mem_unit bytes. The product is taken in 64 bits so that a large
   // machine's memory is not cut at the width of unsigned long.
   const std::uint64_t totalRam =
       static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
   // A machine that reports no memory gives 0 percent rather than a division by zero.
   if (totalRam == 0)
   {
      *pPercent = 0;
      return Success();
   }

   MemoryInfo memory;
   Error error = memoryInfo(&memory);
   if (error)
      return error;
   *pPercent = memory.rss / static_cast<double>(totalRam) * 100;
   return Success();
}

Error ProcessInfo::creationTime(boost::posix_time::ptime* pStart) const
{
   double ticks = 0;
   std::vector<std::string> lines;
   double bootTime = 0;
   std::vector<std::string> fields;
   // The steps run in order and stop at the first error. The boot time comes from the btime line
   // of /proc/stat.
   Error error = clockTicksPerSecond(&ticks);
   if (!error)
      error = core::readStringVectorFromFile(FilePath(kProcStat), &lines);
   if (!error)
      error = bootTimeFromStatLines(lines, &bootTime);
   if (!error)
      error = readProcessStat(*this, kStatFieldsForStartTime, &fields);
   if (error)
      return error;

   *pStart = core::date_time::timeFromSecondsSinceEpoch(stringTo<double>(fields[21], 0) / ticks +
                                                        bootTime);
   return Success();
}

Error ProcessInfo::userIds(UserIds* pIds) const
{
   std::string text;
   Error error = readProcFile(procPath.childPath("status"), &text);
   if (error)
      return error;
   // The text is split at newlines with runs merged, so blank lines yield no entries before the
   // Uid search.
   return userIdsFromStatusLines(splitAt(text, "\n"), pIds);
}

Error ProcessInfo::username(std::string* pUsername) const
{
   UserIds ids;
   Error error = userIds(&ids);
   if (error)
      return error;

   core::system::user::User user;
   // The effective id decides the name, not the real one.
   error = core::system::user::userFromId(ids.effective, &user);
   if (error)
      return error;
   *pUsername = user.username;
   return Success();
}

void ProcessInfo::logErrorIfNecessary(const Error& error, const core::ErrorLocation& location)
{
   // Not-found errors are dropped silently, since a process may exit between being listed and
   // being read.
   if (!core::isPathNotFoundError(error))
      core::log::logError(error, location);
}

Error systemCpuData(std::vector<double>* pData)
{
   double ticks = 0;
   Error error = clockTicksPerSecond(&ticks);
   if (error)
      return error;

   // Line 1 alone, with its newline.
   std::string line;
   error = core::readStringFromFile(FilePath(kProcStat), &line,
                                    core::string_utils::LineEndingUnchanged, 1, 2);
   if (error)
      return error;
   return systemCpuDataFromLine(line, ticks, pData);
}

std::vector<ProcessInfo> getProcesses(const std::vector<int>& pids)
{
   // Ascending and once each is the order and uniqueness of the /proc
   // listing, without reading the stat file of every other process.
   std::vector<PidType> wanted(pids.begin(), pids.end());
   std::sort(wanted.begin(), wanted.end());
   wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

   std::vector<ProcessInfo> processes;
   for (PidType pid : wanted)
   {
      // Ids of 0 or less are skipped without reading anything.
      if (pid <= 0)
         continue;
      ProcessInfo process(pid);
      // A process is kept only when its stat file gave a name and its id is a process rather than
      // a thread of one.
      if (!process.name.empty() && isListedInProc(process))
         processes.push_back(process);
   }
   return processes;
}

std::vector<ProcessInfo> getProcesses(const std::string& name)
{
   std::vector<ProcessInfo> processes;
   std::vector<FilePath> entries;
   Error error = FilePath("/proc").children(&entries);
   if (error)
   {
      LOG_ERROR(error);
      return processes;
   }

   for (const FilePath& entry : entries)
   {
      const std::string entryName = entry.filename();
      // Only all-digit entries are process directories, and the other /proc entries are skipped.
      // Threads are not listed here, so no Tgid check is made.
      if (entryName.empty() || !std::all_of(entryName.begin(), entryName.end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
         continue;
      ProcessInfo process(stringTo<PidType>(entryName, 0));
      // An empty name matches every process whose stat file could be read.
      if (!process.name.empty() && (name.empty() || process.name == name))
         processes.push_back(process);
   }
   return processes;
}

ProcessesByUser getProcessesByUser(const std::string& name)
{
   // Sessions of one user share an account: it is looked up once per call,
   // not once per process (each look-up reads the account database).
   std::map<std::uint32_t, core::system::user::User> accounts;
   ProcessesByUser processesByUser;
   for (const ProcessInfo& process : getProcesses(name))
   {
      UserIds ids;
      Error error = process.userIds(&ids);
      auto account = accounts.find(ids.effective);
      // The account is looked up only when the ids were read and the uid is not yet cached. Either
      // failure logs the error and skips that process.
      if (!error && account == accounts.end())
      {
         core::system::user::User user;
         error = core::system::user::userFromId(ids.effective, &user);
         if (!error)
            account = accounts.emplace(ids.effective, user).first;
      }
      if (error)
      {
         LOG_ERROR(error);
         continue;
      }
      // Processes are grouped under the account's username, in the order in which getProcesses
      // returned them.
      processesByUser[account->second.username].push_back(process);
   }
   return processesByUser;
}

CpuSample sampleCpu(const std::vector<ProcessInfo>& processes)
{
   CpuSample sample;
   // When the machine's totals cannot be read, the per-process vectors stay empty and the system
   // error stands for every process.
   sample.systemError = systemCpuData(&sample.system);
   if (sample.systemError)
      return sample;
   sample.processes.resize(processes.size());
   sample.errors.resize(processes.size());
   // Each process's error is kept at its own index, so one exited process does not spoil the
   // readings of the others.
   for (std::size_t i = 0; i < processes.size(); ++i)
      sample.errors[i] = processes[i].cpuTimes(&sample.processes[i]);
   return sample;
}

std::vector<CpuPercentReading> cpuPercentsSince(const CpuSample& first,
                                                const std::vector<ProcessInfo>& processes)
{
   std::vector<CpuPercentReading> readings(processes.size());
   for (std::size_t i = 0; i < processes.size(); ++i)
      readings[i].error = first.systemError ? first.systemError : first.errors[i];
   // Without a first reading to measure from, the machine is not read again.
   const bool anyMeasured =
       std::any_of(readings.begin(), readings.end(),
                   [](const CpuPercentReading& reading) { return !reading.error; });
   if (!anyMeasured)
      return readings;

   std::vector<double> after;
   Error error = systemCpuData(&after);
   if (error)
   {
      // A failed second machine reading becomes the error of every process that was still good.
      for (CpuPercentReading& reading : readings)
      {
         if (!reading.error)
            reading.error = error;
      }
      return readings;
   }

   // elapsed is the growth of all CPU states summed over all CPUs, so the percent is a share of
   // the whole machine. A process that used 0.05 s while 0.4 s elapsed (four CPUs for 100 ms) gets
   // 12.5 percent.
   const double elapsed = total(after) - total(first.system);
   for (std::size_t i = 0; i < processes.size(); ++i)
   {
      if (readings[i].error)
         continue;
      CpuTimes second;
      readings[i].error = processes[i].cpuTimes(&second);
      // A process that exited between the samples gets its error. An elapsed of 0 or less leaves
      // percent as the reading was made, so nothing is divided by it.
      if (readings[i].error || elapsed <= 0)
         continue;
      const CpuTimes& before = first.processes[i];
      const double used = (second.user - before.user) + (second.system - before.system);
      readings[i].percent = used / elapsed * 100;
   }
   return readings;
}

Error splitStatFields(const std::string& text, std::size_t minFields,
                      std::vector<std::string>* pFields)
{
   *pFields = splitAt(text, " ");
   // Splitting merges runs of spaces; anything after the last field, such as a newline, stays
   // attached to it.
   if (pFields->size() < minFields)
      return tooFewFieldsError("stat-fields", text, ERROR_LOCATION);
   return Success();
}

Error splitProcessStatFields(const std::string& text, std::size_t minFields,
                             std::vector<std::string>* pFields)
{
   pFields->clear();
   // The name in parentheses may itself hold spaces and parentheses, so it runs from the first (
   // to the last ). For 42 (a) b) S 1 the fields are 42, a) b, S and 1.
   const std::size_t open = text.find('(');
   const std::size_t close = text.rfind(')');
   if (open == std::string::npos || close == std::string::npos || close < open)
      return tooFewFieldsError("stat-fields", text, ERROR_LOCATION);

   pFields->push_back(
       boost::algorithm::trim_copy_if(text.substr(0, open), boost::algorithm::is_any_of(" ")));
   pFields->push_back(text.substr(open + 1, close - open - 1));
   const std::string rest = boost::algorithm::trim_left_copy_if(text.substr(close + 1),
                                                                boost::algorithm::is_any_of(" "));
   if (!rest.empty())
   {
      const std::vector<std::string> tail = splitAt(rest, " ");
      pFields->insert(pFields->end(), tail.begin(), tail.end());
   }

   // The count includes the pid and the name, so minFields counts from the start of the line.
   if (pFields->size() < minFields)
      return tooFewFieldsError("stat-fields", text, ERROR_LOCATION);
   return Success();
}

Error bootTimeFromStatLines(const std::vector<std::string>& lines, double* pBootTime)
{
   for (const std::string& line : lines)
   {
      if (!boost::algorithm::starts_with(line, "btime"))
         continue;
      const std::vector<std::string> words = splitAt(line, " \t");
      if (words.size() < 2)
         continue;
      const double bootTime = stringTo<double>(words[1], 0);
      // A btime of 0, or one that does not convert, ends the search as a failure rather than a
      // match.
      if (bootTime == 0)
         break;
      *pBootTime = bootTime;
      return Success();
   }
   return systemError(EPROTO, "Unable to find btime in /proc/stat", ERROR_LOCATION);
}

Error userIdsFromStatusLines(const std::vector<std::string>& lines, UserIds* pIds)
{
   for (const std::string& line : lines)
   {
      if (!boost::algorithm::starts_with(line, "Uid:"))
         continue;
      const std::vector<std::string> words = splitAt(line, " \t");
      // A Uid line carries the real, effective, saved and filesystem ids. A line with fewer than
      // three ids is passed over, and the search goes on.
      if (words.size() < 4)
         continue;
      pIds->real = stringTo<std::uint32_t>(words[1], 0);
      pIds->effective = stringTo<std::uint32_t>(words[2], 0);
      pIds->saved = stringTo<std::uint32_t>(words[3], 0);
      return Success();
   }
   return systemError(EPROTO, "Unable to find Uid field in /proc/<pid>/status", ERROR_LOCATION);
}

Error systemCpuDataFromLine(const std::string& line, double ticksPerSecond,
                            std::vector<double>* pData)
{
   // The words are the cpu label followed by one time per state, in ticks. Each of the first
   // kCpuStates times is divided by ticks per second to give seconds.
   const std::vector<std::string> words = splitAt(line, " ");
   if (words.size() < kCpuLineWords)
      return tooFewFieldsError("cpu-times", line, ERROR_LOCATION);

   // *pData is cleared only after the length check, so a short line leaves it as it was.
   pData->clear();
   for (std::size_t state = 0; state < kCpuStates; ++state)
      pData->push_back(stringTo<double>(words[state + 1], 0) / ticksPerSecond);
   return Success();
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
