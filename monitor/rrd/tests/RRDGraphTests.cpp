/*
 * Tests RRDGraph, which turns dump (xport) and render (graph) options into rrdtool argument lists
 * and runs rrdtool either blocking, filling a ProcessResult, or asynchronously, handing the result
 * to a completion on a boost::asio io_context. The first two tests check only the argument
 * builders. The RRDGraphRunTests fixture needs an installed rrdtool and writes the known
 * system.cpu.rrd into a temporary directory. Its tests often replace rrdtool with shell scripts to
 * cover lock retries, process-group cleanup, output bounds, per-user slots and queues, waiting
 * limits, stop(), throwing completions, missing executables and search-path lookup. Asynchronous
 * completions arrive only while a test drives the loop, through runLoopUntil.
 */
#include <monitor/rrd/RRDGraph.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <core/DateTime.hpp>
#include <core/FileSerializer.hpp>
#include <core/ProcessEnvironment.hpp>
#include <core/system/ExecutablePath.hpp>
#include <monitor/rrd/RRDExportXml.hpp>

#include "ChartTestData.hpp"
#include "EventLoopSupport.hpp"
#include "RRDToolTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::system::ProcessResult;
using Args = std::vector<std::string>;

// A DEF on the "system.cpu" file; buildDumpArgs renders cpuData("cpu", "user") as
// "DEF:cpu=system.cpu.rrd:user:AVERAGE", adding the .rrd suffix itself.
RRDGraphData cpuData(const std::string& vname, const std::string& dsName,
                     const std::string& cf = "AVERAGE")
{
   return RRDGraphData{"DEF", vname, "system.cpu", dsName, cf};
}

// Exports the known file's range as two series: "a", the AVERAGE of "value" labelled CPU, and "b",
// the MAX of "user" with an empty label. expectKnownSeries relies on exactly this shape.
RRDDumpOptions knownExport()
{
   RRDDumpOptions options;
   options.start = chart_test::knownStart();
   options.end = chart_test::knownEnd();
   options.data = {cpuData("a", "value"), cpuData("b", "user", "MAX")};
   options.xports = {{"a", "CPU"}, {"b", ""}};
   return options;
}

// The series of knownExport() must be the rows written, point by point.
void expectKnownSeries(const std::vector<RRDDataSeries>& series)
{
   // Each known row carries a time in epoch seconds and the value and user columns written to the
   // file.
   const auto rows = chart_test::knownRows();
   ASSERT_EQ(2u, series.size());
   EXPECT_EQ("CPU", series[0].name);
   EXPECT_EQ("", series[1].name);
   // Every series must match the row count before the loop below indexes both series by row.
   for (const RRDDataSeries& oneSeries : series)
      ASSERT_EQ(rows.size(), oneSeries.points.size());
   for (std::size_t i = 0; i < rows.size(); ++i)
   {
      // The parsed points hold posix times, so the row's epoch seconds are converted the same way
      // before comparing.
      const auto time =
          core::date_time::timeFromSecondsSinceEpoch(static_cast<double>(rows[i].time));
      EXPECT_EQ(time, series[0].points[i].first) << i;
      EXPECT_EQ(time, series[1].points[i].first) << i;
      // Unknown values come back as NaN, and NaN never equals itself, so EXPECT_DOUBLE_EQ would
      // fail on them; such rows are checked with isnan instead.
      if (std::isnan(rows[i].value))
         EXPECT_TRUE(std::isnan(series[0].points[i].second)) << i;
      else
         EXPECT_DOUBLE_EQ(rows[i].value, series[0].points[i].second) << i;
      EXPECT_DOUBLE_EQ(rows[i].user, series[1].points[i].second) << i;
   }
}

// Shows which options add a flag: an empty start or end adds none, maxRows adds one only when
// positive (400 by default, none for 0 or -3), and step adds one only when positive (60 adds
// --step=60, while -1 and 0 add nothing).
TEST(RRDGraphTests, DumpArgumentsFollowTheOptions)
{
   RRDDumpOptions defaults;

   RRDDumpOptions ranged;
   ranged.start = "-5min";
   ranged.end = "now";
   ranged.step = 60;

   RRDDumpOptions noLimits;
   noLimits.maxRows = 0;
   noLimits.step = -1;
   noLimits.json = true;
   noLimits.data = {cpuData("cpu", "user")};
   // An xport with an empty label is rendered without a trailing colon, as "XPORT:cpu", and the
   // same vname may be exported twice.
   noLimits.xports = {{"cpu", "User"}, {"cpu", ""}};

   RRDDumpOptions negativeRows;
   negativeRows.maxRows = -3;
   negativeRows.step = 0;

   struct Case
   {
      RRDDumpOptions options;
      Args expected;
   };
   const Case cases[] = {
       {defaults, {"xport", "--maxrows=400"}},
       {ranged, {"xport", "--start=-5min", "--end=now", "--maxrows=400", "--step=60"}},
       {noLimits,
        {"xport", "--json", "DEF:cpu=system.cpu.rrd:user:AVERAGE", "XPORT:cpu:User", "XPORT:cpu"}},
       {negativeRows, {"xport"}},
   };
   // Argument order is part of what is checked, since vector equality compares element by element.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, RRDGraph::buildDumpArgs(c.options));
}

// Unlike the dump builder, the graph builder always writes the image to "-" and always passes
// --start= and --end=, even when they are empty.
TEST(RRDGraphTests, GraphArgumentsFollowTheOptions)
{
   RRDGraphOptions defaults;
   // The defaults give a PNG of 800 by 250.
   EXPECT_EQ(
       (Args{"graph", "-", "--imgformat=PNG", "--width=800", "--height=250", "--start=", "--end="}),
       RRDGraph::buildGraphArgs(defaults));

   RRDGraphOptions full;
   full.start = "-1days";
   full.end = "now";
   full.step = 300;
   full.title = "CPU load";
   full.verticalLabel = "percent";
   full.height = 100;
   // A negative width is passed through unchanged as --width=-5 rather than being dropped or
   // clamped.
   full.width = -5;
   full.upperLimit = "100";
   full.lowerLimit = "0";
   full.rigid = true;
   full.slope = true;
   full.data = {cpuData("a", "value")};
   // Given areas first: the lines still come first.
   full.areas = {{"a", "#00FF00", "Mem", false}, {"a", "#0000FF", "", true}};
   full.lines = {{2, "a", "#FF0000", "Load", true}};
   full.prints = {{"a", "%6.2lf"}};
   // The expected order is width before height, lower limit before upper, slope mode before rigid,
   // and the vertical label last among the flags. A line of width 2 becomes LINE2, STACK is
   // appended as a final field, and an empty legend leaves an empty field, as in
   // "AREA:a#0000FF::STACK".
   EXPECT_EQ((Args{"graph", "-", "--imgformat=PNG", "--width=-5", "--height=100", "--start=-1days",
                   "--end=now", "--step=300", "--title=CPU load", "--lower-limit=0",
                   "--upper-limit=100", "--slope-mode", "--rigid", "--vertical-label=percent",
                   "DEF:a=system.cpu.rrd:value:AVERAGE", "LINE2:a#FF0000:Load:STACK",
                   "AREA:a#00FF00:Mem", "AREA:a#0000FF::STACK", "PRINT:a:%6.2lf"}),
             RRDGraph::buildGraphArgs(full));
}

// Every test here runs a real child process. SetUp stops the test when no rrdtool is found, and
// any text returned by createKnownRrdFile is reported as the failure.
class RRDGraphRunTests : public ::testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_FALSE(chart_test::rrdtoolPath().empty()) << "rrdtool is not installed";
      ASSERT_EQ("", chart_test::createKnownRrdFile(dir_.path()));
   }

   // Holds system.cpu.rrd, the current directory of the runs, and any scripts and run directories
   // the tests write.
   test::TempDir dir_;
   // RRDGraph only posts work to this loop; each test runs it itself, through runLoopUntil or
   // poll.
   boost::asio::io_context ioContext_;
};

TEST_F(RRDGraphRunTests, BlockingDumpExportsTheValuesWritten)
{
   // A bare "rrdtool" is resolved on the search path; ABareNameIsLookedUpOnTheSearchPath checks
   // that lookup.
   RRDGraph graph("rrdtool", dir_.path(), ioContext_);
   ProcessResult result;
   // A returned error means the run never happened; rrdtool's own exit status is checked
   // separately in the result.
   ASSERT_FALSE(graph.dump(knownExport(), &result));
   ASSERT_EQ(0, result.exitStatus) << result.stdErr;

   std::vector<RRDDataSeries> series;
   ASSERT_FALSE(parseDump(result.stdOut, &series));
   expectKnownSeries(series);
}

// Three runs from three uids all fit at once under the default of four concurrent runs, so none of
// them waits.
TEST_F(RRDGraphRunTests, AsynchronousRunsCompleteOnTheLoop)
{
   RRDGraph graph(chart_test::rrdtoolPath(), dir_.path(), ioContext_);
   std::vector<ProcessResult> results;
   // notRun is set only when a run could not take place; rrdtool's own failure still arrives as a
   // result with an empty error.
   auto collect = [&results](const core::Error& notRun, const ProcessResult& result) {
      EXPECT_FALSE(notRun) << notRun.summary();
      results.push_back(result);
   };

   // Three users' runs, each in a slot of its own.
   ASSERT_FALSE(graph.dump(knownExport(), 1001, collect));
   RRDGraphOptions image;
   image.start = chart_test::knownStart();
   image.end = chart_test::knownEnd();
   image.data = {cpuData("a", "value")};
   image.lines = {{1, "a", "#FF0000", "Value", false}};
   ASSERT_FALSE(graph.render(image, 1002, collect));
   // rrdtool's own failure is the caller's to judge: the run succeeds.
   RRDDumpOptions missingFile;
   // rrdtool is asked to read missing.rrd, which does not exist, so it exits with a non-zero
   // status.
   missingFile.data = {RRDGraphData{"DEF", "a", "missing", "value", "AVERAGE"}};
   missingFile.xports = {{"a", ""}};
   ASSERT_FALSE(graph.dump(missingFile, 1003, collect));
   // All three count as running as soon as dump and render return, before the loop has run at all.
   EXPECT_EQ(3u, graph.runningCount());
   EXPECT_TRUE(results.empty()) << "completions run only on the loop";

   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return results.size() == 3; }));
   EXPECT_EQ(0u, graph.runningCount());
   ASSERT_EQ(3u, results.size());
   // Completion order follows the children's exits; tell them apart by output.
   int exports = 0, images = 0, failures = 0;
   for (const ProcessResult& result : results)
   {
      // The results are classified by content: a non-zero status is the missing file, output
      // starting with the PNG signature is the image, and anything else must parse as the known
      // export.
      if (result.exitStatus != 0)
      {
         ++failures;
         EXPECT_NE(std::string::npos, result.stdErr.find("missing.rrd")) << result.stdErr;
      }
      else if (result.stdOut.compare(0, 4, "\x89PNG") == 0)
      {
         ++images;
      }
      else
      {
         ++exports;
         std::vector<RRDDataSeries> series;
         ASSERT_FALSE(parseDump(result.stdOut, &series));
         expectKnownSeries(series);
      }
   }
   EXPECT_EQ(1, exports);
   EXPECT_EQ(1, images);
   EXPECT_EQ(1, failures);
}

// The RRD backend's update holds the file's exclusive lock for a moment, and
// rrdtool does not wait for it: a chart read that meets it is run again a
// little later, and fails only when the lock outlasts every try.
TEST_F(RRDGraphRunTests, ARunRefusedForAnUpdatesLockIsStartedAgain)
{
   // rrdtool itself, each run counted.
   const std::string runs = dir_.file("runs");
   // A wrapper that appends one line to runs for each start and then execs the real rrdtool with
   // the same arguments.
   const std::string counting = test::writeScript(dir_, "counting",
                                                  "echo run >> '" + runs + "'\nexec '" +
                                                      chart_test::rrdtoolPath() + "' \"$@\"\n");
   // Counts the starts as newlines in the runs file; a read error is ignored, so a file not yet
   // written counts as zero.
   auto runCount = [&runs] {
      std::string text;
      (void)core::readStringFromFile(core::FilePath(runs), &text);
      return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
   };
   RRDGraph graph(counting, dir_.path(), ioContext_);
   std::vector<ProcessResult> results;
   auto collect = [&results](const core::Error& notRun, const ProcessResult& result) {
      EXPECT_FALSE(notRun) << notRun.summary();
      results.push_back(result);
   };

   {
      // An exclusive lock on the RRD file stands in for an update that is in progress. It is
      // released when this block ends.
      test::FileLock update(dir_.file("system.cpu.rrd"), test::FileLock::Exclusive);
      ASSERT_TRUE(update.held());
      ASSERT_FALSE(graph.dump(knownExport(), 0, collect));
      // Refused once and started again: the update ends meanwhile.
      ASSERT_TRUE(
          test::runLoopUntil(ioContext_, [&] { return runCount() >= 2 || !results.empty(); }));
      EXPECT_TRUE(results.empty());
   }
   // With the lock released, the retried run can read the file and complete normally.
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return results.size() == 1; }));
   ASSERT_EQ(0, results[0].exitStatus) << results[0].stdErr;
   std::vector<RRDDataSeries> series;
   ASSERT_FALSE(parseDump(results[0].stdOut, &series));
   expectKnownSeries(series);
   EXPECT_EQ(0u, graph.runningCount());

   // A lock that outlasts every try: rrdtool's refusal is the result.
   results.clear();
   // This count is taken before the run so that only this run's starts are counted.
   const unsigned before = runCount();
   // This lock is held until the test ends, so every try is refused.
   test::FileLock stuck(dir_.file("system.cpu.rrd"), test::FileLock::Exclusive);
   ASSERT_TRUE(stuck.held());
   ASSERT_FALSE(graph.dump(knownExport(), 0, collect));
   // The run counts as running throughout the pauses between its tries.
   EXPECT_EQ(1u, graph.runningCount());
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return results.size() == 1; }));
   EXPECT_NE(0, results[0].exitStatus);
   EXPECT_NE(std::string::npos, results[0].stdErr.find("could not lock RRD")) << results[0].stdErr;
   // Exactly kMaxLockTries starts are made before rrdtool's refusal is passed on as the result.
   EXPECT_EQ(RRDGraphLimits::kMaxLockTries, runCount() - before);
   EXPECT_EQ(0u, graph.runningCount());
}

// rrdtool may be a wrapper that starts children of its own, and an export
// that ends takes all of them along: one stopped at its time limit (SIGTERM,
// and SIGKILL after the grace for what ignores SIGTERM), one whose wrapper
// leaves its child behind, one ended by its requester (whose peer hung up),
// and one stopped with every export at once.
TEST_F(RRDGraphRunTests, AnEndedExportLeavesNothingOfItsGroupRunning)
{
   RRDGraphLimits timeLimited;
   // Time enough for a wrapper to start its child on a busy machine.
   timeLimited.runTimeout = std::chrono::seconds(10);
   // The pause between SIGTERM and SIGKILL. It is short here, so the case that ignores SIGTERM
   // ends quickly.
   timeLimited.stopGrace = std::chrono::milliseconds(200);
   const std::string timedOut = "rrdtool ran longer than 10 seconds and was stopped";
   // The others end otherwise, whenever a busy machine lets the test end them.
   RRDGraphLimits patient;
   patient.runTimeout = std::chrono::hours(1);
   // The wrapper leads the export's group: its pid is the group's id.
   const std::string startChild = "sleep 600 & echo $$ $! > pids.tmp && mv pids.tmp pids\n";

   struct Case
   {
      const char* name;
      std::string script;
      RRDGraphLimits limits;
      bool stoppedWithAll;
      // For a run ended by a signal, the expected exitStatus is that signal's number.
      int exitStatus;
      std::string stdErr;
      bool endedByRequester = false;
   };
   const Case cases[] = {
       {"stopped at its time limit", startChild + "wait", timeLimited, false, SIGTERM, timedOut},
       {"ignores SIGTERM", "trap '' TERM\n" + startChild + "wait", timeLimited, false, SIGKILL,
        timedOut},
       {"leaves its child behind", startChild + "echo exported", patient, false, 0, ""},
       {"ended by its requester", startChild + "wait", patient, false, SIGTERM,
        "rrdtool was stopped: whoever asked for it is gone", true},
       {"stopped with every export", startChild + "wait", patient, true, SIGKILL,
        RRDGraph::kStoppedMessage},
   };
   // The stop case must stay last, since stoppedWithAll below is taken as count - 1.
   const std::size_t count = std::size(cases);

   std::vector<std::string> pidFiles;
   std::vector<std::unique_ptr<RRDGraph>> graphs;
   std::vector<std::optional<ProcessResult>> results(count);
   std::vector<std::function<void()>> ends(count);
   for (std::size_t i = 0; i < count; ++i)
   {
      // Each case runs in its own directory, so their pids files do not collide.
      const std::string runDir = dir_.file("run" + std::to_string(i));
      ASSERT_EQ(0, ::mkdir(runDir.c_str(), 0755));
      pidFiles.push_back(runDir + "/pids");
      const std::string wrapper = test::writeScript(dir_, "wrapper" + std::to_string(i),
                                                    "cd '" + runDir + "'\n" + cases[i].script);
      // Each case gets its own RRDGraph, both for its limits and so that stop() on the last graph
      // ends only that graph's export.
      graphs.push_back(
          std::make_unique<RRDGraph>(wrapper, dir_.path(), ioContext_, cases[i].limits));
      RRDRunWait wait;
      // The taken hook hands over the function that ends this run for its requester; it is kept in
      // ends for the requester cases.
      wait.taken = [&ends, i](std::function<void()> end) {
         ends[i] = std::move(end);
      };
      ASSERT_FALSE(graphs[i]->dump(
          knownExport(), 0,
          [&results, i](const core::Error&, const ProcessResult& result) { results[i] = result; },
          wait));
   }

   // What each wrapper ran: its own pid and its child's.
   auto pidsOf = [&pidFiles](std::size_t i) {
      std::pair<pid_t, pid_t> pids(0, 0);
      // Reading before the pids file exists leaves both pids at 0, which the waits below treat as
      // not yet started.
      std::ifstream(pidFiles[i]) >> pids.first >> pids.second;
      return pids;
   };
   const std::size_t stoppedWithAll = count - 1;
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return pidsOf(stoppedWithAll).second > 0; }));
   const std::pair<pid_t, pid_t> running = pidsOf(stoppedWithAll);
   // The wrapper's mv may not have ended yet when its file is there.
   std::vector<std::pair<pid_t, std::string>> members;
   // The wrapper's pid serves as the group id, so exactly two live members, the wrapper and its
   // child, show that the export runs in a group of its own.
   ASSERT_TRUE(test::pollUntil([&] {
      members = test::liveGroupMembers(running.first);
      return members.size() == 2;
   })) << members.size()
       << " in the group: only the wrapper and its child, in a group of their own";
   EXPECT_TRUE(members[0].first == running.second || members[1].first == running.second);
   // stop() ends this graph's export; its expected status is SIGKILL, with kStoppedMessage as its
   // error text.
   graphs[stoppedWithAll]->stop();
   for (std::size_t i = 0; i < count; ++i)
   {
      if (!cases[i].endedByRequester)
         continue;
      // The test waits until the child has started before ending the run, so there is a child that
      // the end must also take along.
      ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return pidsOf(i).second > 0; }));
      ends[i]();
   }

   // Every case must complete: by timeout, by its own exit, by the requester ending it, or by the
   // stop.
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] {
      return std::all_of(results.begin(), results.end(),
                         [](const std::optional<ProcessResult>& result) { return result; });
   }));
   for (std::size_t i = 0; i < count; ++i)
   {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(cases[i].exitStatus, results[i]->exitStatus);
      EXPECT_EQ(cases[i].stdErr, results[i]->stdErr);
      EXPECT_EQ(0u, graphs[i]->runningCount());
      const std::pair<pid_t, pid_t> pids = pidsOf(i);
      ASSERT_GT(pids.second, 0) << "the wrapper started its child";
      std::vector<std::pair<pid_t, std::string>> left;
      // The group check is polled rather than made once, which gives the signals time to take
      // effect.
      EXPECT_TRUE(test::pollUntil([&] {
         left = test::liveGroupMembers(pids.first);
         return left.empty();
      })) << left.size()
          << " left, the first " << left.front().second;
   }
}

// A child's output is bounded: one that prints more, on either output, is
// stopped at once with its group (here a wrapper that would print on and
// wait for its child forever), and its run fails with what was printed
// given back; up to the bound, everything is taken.
TEST_F(RRDGraphRunTests, AChildThatPrintsBeyondItsBoundIsStoppedWithItsGroup)
{
   // A shell line that prints exactly the given number of 'x' bytes, to standard error when the
   // redirect is " >&2". For example, print(3, "") prints "xxx".
   const auto print = [](std::size_t bytes, const std::string& redirect) {
      return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x" + redirect + "\n";
   };
   // Only the wrapper's pid is needed here, since it is also the group's id.
   const std::string startChild = "sleep 600 & echo $$ > pid.tmp && mv pid.tmp pid\n";
   struct Case
   {
      const char* name;
      std::string script;
      int exitStatus;
      std::size_t outputBytes;
      std::string stdErr;
   };
   // One byte beyond a bound, or endless output from yes, ends the run with status -1, no standard
   // output, and the bound's message as its standard error. Exactly at both bounds, kill $! ends
   // the sleep child so the wrapper exits 0, and both outputs are kept in full.
   const Case cases[] = {
       {"standard output beyond",
        startChild + print(RRDGraphLimits::kMaxOutputBytes + 1, "") + "wait", -1, 0,
        "rrdtool printed more than " + std::to_string(RRDGraphLimits::kMaxOutputBytes) +
            " bytes on its standard output and was stopped"},
       {"standard output for ever", startChild + "yes", -1, 0,
        "rrdtool printed more than " + std::to_string(RRDGraphLimits::kMaxOutputBytes) +
            " bytes on its standard output and was stopped"},
       {"standard error beyond",
        startChild + print(RRDGraphLimits::kMaxErrorBytes + 1, " >&2") + "wait", -1, 0,
        "rrdtool printed more than " + std::to_string(RRDGraphLimits::kMaxErrorBytes) +
            " bytes on its standard error and was stopped"},
       {"both at their bounds",
        startChild + print(RRDGraphLimits::kMaxOutputBytes, "") +
            print(RRDGraphLimits::kMaxErrorBytes, " >&2") + "kill $!",
        0, RRDGraphLimits::kMaxOutputBytes, std::string(RRDGraphLimits::kMaxErrorBytes, 'x')},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The case's position in the array, found by pointer difference, names its directory.
      const std::string runDir = dir_.file(std::string("run-") + std::to_string(&c - cases));
      ASSERT_EQ(0, ::mkdir(runDir.c_str(), 0755));
      const std::string wrapper =
          test::writeScript(dir_, "printer", "cd '" + runDir + "'\n" + c.script);
      RRDGraph graph(wrapper, dir_.path(), ioContext_);
      std::optional<ProcessResult> result;
      ASSERT_FALSE(
          graph.dump(knownExport(), 0, [&result](const core::Error&, const ProcessResult& ended) {
             result = ended;
          }));
      ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return result.has_value(); }));
      EXPECT_EQ(c.exitStatus, result->exitStatus);
      EXPECT_EQ(c.outputBytes, result->stdOut.size());
      EXPECT_EQ(c.stdErr, result->stdErr);
      EXPECT_EQ(0u, graph.runningCount());
      pid_t group = 0;
      // The recorded wrapper pid is the group that must be empty once the run has ended.
      std::ifstream(runDir + "/pid") >> group;
      ASSERT_GT(group, 0);
      std::vector<std::pair<pid_t, std::string>> left;
      EXPECT_TRUE(test::pollUntil([&] {
         left = test::liveGroupMembers(group);
         return left.empty();
      })) << left.size()
          << " left, the first " << left.front().second;
   }
}

// What became of each run of a runner, by name, in the order it came.
struct RunLog
{
   // The completion of the run named name.
   RRDCompletion completion(const std::string& name)
   {
      // Records "name ran <status>" when the run took place, "name busy: <description>" for a busy
      // refusal, and "name failed" for any other error.
      return [this, name](const core::Error& notRun, const ProcessResult& result) {
         ended.push_back(name + (!notRun ? " ran " + std::to_string(result.exitStatus)
                                 : isBusyError(notRun)
                                     ? " busy: " + notRun.getProperty("description")
                                     : " failed"));
         // The exception is thrown only after the entry is recorded, so the log still shows every
         // completion that ran.
         if (completionsThrow)
            throw std::runtime_error("the completion of " + name + " failed");
      };
   }
   // Its wait: whether it may wait (as the server lets it), and when its
   // turn comes.
   RRDRunWait wait(const std::string& name, bool mayWait = true)
   {
      // taken stores the run's end function; waits records that the run had to wait and returns
      // whether it may; starts records a waiting run reaching a slot.
      RRDRunWait hooks;
      hooks.taken = [this, name](std::function<void()> end) {
         ends[name] = std::move(end);
      };
      hooks.waits = [this, name, mayWait] {
         waited.push_back(name);
         return mayWait;
      };
      hooks.starts = [this, name] {
         started.push_back(name);
      };
      return hooks;
   }
   // waited and started are in call order; ended is in completion order.
   std::vector<std::string> waited;
   std::vector<std::string> started;
   std::vector<std::string> ended;
   // What ends each run for its requester.
   std::map<std::string, std::function<void()>> ends;
   // Each completion throws once it has recorded its run.
   bool completionsThrow = false;
};

// Beyond the slots runs wait their turn, within their bounds: a user's
// waiting runs, the longest wait, the stop, and whoever gives a run up.
TEST_F(RRDGraphRunTests, RunsBeyondTheSlotsWaitTheirTurn)
{
   // These are the defaults; the test below lowers both to 2 so the queue can be filled quickly.
   EXPECT_EQ(4u, RRDGraphLimits::kMaxConcurrentRuns);
   EXPECT_EQ(32u, RRDGraphLimits::kMaxWaitingPerUser);
   // Each run loops until the gate file exists, so runs keep their slots until the test opens the
   // gate.
   const std::string gate = dir_.file("gate");
   const std::string waiting = test::writeScript(
       dir_, "waiting-rrdtool", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done");
   RRDGraphLimits limits;
   limits.maxConcurrentRuns = 2;
   limits.maxWaitingPerUser = 2;
   RRDGraph graph(waiting, dir_.path(), ioContext_, limits);
   RunLog log;
   auto run = [&](const std::string& name, int uid, bool mayWait = true) {
      return graph.dump(knownExport(), uid, log.completion(name), log.wait(name, mayWait));
   };

   // a1 and a2 take both slots, while a3 and a4 fill user 1000's two waiting places.
   EXPECT_FALSE(run("a1", 1000));
   EXPECT_FALSE(run("a2", 1000));
   EXPECT_FALSE(run("a3", 1000));
   EXPECT_FALSE(run("a4", 1000));
   // A run beyond its user's waiting places is refused at once, without the waits hook being
   // called. As with b1, its completion is never called, so neither appears in ended.
   const core::Error beyondUser = run("a5", 1000);
   EXPECT_TRUE(isBusyError(beyondUser)) << beyondUser.summary();
   // b1's waits hook is called but returns false, so it is refused as busy rather than queued.
   const core::Error refusedPlace = run("b1", 1001, false);
   EXPECT_TRUE(isBusyError(refusedPlace)) << refusedPlace.summary();
   EXPECT_FALSE(run("b2", 1001));
   // The two running runs are a1 and a2; the three waiting are a3, a4 and b2.
   EXPECT_EQ(2u, graph.runningCount());
   EXPECT_EQ(3u, graph.waitingCount());
   EXPECT_EQ((std::vector<std::string>{"a3", "a4", "b1", "b2"}), log.waited);

   // Ended while it waits: it completes at once, and once only.
   log.ends["a4"]();
   // The second call must do nothing, since a run completes only once.
   log.ends["a4"]();
   EXPECT_EQ(std::vector<std::string>{"a4 busy: Ended while waiting for a free rrdtool slot"},
             log.ended);
   EXPECT_EQ(2u, graph.waitingCount());

   // The other user's run takes the first slot that frees.
   std::ofstream(gate).close();
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return log.ended.size() == 5; }));
   EXPECT_EQ((std::vector<std::string>{"b2", "a3"}), log.started);
   // a4's entry stays first; the rest depend on the order in which the children exit, so they are
   // sorted before comparing.
   std::sort(log.ended.begin() + 1, log.ended.end());
   EXPECT_EQ((std::vector<std::string>{"a4 busy: Ended while waiting for a free rrdtool slot",
                                       "a1 ran 0", "a2 ran 0", "a3 ran 0", "b2 ran 0"}),
             log.ended);
   EXPECT_EQ(0u, graph.runningCount());
   EXPECT_EQ(0u, graph.waitingCount());
}

TEST_F(RRDGraphRunTests, ARunWaitsItsLongestAtMostAndNotPastTheStop)
{
   const std::string hanging = test::writeScript(dir_, "hanging-rrdtool", "exec sleep 600");
   RRDGraphLimits limits;
   // One slot and a 50 ms limit on waiting, with a child that holds its slot for ten minutes.
   limits.maxConcurrentRuns = 1;
   limits.maxWait = std::chrono::milliseconds(50);
   RRDGraph graph(hanging, dir_.path(), ioContext_, limits);
   RunLog log;
   auto run = [&](const std::string& name) {
      return graph.dump(knownExport(), 1000, log.completion(name), log.wait(name));
   };

   ASSERT_FALSE(run("first"));
   ASSERT_FALSE(run("waits too long"));
   // The waiting run completes as busy once maxWait passes, while first keeps running.
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return !log.ended.empty(); }));
   EXPECT_EQ(
       std::vector<std::string>{"waits too long busy: Waited too long for a free rrdtool slot"},
       log.ended);

   ASSERT_FALSE(run("waits at the stop"));
   graph.stop();
   // stop() answers the waiting run at once, without the loop running.
   EXPECT_EQ("waits at the stop busy: " + std::string(RRDGraph::kStoppedMessage), log.ended.back());
   // After stop(), a new run is refused as busy, with no completion.
   const core::Error afterStop = run("after the stop");
   EXPECT_TRUE(isBusyError(afterStop)) << afterStop.summary();
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return log.ended.size() == 3; }));
   // stop() kills the running child with SIGKILL, and its completion arrives through the loop.
   EXPECT_EQ("first ran " + std::to_string(SIGKILL), log.ended.back());
   EXPECT_TRUE(log.started.empty()) << "nothing started in the slot the stop freed";
}

// What a requester's completion throws costs the other runs nothing: the
// stop answers every waiting run and still ends the running one.
TEST_F(RRDGraphRunTests, ACompletionThatThrowsCostsTheOtherRunsNothing)
{
   const std::string hanging = test::writeScript(dir_, "hanging-rrdtool", "exec sleep 600");
   RRDGraphLimits limits;
   limits.maxConcurrentRuns = 1;
   RRDGraph graph(hanging, dir_.path(), ioContext_, limits);
   RunLog log;
   // Each completion throws after logging, so stop() must carry on past each throw; an exception
   // escaping stop() would fail the test.
   log.completionsThrow = true;
   for (const char* name : {"running", "waiting 1", "waiting 2"})
      ASSERT_FALSE(graph.dump(knownExport(), 1000, log.completion(name), log.wait(name)));
   ASSERT_EQ(2u, graph.waitingCount());

   graph.stop();
   const std::string stopped = " busy: " + std::string(RRDGraph::kStoppedMessage);
   // Both waiting runs are answered within stop(), in the order they queued.
   EXPECT_EQ((std::vector<std::string>{"waiting 1" + stopped, "waiting 2" + stopped}), log.ended);
   EXPECT_EQ(0u, graph.waitingCount());
   ASSERT_TRUE(test::runLoopUntil(ioContext_, [&] { return log.ended.size() == 3; }));
   EXPECT_EQ("running ran " + std::to_string(SIGKILL), log.ended.back());
   EXPECT_EQ(0u, graph.runningCount());
}

TEST_F(RRDGraphRunTests, AMissingRrdtoolStartsNothing)
{
   // The first is an absolute path in an existing directory, and the second a bare name absent
   // from the search path.
   for (const std::string& path : {dir_.file("no-rrdtool"), std::string("no-such-rrdtool")})
   {
      RRDGraph graph(path, dir_.path(), ioContext_);
      bool completed = false;
      core::Error error =
          graph.dump(knownExport(), 0,
                     [&completed](const core::Error&, const ProcessResult&) { completed = true; });
      // The missing executable is reported as the dump's return value, with the path exactly as
      // given, and nothing is counted as running.
      ASSERT_TRUE(error) << path;
      EXPECT_TRUE(core::isPathNotFoundError(error));
      EXPECT_EQ(path, error.getProperty("path"));
      EXPECT_EQ(0u, graph.runningCount());

      ProcessResult result;
      EXPECT_TRUE(core::isPathNotFoundError(graph.render(RRDGraphOptions(), &result)));
      // Nothing was posted to the loop, so the completion can never be called.
      EXPECT_EQ(0u, ioContext_.poll()) << "nothing to serve";
      EXPECT_FALSE(completed);
   }
}

// The name is found on the search path as the writer finds it, and the child
// runs in the RRD directory with each argument as one word.
TEST_F(RRDGraphRunTests, ABareNameIsLookedUpOnTheSearchPath)
{
   const std::string bin = dir_.file("bin");
   const std::string rrdDir = dir_.path();
   // runInChild runs the body in a separate process, so setting PATH leaves the test process
   // alone. Each failure step returns its own code from 10 to 13, and 0 means success.
   const int status = test::runInChild([&] {
      if (::mkdir(bin.c_str(), 0755) != 0)
         return 10;
      // The fake prints its working directory, then each argument in brackets on a line of its
      // own.
      chart_test::writeFakeRrdtool(bin + "/fake-rrdtool",
                                   "pwd; for a in \"$@\"; do echo \"[$a]\"; done");
      core::system::setenv("PATH", bin + ":/usr/bin:/bin");
      boost::asio::io_context ioContext;
      RRDGraph graph("fake-rrdtool", rrdDir, ioContext);
      RRDDumpOptions options;
      options.start = "-5 min";
      options.xports = {{"a", "Two words"}};
      ProcessResult result;
      // The options have no data and no step, so the arguments are xport, the start, the default
      // --maxrows=400 and the single XPORT.
      if (graph.dump(options, &result) || result.exitStatus != 0)
         return 11;
      core::FilePath realDir;
      // The output is compared with the directory's real path, the form the fake's pwd is expected
      // to print.
      if (core::system::realPath(rrdDir, &realDir))
         return 12;
      // "[--start=-5 min]" and "[XPORT:a:Two words]" show that arguments containing spaces reach
      // the child unsplit.
      const std::string expected = realDir.absolutePath() +
                                   "\n[xport]\n[--start=-5 min]\n[--maxrows=400]\n"
                                   "[XPORT:a:Two words]\n";
      return result.stdOut == expected ? 0 : 13;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
