/*
 * Tests of the /proc readers behind the process collectors. The pure parsers for stat, status,
 * boot-time and system CPU text are fed made-up lines. ProcessInfo's accessors, CPU sampling over
 * a window, and look-ups by name, by id list and by effective user run against processes the test
 * starts: copies of a sleep program under chosen names, stopped where an exited process is needed.
 * Tests that must see what reaches the log do their work in a child process that captures it.
 */
#include <monitor/metrics/ProcessInfo.hpp>

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/system/User.hpp>

#include "../../../core/system/tests/ThrowawayUser.hpp"
#include "SpawnedProcess.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

using boost::posix_time::microsec_clock;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using core::Error;

// A /proc/<pid>/stat text as the kernel writes it: 52 fields, the name in
// parentheses, and field n (from 2 on) holding 1000 + n.
std::string statText(const std::string& name)
{
   // For example, statText("x") begins "4242 (x) 1002 1003". The final field is "1051\n", because
   // the trailing newline stays attached to it.
   std::string text = "4242 (" + name + ")";
   for (int field = 2; field < 52; ++field)
      text += " " + std::to_string(1000 + field);
   return text + "\n";
}

// Keeps the given order, so comparisons of these lists also check order.
std::vector<PidType> pidsOf(const std::vector<ProcessInfo>& processes)
{
   std::vector<PidType> pids;
   for (const ProcessInfo& process : processes)
      pids.push_back(process.pid);
   return pids;
}

bool contains(const std::vector<PidType>& pids, PidType pid)
{
   return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ProcessInfoTests, StatNameIsWhatLiesBetweenTheFirstAndLastParenthesis)
{
   // Names that would shift the fields, or forge the CPU and start times,
   // when split at blanks or cut at the first ")".
   const std::string names[] = {
       "tamsel",    "a) b (c",     "x) R 1 1 1 1 1 1 1 1 1 1 99999 99999",
       "(a(b)c)",   "a(b)c",       "))",
       "((",        ")",           " ",
       "",          "two  blanks", "tab\there",
       "new\nline",
   };
   for (const std::string& name : names)
   {
      SCOPED_TRACE(name);
      std::vector<std::string> fields;
      // At least 22 fields are required and 52 are present.
      ASSERT_FALSE(splitProcessStatFields(statText(name), 22, &fields));
      ASSERT_EQ(52u, fields.size());
      EXPECT_EQ("4242", fields[0]);
      EXPECT_EQ(name, fields[1]);
      EXPECT_EQ("1002", fields[2]);
      // In the kernel's stat layout, zero-based fields 13, 14 and 21 are user time, system time
      // and start time; these are the values a badly split name would move.
      EXPECT_EQ("1013", fields[13]);
      EXPECT_EQ("1014", fields[14]);
      EXPECT_EQ("1021", fields[21]);
      EXPECT_EQ("1051\n", fields[51]);
   }
}

TEST(ProcessInfoTests, StatWithoutNameOrWithTooFewFieldsIsAProtocolError)
{
   struct Case
   {
      std::string text;
      std::size_t minFields;
   };
   // The cases are: no parentheses at all, parentheses in the wrong order, an unclosed name, 12
   // fields where 13 are needed, and 52 fields where 53 are needed. Every error carries the whole
   // text under "stat-fields".
   const Case cases[] = {
       {"", 13},
       {"4242 tamsel S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", 13},
       {"4242 )tamsel( S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", 13},
       {"4242 (tamsel\n", 2},
       // 12 fields.
       {"4242 (tamsel) S 1 2 3 4 5 6 7 8 9\n", 13},
       // The newline alone is a field, as at the end of every stat file.
       {"4242 (tamsel)\n", 4},
       {statText("a) b (c"), 53},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.text);
      std::vector<std::string> fields;
      Error error = splitProcessStatFields(c.text, c.minFields, &fields);
      ASSERT_TRUE(error);
      EXPECT_EQ(EPROTO, error.code().value());
      EXPECT_EQ(c.text, error.getProperty("stat-fields"));
   }
}

TEST(ProcessInfoTests, StatFieldsSplitAtBlanksOnly)
{
   // A vector already holding a value: a successful split replaces its contents instead of
   // appending to them.
   std::vector<std::string> fields{"left over"};
   ASSERT_FALSE(splitStatFields("12  34\t5 6\n", 3, &fields));
   // A run of blanks separates like one blank, with no empty field between "12" and "34". A tab
   // does not separate, so "34\t5" stays one field.
   EXPECT_EQ((std::vector<std::string>{"12", "34\t5", "6\n"}), fields);

   // Only two fields where three are required.
   Error error = splitStatFields("12 34\n", 3, &fields);
   ASSERT_TRUE(error);
   EXPECT_EQ(EPROTO, error.code().value());
   EXPECT_EQ("12 34\n", error.getProperty("stat-fields"));
}

TEST(ProcessInfoTests, BootTimeComesFromTheFirstUsableBtimeLine)
{
   struct Case
   {
      std::vector<std::string> lines;
      double bootTime; // 0: the error
   };
   // A tab may follow "btime", and a bare "btime" with no value is passed over. A first value that
   // reads as zero, or is not a number, ends the search with the error, even when a later line
   // holds a good time.
   const Case cases[] = {
       {{"cpu  1 2 3 4 5 6 7", "btime 1700000000", "processes 5"}, 1700000000},
       {{"btime\t1700000001"}, 1700000001},
       {{"btime", "btime 12"}, 12},
       {{"btime 0"}, 0},
       {{"btime 0", "btime 12"}, 0},
       {{"btime abc"}, 0},
       {{"cpu  1 2 3 4 5 6 7"}, 0},
       {{}, 0},
   };
   for (const Case& c : cases)
   {
      // -1 shows the output is left untouched when the search fails.
      double bootTime = -1;
      Error error = bootTimeFromStatLines(c.lines, &bootTime);
      if (c.bootTime != 0)
      {
         ASSERT_FALSE(error);
         EXPECT_EQ(c.bootTime, bootTime);
         continue;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(EPROTO, error.code().value());
      EXPECT_EQ("Unable to find btime in /proc/stat", error.getProperty("description"));
      EXPECT_EQ(-1, bootTime);
   }
}

TEST(ProcessInfoTests, UserIdsComeFromTheFirstUsableUidLine)
{
   struct Case
   {
      std::vector<std::string> lines;
      bool found;
      UserIds ids;
   };
   // Of the four values, the first three are taken as real, effective and saved ids. A line with
   // only two values is passed over in favour of a later one. Blanks separate like tabs, and a
   // non-numeric value reads as 0.
   const Case cases[] = {
       {{"Name:\ttamsel", "Uid:\t1000\t1001\t1002\t1003", "Gid:\t5\t5\t5\t5"},
        true,
        {1000, 1001, 1002}},
       {{"Uid: 1 2", "Uid: 4 5 6 7"}, true, {4, 5, 6}},
       {{"Uid:\tx\t2\t3\t4"}, true, {0, 2, 3}},
       {{"Uid: 1 2"}, false, {}},
       {{"Gid:\t1\t2\t3\t4"}, false, {}},
   };
   for (const Case& c : cases)
   {
      // Sevens show the output is left unchanged when no usable line is found.
      UserIds ids{7, 7, 7};
      Error error = userIdsFromStatusLines(c.lines, &ids);
      if (c.found)
      {
         ASSERT_FALSE(error);
         EXPECT_EQ(c.ids.real, ids.real);
         EXPECT_EQ(c.ids.effective, ids.effective);
         EXPECT_EQ(c.ids.saved, ids.saved);
         continue;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(EPROTO, error.code().value());
      EXPECT_EQ("Unable to find Uid field in /proc/<pid>/status", error.getProperty("description"));
      EXPECT_EQ(7u, ids.effective);
   }
}

TEST(ProcessInfoTests, SystemCpuLineGivesSecondsPerState)
{
   std::vector<double> data;
   // Each tick count is divided by the 100 ticks per second, so 100 through 700 give 1 through 7.
   // The eighth and ninth values are not kept.
   ASSERT_FALSE(systemCpuDataFromLine("cpu  100 200 300 400 500 600 700 800 900\n", 100, &data));
   EXPECT_EQ((std::vector<double>{1, 2, 3, 4, 5, 6, 7}), data);

   // A non-numeric word reads as zero instead of failing the line.
   ASSERT_FALSE(systemCpuDataFromLine("cpu  1 x 3 4 5 6 7\n", 1, &data));
   EXPECT_EQ((std::vector<double>{1, 0, 3, 4, 5, 6, 0}), data) << "the last word holds the newline";

   // Six values are too few. The error carries the line under "cpu-times", and data keeps the
   // seven values from the earlier call.
   Error error = systemCpuDataFromLine("cpu  1 2 3 4 5 6\n", 1, &data);
   ASSERT_TRUE(error);
   EXPECT_EQ(EPROTO, error.code().value());
   EXPECT_EQ("cpu  1 2 3 4 5 6\n", error.getProperty("cpu-times"));
   EXPECT_EQ(7u, data.size());
}

TEST(ProcessInfoTests, SystemCpuDataReadsTheMachineTotals)
{
   std::vector<double> first;
   ASSERT_FALSE(systemCpuData(&first));
   ASSERT_EQ(7u, first.size());
   std::vector<double> second;
   ASSERT_FALSE(systemCpuData(&second));
   // Machine-wide totals can only grow from one reading to the next, in every state from kCpuUser
   // to kCpuSoftirq.
   for (std::size_t state = kCpuUser; state <= kCpuSoftirq; ++state)
   {
      EXPECT_GE(first[state], 0);
      EXPECT_GE(second[state], first[state]);
   }
}

// The kernel's own view of a process started by the test, read through
// every accessor; the name holds blanks and parentheses, so a reader that
// split the stat file at blanks would find other numbers for the times.
TEST(ProcessInfoTests, ReadsARealProcessWhoseNameHoldsBlanksAndParentheses)
{
   test::TempDir dir;
   // These two readings bracket the spawn, so the creation time read back must fall between them,
   // give or take the slack below.
   const ptime before = microsec_clock::universal_time();
   test::SpawnedProcess child(test::copySleepProgram(dir, "a) b (c"));
   const ptime after = microsec_clock::universal_time();

   const ProcessInfo process(child.pid());
   EXPECT_EQ(child.pid(), process.pid);
   EXPECT_EQ("/proc/" + std::to_string(child.pid()), process.procPath.absolutePath());
   EXPECT_EQ("a) b (c", process.name);

   CpuTimes times{-1, -1};
   ASSERT_FALSE(process.cpuTimes(&times));
   EXPECT_GE(times.user, 0);
   EXPECT_GE(times.system, 0);
   // Less than ten seconds of user and system time together.
   EXPECT_LT(times.user + times.system, 10) << "a sleeping process uses next to no CPU";

   // Whole seconds from a boot time of whole seconds: allow a few either way.
   ptime start;
   ASSERT_FALSE(process.creationTime(&start));
   EXPECT_GE(start, before - seconds(5));
   EXPECT_LE(start, after + seconds(5));

   MemoryInfo memory;
   ASSERT_FALSE(process.memoryInfo(&memory));
   EXPECT_GT(memory.rss, 0);
   EXPECT_GE(memory.vms, memory.rss);
   // Resident memory is a whole number of pages.
   EXPECT_EQ(0, static_cast<long>(memory.rss) % ::sysconf(_SC_PAGESIZE));

   double percent = -1;
   ASSERT_FALSE(process.memoryPercent(&percent));
   EXPECT_GT(percent, 0);
   EXPECT_LT(percent, 100);

   UserIds ids;
   ASSERT_FALSE(process.userIds(&ids));
   // The child inherits the test's ids, so its real id is the test's and both its effective and
   // saved ids are the test's effective id.
   EXPECT_EQ(::getuid(), ids.real);
   EXPECT_EQ(::geteuid(), ids.effective);
   EXPECT_EQ(::geteuid(), ids.saved);

   std::string username;
   ASSERT_FALSE(process.username(&username));
   core::system::user::User self;
   ASSERT_FALSE(core::system::user::userFromId(::geteuid(), &self));
   EXPECT_EQ(self.username, username);

   // Looking up the odd name, and looking up the child's id, each find exactly the child.
   EXPECT_EQ((std::vector<PidType>{child.pid()}), pidsOf(getProcesses("a) b (c")));
   EXPECT_EQ((std::vector<PidType>{child.pid()}),
             pidsOf(getProcesses(std::vector<int>{child.pid()})));
}

TEST(ProcessInfoTests, AccessorsOfAnExitedProcessFailWithPathNotFound)
{
   test::TempDir dir;
   test::SpawnedProcess child(test::copySleepProgram(dir, "tamsel"));
   const ProcessInfo process(child.pid());
   EXPECT_EQ("tamsel", process.name);
   // The record was built while the child ran, so it keeps its name after the /proc entry is gone.
   child.stop();

   CpuTimes times{3, 4};
   Error error = process.cpuTimes(&times);
   EXPECT_TRUE(core::isPathNotFoundError(error));
   EXPECT_EQ(process.procPath.childPath("stat").absolutePath(), error.getProperty("path"));
   // A failed read leaves the output untouched.
   EXPECT_EQ(3, times.user);

   MemoryInfo memory;
   EXPECT_TRUE(core::isPathNotFoundError(process.memoryInfo(&memory)));
   ptime start;
   EXPECT_TRUE(core::isPathNotFoundError(process.creationTime(&start)));
   std::string username = "unchanged";
   EXPECT_TRUE(core::isPathNotFoundError(process.username(&username)));
   EXPECT_EQ("unchanged", username);
   double percent = 0;
   EXPECT_TRUE(core::isPathNotFoundError(process.cpuPercent(milliseconds(1), &percent)));

   // And none of it, nor building a record for it, reaches the log.
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // A record built for a pid that no longer exists has an empty name, and making it logs
      // nothing.
      const ProcessInfo gone(process.pid);
      ProcessInfo::logErrorIfNecessary(process.cpuTimes(&times), ERROR_LOCATION);
      return std::vector<std::string>{gone.name};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{""}), outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST(ProcessInfoTests, LogErrorIfNecessaryLogsEverythingButAMissingPath)
{
   test::TempDir dir;
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      // A path-not-found error is not logged; the EPROTO error is. So exactly one entry appears,
      // and it is not the one naming the path.
      ProcessInfo::logErrorIfNecessary(core::fileNotFoundError("/proc/1/x", ERROR_LOCATION),
                                       ERROR_LOCATION);
      ProcessInfo::logErrorIfNecessary(core::systemError(EPROTO, ERROR_LOCATION), ERROR_LOCATION);
      return std::vector<std::string>();
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_EQ(std::string::npos, outcome.errorEntries[0].find("/proc/1/x"));
}

TEST(ProcessInfoTests, CpuPercentIsAShareOfAllCpus)
{
   test::TempDir dir;
   test::SpawnedProcess sleeper(test::copySleepProgram(dir, "tamsel"));
   // The shell loop keeps one CPU busy. "gone" is recorded and then stopped before the first
   // sample is taken.
   test::SpawnedProcess busy("/bin/sh", {"-c", "while :; do :; done"});
   test::SpawnedProcess gone(test::copySleepProgram(dir, "gone"));
   const std::vector<ProcessInfo> processes{ProcessInfo(sleeper.pid()), ProcessInfo(busy.pid()),
                                            ProcessInfo(gone.pid())};
   gone.stop();

   // Sample, wait 300 ms, then compare: one CPU window is shared by all three processes.
   const CpuSample first = sampleCpu(processes);
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   const std::vector<CpuPercentReading> readings = cpuPercentsSince(first, processes);
   ASSERT_EQ(3u, readings.size());
   ASSERT_FALSE(readings[0].error);
   // A sleeping process is expected to gain no clock tick in the window, so its share is exactly
   // zero.
   EXPECT_EQ(0, readings[0].percent);
   ASSERT_FALSE(readings[1].error);
   EXPECT_GT(readings[1].percent, 0);
   // One busy thread keeps at most one CPU busy.
   EXPECT_LE(readings[1].percent, 100.0 / ::get_nprocs() + 5);
   EXPECT_TRUE(core::isPathNotFoundError(readings[2].error));

   double percent = -1;
   // With a duration, cpuPercent takes its own window of that length for one process, and the
   // result is still a share of all CPUs.
   ASSERT_FALSE(processes[1].cpuPercent(milliseconds(300), &percent));
   EXPECT_GT(percent, 0);
   EXPECT_LE(percent, 100);

   // An empty process list gives an empty result.
   EXPECT_TRUE(cpuPercentsSince(sampleCpu({}), {}).empty());

   // A first machine-wide reading that failed fails every process with it,
   // without a second reading.
   CpuSample failed;
   // Only the machine-wide error is set; no process readings are needed for every result to carry
   // it.
   failed.systemError = core::systemError(EPROTO, ERROR_LOCATION);
   const std::vector<CpuPercentReading> failedReadings = cpuPercentsSince(failed, processes);
   ASSERT_EQ(3u, failedReadings.size());
   for (const CpuPercentReading& reading : failedReadings)
      EXPECT_EQ(EPROTO, reading.error.code().value());
}

TEST(ProcessInfoTests, ProcessesByNameMatchExactly)
{
   test::TempDir dir;
   // Two processes under the same name must both be found.
   test::SpawnedProcess first(test::copySleepProgram(dir, "tamsel"));
   test::SpawnedProcess second(test::copySleepProgram(dir, "tamsel"));

   const std::vector<ProcessInfo> sessions = getProcesses("tamsel");
   for (const ProcessInfo& process : sessions)
      EXPECT_EQ("tamsel", process.name);
   const std::vector<PidType> sessionPids = pidsOf(sessions);
   EXPECT_TRUE(contains(sessionPids, first.pid()));
   EXPECT_TRUE(contains(sessionPids, second.pid()));

   // A different case, a prefix, a trailing blank and a name in parentheses must all miss. The
   // comparison is exact, against the name between the parentheses in stat.
   for (const char* other : {"Tamsel", "tamse", "tamsel ", "(tamsel)"})
   {
      const std::vector<PidType> pids = pidsOf(getProcesses(other));
      EXPECT_FALSE(contains(pids, first.pid())) << other;
   }

   // An empty name lists every process, the test itself included, and each listed process has a
   // non-empty name.
   const std::vector<ProcessInfo> all = getProcesses(std::string());
   const std::vector<PidType> allPids = pidsOf(all);
   EXPECT_TRUE(contains(allPids, first.pid()));
   EXPECT_TRUE(contains(allPids, ::getpid()));
   for (const ProcessInfo& process : all)
      EXPECT_FALSE(process.name.empty());
}

// Reading the listed ids directly gives what filtering the whole /proc
// listing would: ascending ids, each once, only processes that exist, and no
// thread ids (which /proc opens but does not list).
TEST(ProcessInfoTests, ProcessesByIdAnswerAsTheProcListingWould)
{
   test::TempDir dir;
   test::SpawnedProcess first(test::copySleepProgram(dir, "tamsel"));
   test::SpawnedProcess second(test::copySleepProgram(dir, "tamsel"));
   test::SpawnedProcess third(test::copySleepProgram(dir, "tamsel"));
   const PidType exited = third.pid();
   third.stop();

   // The thread publishes its kernel thread id, then blocks until released, so the id stays valid
   // while both look-ups run.
   std::promise<PidType> threadId;
   std::promise<void> release;
   std::thread thread([&] {
      threadId.set_value(static_cast<PidType>(::syscall(SYS_gettid)));
      release.get_future().wait();
   });
   const PidType tid = threadId.get_future().get();
   // /proc/<tid> can be read, so a record for the thread id gets a name.
   EXPECT_FALSE(ProcessInfo(tid).name.empty()) << "/proc opens the thread's id";

   // The list holds unsorted ids, a repeated id, an exited process, a thread id, 0, -1, an id with
   // no process, and the test itself.
   const std::vector<int> asked{second.pid(), first.pid(), second.pid(), exited, tid, 0,
                                -1,           2147483647,  ::getpid()};
   const std::vector<PidType> got = pidsOf(getProcesses(asked));

   // The expected answer: the full listing, filtered down to the ids that were asked for.
   std::vector<PidType> listed;
   for (PidType pid : pidsOf(getProcesses(std::string())))
   {
      if (std::find(asked.begin(), asked.end(), pid) != asked.end())
         listed.push_back(pid);
   }
   // The thread is released only after both look-ups have run.
   release.set_value();
   thread.join();

   EXPECT_EQ(listed, got);
   std::vector<PidType> expected{first.pid(), second.pid(), ::getpid()};
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(expected, got);
   EXPECT_TRUE(getProcesses(std::vector<int>()).empty());
}

TEST(ProcessInfoTests, MissingIdsAreNotLogged)
{
   test::TempDir dir;
   test::SpawnedProcess child(test::copySleepProgram(dir, "tamsel"));
   const PidType exited = child.pid();
   child.stop();

   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // An exited id and an id with no process give an empty result. The count is handed back as
      // the child's one output line.
      return std::vector<std::string>{
          std::to_string(getProcesses(std::vector<int>{exited, 2147483647}).size())};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{"0"}), outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST(ProcessInfoTests, ProcessesByUserGroupByEffectiveUser)
{
   // The test is skipped if no throwaway user can be made.
   test::ThrowawayUser other;
   if (!other.available())
      GTEST_SKIP() << other.skipReason();

   test::TempDir dir;
   const std::string program = test::copySleepProgram(dir, "tamsel");
   test::SpawnedProcess mine(program);
   // "600" is handed to the sleep program, and asUser sets the uid and gid for the process it
   // starts.
   test::SpawnedProcess theirs1(program, {"600"}, test::asUser(other.uid(), other.gid()));
   test::SpawnedProcess theirs2(program, {"600"}, test::asUser(other.uid(), other.gid()));

   const ProcessesByUser byUser = getProcessesByUser("tamsel");
   ASSERT_EQ(1u, byUser.count("root"));
   // The test's own copy is expected under "root", so this assumes the tests run as root.
   EXPECT_TRUE(contains(pidsOf(byUser.at("root")), mine.pid()));
   ASSERT_EQ(1u, byUser.count(other.name()));
   std::vector<PidType> expected{theirs1.pid(), theirs2.pid()};
   std::sort(expected.begin(), expected.end());
   // The other user's processes come in ascending pid order.
   EXPECT_EQ(expected, pidsOf(byUser.at(other.name())));
   for (const auto& entry : byUser)
   {
      for (const ProcessInfo& process : entry.second)
         EXPECT_EQ("tamsel", process.name);
   }
}

TEST(ProcessInfoTests, AProcessWhoseUserHasNoAccountIsLoggedAndLeftOut)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run a process under an id without an account";
   // Counts up from 3999000 until an id with no password entry is found.
   uid_t orphanUid = 3999000;
   while (::getpwuid(orphanUid))
      ++orphanUid;

   test::TempDir dir;
   test::SpawnedProcess orphan(test::copySleepProgram(dir, "tamsel"), {"600"},
                               test::asUser(orphanUid, orphanUid));

   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      std::vector<std::string> lines;
      for (const auto& entry : getProcessesByUser("tamsel"))
      {
         for (const ProcessInfo& process : entry.second)
            lines.push_back(std::to_string(process.pid));
      }
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   // The orphan appears in no user's group, and some logged error names its uid.
   EXPECT_FALSE(
       std::count(outcome.lines.begin(), outcome.lines.end(), std::to_string(orphan.pid())));
   EXPECT_TRUE(std::any_of(outcome.errorEntries.begin(), outcome.errorEntries.end(),
                           [&](const std::string& entry) {
                              return entry.find(std::to_string(orphanUid)) != entry.npos;
                           }))
       << "the failed look-up of the owner is logged";
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
