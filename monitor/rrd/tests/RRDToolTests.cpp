#include <monitor/rrd/RRDTool.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/LogThrottle.hpp>
#include <monitor/metrics/MetricStream.hpp>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using boost::posix_time::ptime;
using core::FilePath;
using metrics::Metric;
using metrics::MultiMetric;
using test::Failures;
using test::IsolatedOutcome;
using test::nextMinute;
using test::quickSettings;
using test::RecordingLogWriter;
using test::runLoopUntil;
using test::TempDir;

const char* const kRRDTool = "/usr/bin/rrdtool";

ptime at(std::time_t seconds)
{
   return boost::posix_time::from_time_t(seconds);
}

std::string text(std::time_t seconds)
{
   return std::to_string(seconds);
}

bool idle(const RRDTool& rrdTool)
{
   return rrdTool.session().pendingCommandCount() == 0 &&
          rrdTool.session().awaitingCommandCount() == 0;
}

bool runUntilIdle(boost::asio::io_context& ioContext, const RRDTool& rrdTool)
{
   return runLoopUntil(ioContext, [&] { return idle(rrdTool); });
}

// "<time>: <value> ..." rows of "rrdtool fetch" of the one-minute averages.
std::map<std::string, std::string> averages(const std::string& file, std::time_t from,
                                            std::time_t to)
{
   std::istringstream lines(test::rrdtoolOutput(
       {"fetch", file, "AVERAGE", "-r", "60", "-s", text(from), "-e", text(to)}));
   std::map<std::string, std::string> rows;
   std::string line;
   while (std::getline(lines, line))
   {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos)
         rows[line.substr(0, colon)] = line.substr(colon + 2);
   }
   return rows;
}

// The running backend in a forked child; body gets it after initialize,
// with the loop that serves it.
IsolatedOutcome
runBackend(const TempDir& dir, const std::string& rrdDir,
           const std::function<void(Failures&, boost::asio::io_context&, RRDTool&)>& body,
           const std::string& rrdtool = kRRDTool)
{
   return test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, rrdtool, FilePath(rrdDir));
      failures.check(!rrdTool.initialize(), "initialize");
      body(failures, ioContext, rrdTool);
   });
}

TEST(RRDToolTests, CreatesAndUpdatesFilesWithTheFixedLayout)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          rrdTool.submit(MultiMetric("system.load",
                                     {{"1min", 0.52}, {"5min", 0.48}, {"15min", 0.43}}, "gauge", "",
                                     at(t)));
          rrdTool.submit(Metric("tamsels.count", "sessions", 41.6, "Counter", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          rrdTool.submit(MultiMetric("system.load", {{"1min", 0.5}, {"5min", 0.4}, {"15min", 0.3}},
                                     "gauge", "", at(t + 60)));
          // Not later than the last update: refused by rrdtool, and not logged.
          rrdTool.submit(MultiMetric("system.load", {{"1min", 9}, {"5min", 9}, {"15min", 9}},
                                     "gauge", "", at(t + 60)));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();

   const std::string load = dir.file("system.load.rrd");
   const std::map<std::string, std::string> expected = {
       {"step", "60"},
       {"last_update", text(t + 60)},
       {"ds[1min].index", "0"},
       {"ds[15min].index", "2"},
       {"ds[5min].type", "\"GAUGE\""},
       {"ds[5min].minimal_heartbeat", "300"},
       {"ds[5min].min", "NaN"},
       {"ds[5min].max", "NaN"},
       {"rra[0].cf", "\"AVERAGE\""},
       {"rra[0].pdp_per_row", "1"},
       {"rra[0].rows", "43200"},
       {"rra[0].xff", "5.0000000000e-01"},
       {"rra[2].cf", "\"MIN\""},
       {"rra[2].pdp_per_row", "5"},
       {"rra[2].rows", "25920"},
       {"rra[6].cf", "\"MAX\""},
       {"rra[6].pdp_per_row", "60"},
       {"rra[6].rows", "8760"},
       {"rra[9].cf", "\"MAX\""},
       {"rra[9].pdp_per_row", "1440"},
       {"rra[9].rows", "1825"},
       {"rra[10].cf", ""},
   };
   for (const auto& entry : expected)
      EXPECT_EQ(entry.second, test::rrdInfo(load, entry.first)) << entry.first;

   const std::map<std::string, std::string> rows = averages(load, t - 60, t + 60);
   EXPECT_EQ("5.2000000000e-01 4.8000000000e-01 4.3000000000e-01", rows.at(text(t)));
   EXPECT_EQ("5.0000000000e-01 4.0000000000e-01 3.0000000000e-01", rows.at(text(t + 60)));

   const std::string count = dir.file("tamsels.count.sessions.rrd");
   EXPECT_EQ("\"COUNTER\"", test::rrdInfo(count, "ds[sessions].type"));
   EXPECT_EQ("1.0000000000e+15", test::rrdInfo(count, "ds[sessions].max"));
   EXPECT_EQ("\"42\"", test::rrdInfo(count, "ds[sessions].last_ds"));
}

TEST(RRDToolTests, CreatesOnlyMissingOrEmptyFiles)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   test::writeFile(dir.file("junk.rrd"), "not an rrd");
   test::writeFile(dir.file("empty.rrd"), "");
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          rrdTool.submit(MultiMetric("junk", {{"a", 1}}, "gauge", "", at(t)));
          rrdTool.submit(MultiMetric("empty", {{"a", 1}}, "gauge", "", at(t)));
          rrdTool.submit(MultiMetric("two", {{"a", 1}, {"b", 2}}, "gauge", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          // The file keeps the data sources it was made with.
          rrdTool.submit(
              MultiMetric("two", {{"a", 1}, {"b", 2}, {"c", 3}}, "gauge", "", at(t + 60)));
          failures.check(rrdTool.session().pendingCommandCount() == 1, "an update alone");
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();

   EXPECT_EQ("not an rrd", test::readFile(dir.file("junk.rrd")));
   EXPECT_EQ("60", test::rrdInfo(dir.file("empty.rrd"), "step"));
   EXPECT_EQ(text(t), test::rrdInfo(dir.file("empty.rrd"), "last_update"));
   EXPECT_EQ("1", test::rrdInfo(dir.file("two.rrd"), "ds[b].index"));
   EXPECT_EQ("", test::rrdInfo(dir.file("two.rrd"), "ds[c].index"));
   EXPECT_EQ(text(t), test::rrdInfo(dir.file("two.rrd"), "last_update"));

   ASSERT_EQ(2u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "Error executing RRD command: [update "
                                                       "junk.rrd " +
                                                           text(t) + ":1.000000] ("));
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "Error executing RRD command: [update two.rrd " +
                                           text(t + 60) + ":1.000000:2.000000:3.000000] ("));
}

TEST(RRDToolTests, KeepsEveryUpdateOfAFileCreatedOnce)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          // As from one posted body: all before the loop runs.
          rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
          rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
          rrdTool.submit(MultiMetric("grp", {{"x", 5}}, "gauge", "", at(t)));
          rrdTool.submit(MultiMetric("grp", {{"x", 6}}, "gauge", "", at(t + 60)));
          // One create per file, and the second update of each joins the first.
          failures.check(rrdTool.session().pendingCommandCount() == 4, "one create per file");
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          // Answered: the file exists, and the next metric is an update alone.
          rrdTool.submit(Metric("app", "hits", 3, "gauge", "", at(t + 120)));
          failures.check(rrdTool.session().pendingCommandCount() == 1, "update alone");
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();

   std::map<std::string, std::string> rows = averages(dir.file("app.hits.rrd"), t - 60, t + 120);
   EXPECT_EQ("1.0000000000e+00", rows[text(t)]);
   EXPECT_EQ("2.0000000000e+00", rows[text(t + 60)]);
   EXPECT_EQ("3.0000000000e+00", rows[text(t + 120)]);
   rows = averages(dir.file("grp.rrd"), t - 60, t + 60);
   EXPECT_EQ("5.0000000000e+00", rows[text(t)]);
   EXPECT_EQ("6.0000000000e+00", rows[text(t + 60)]);
}

// On a busy machine rrdtool gets to a "create" well after it was asked for,
// and the values queued behind it are as old by then: a file that began at
// that moment would refuse them all as past, without a word.
TEST(RRDToolTests, KeepsTheFirstValuesOfAFileWhoseCreateRunsLate)
{
   TempDir dir;
   const std::time_t t = std::time(nullptr) - 7;
   IsolatedOutcome outcome =
       runBackend(dir, dir.path(),
                  [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
                     rrdTool.submit(Metric("late", "first", 5, "gauge", "", at(t)));
                     // Nothing is written to rrdtool before the loop runs.
                     ::sleep(4);
                     failures.check(runUntilIdle(ioContext, rrdTool), "idle");
                  });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   EXPECT_EQ(text(t), test::rrdInfo(dir.file("late.first.rrd"), "last_update"));
   EXPECT_EQ("\"5.000000\"", test::rrdInfo(dir.file("late.first.rrd"), "ds[first].last_ds"));
}

// Charts read the files while metrics arrive: each reader holds the file's
// lock while it reads, and an update that comes meanwhile must still land,
// in its place.
TEST(RRDToolTests, KeepsEveryUpdateWhileAReaderLocksTheFile)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int updates = 400;
   IsolatedOutcome outcome =
       runBackend(dir, dir.path(),
                  [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
                     rrdTool.submit(Metric("app", "hits", 0, "gauge", "", at(t)));
                     failures.check(runUntilIdle(ioContext, rrdTool), "created");
                     test::RRDToolReaderLoop reader(dir.path(),
                                                    "xport --start=" + text(t - 60) +
                                                        " --end=" + text(t + 60 * updates) +
                                                        " DEF:a=app.hits.rrd:hits:AVERAGE XPORT:a");
                     failures.check(reader.running(), "reader started");
                     // One at a time, as the minutes pass, so that none joins another.
                     for (int i = 1; i < updates; ++i)
                     {
                        rrdTool.submit(Metric("app", "hits", i, "gauge", "", at(t + 60 * i)));
                        failures.check(runUntilIdle(ioContext, rrdTool), "written");
                     }
                  });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty())
       << outcome.errors.size() << " errors, the first: " << outcome.errors.front();

   const std::map<std::string, std::string> rows =
       averages(dir.file("app.hits.rrd"), t, t + 60 * (updates - 1));
   int misplaced = 0;
   for (int i = 1; i < updates; ++i)
   {
      auto row = rows.find(text(t + 60 * i));
      if (row == rows.end() || std::stod(row->second) != i)
         ++misplaced;
   }
   EXPECT_EQ(0, misplaced);
}

// A file that stays locked: the update is tried a bounded number of times,
// given up and logged once; the file's later updates then go on.
TEST(RRDToolTests, GivesUpOnAFileThatStaysLockedAndLogsItOnce)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()), quickSettings());
          failures.check(!rrdTool.initialize(), "initialize");
          rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "created");
          {
             test::FileLock lock(dir.file("app.hits.rrd"), test::FileLock::Shared);
             failures.check(lock.held(), "locked");
             rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
             failures.check(runUntilIdle(ioContext, rrdTool), "given up");
          }
          rrdTool.submit(Metric("app", "hits", 3, "gauge", "", at(t + 120)));
          failures.check(runUntilIdle(ioContext, rrdTool), "written after");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(
                     outcome.errors, "Error executing RRD command: [update app.hits.rrd " +
                                         text(t + 60) +
                                         ":2.000000] (could not lock RRD; given up after " +
                                         std::to_string(RRDToolSession::kMaxLockTries) + " tries)"))
       << outcome.errors.front();
   EXPECT_EQ(text(t + 120), test::rrdInfo(dir.file("app.hits.rrd"), "last_update"));
}

// A counter is posted faster than rrdtool takes it, so that its values wait
// and leave as one line; one of them is negative, which rrdtool refuses
// together with every value behind it on that line. Only that value may be
// missing afterwards, and only it is logged. The same with an rrdtool
// without --skip-past-updates (older than 1.5), which refuses every joined
// line as a whole: there the values go one per line.
TEST(RRDToolTests, ARefusedValueCostsOnlyItselfAndNotTheValuesJoinedToIt)
{
   const int values = static_cast<int>(kMaxValuesPerUpdate) + 1;
   const int refused = 5;
   // Counted up by 60 * (2i - 1) to i: each minute's rate is 2i - 1 per second.
   auto counted = [](int i) {
      return 60.0 * i * i;
   };
   for (const bool withOption : {true, false})
   {
      SCOPED_TRACE(withOption ? "rrdtool" : "rrdtool without --skip-past-updates");
      TempDir dir;
      const std::string rrdDir = dir.file("rrd");
      ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
      // The real rrdtool, given an option it does not know in its place.
      const std::string rrdtool =
          withOption ? kRRDTool
                     : test::writeScript(dir, "rrdtool-1.4",
                                         "sed -u 's/--skip-past-updates/--no-such-option/' | "
                                         "/usr/bin/rrdtool -\n");
      const std::time_t t = nextMinute();
      IsolatedOutcome outcome = runBackend(
          dir, rrdDir,
          [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
             rrdTool.submit(Metric("c", "n", 0, "counter", "", at(t)));
             failures.check(runUntilIdle(ioContext, rrdTool), "created");

             // The first leaves and stays unanswered; the rest join behind it.
             failures.check(test::signalRRDTool(SIGSTOP), "rrdtool stopped");
             for (int i = 1; i <= values; ++i)
             {
                rrdTool.submit(Metric("c", "n", i == refused ? -5 : counted(i), "counter", "",
                                      at(t + 60 * i)));
                ioContext.poll();
             }
             failures.check(rrdTool.session().awaitingCommandCount() == 1 &&
                                rrdTool.session().pendingCommandCount() == 1,
                            "one written, the rest joined");
             failures.check(test::signalRRDTool(SIGCONT), "rrdtool continued");
             failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          },
          rrdtool);
      ASSERT_EQ(0, outcome.status);
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
      ASSERT_EQ(1u, outcome.errors.size());
      EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                          "Error executing RRD command: [update c.n.rrd " +
                                              text(t + 60 * refused) + ":-5] ("))
          << outcome.errors[0];

      const std::string file = rrdDir + "/c.n.rrd";
      EXPECT_EQ(text(t + 60 * values), test::rrdInfo(file, "last_update"));
      const std::map<std::string, std::string> rows = averages(file, t, t + 60 * (values - 1));
      for (int i = 1; i < values; ++i)
      {
         // Without the refused value its minute and the next share their rate.
         const double rate = i == refused || i == refused + 1 ? 2.0 * refused : 2.0 * i - 1;
         auto row = rows.find(text(t + 60 * i));
         ASSERT_NE(rows.end(), row) << i;
         EXPECT_EQ(rate, std::stod(row->second)) << i << ": " << row->second;
      }
   }
}

// A backend after the RRD one, as Graphite is: it must get every metric.
class RecordingBackend : public metrics::Backend
{
public:
   void submit(const Metric& metric) override { metrics.push_back(metric); }
   void submit(const MultiMetric& multiMetric) override { groups.push_back(multiMetric); }
   std::vector<Metric> metrics;
   std::vector<MultiMetric> groups;
};

TEST(RRDToolTests, SkipsRefusedMetricsAndLogsEachOnceAMinute)
{
   TempDir dir;
   const ptime time = at(nextMinute());
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          // Not started: what is accepted stays queued.
          boost::asio::io_context ioContext;
          RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()));
          RecordingBackend after;
          metrics::MetricStream stream({&rrdTool, &after});

          std::vector<metrics::MetricData> tooMany;
          for (std::size_t i = 0; i <= kMaxDataSources; ++i)
             tooMany.push_back({"v" + std::to_string(i), 1});
          const Metric refused[] = {
              Metric("a/b", "n", 1, "", "", time),
              Metric("a b", "n", 1, "", "", time),
              Metric("x\nupdate y", "n", 1, "", "", time),
              Metric("s", "-n", 1, "", "", time),
              Metric("s", "a:b", 1, "", "", time),
              Metric("'s'", "n", 1, "", "", time),
              Metric("s", "name_of_twenty_chars", 1, "", "", time),
              // Would reach rrdtool as "-10000000000:1.000000", an option.
              Metric("old", "n", 1, "", "", at(-10000000000)),
              Metric("old", "n", 1, "", "", at(-1)),
          };
          for (int round = 0; round < 3; ++round)
          {
             for (const Metric& metric : refused)
                stream.insert(metric);
             stream.insertMulti(MultiMetric("big", tooMany, "", "", time));
          }
          stream.insertMulti(MultiMetric("s", {{"ok", 1}, {"not-ok", 2}}, "", "", time));
          stream.insertMulti(MultiMetric("s", {{"not-ok", 2}}, "", "", time));
          failures.check(rrdTool.session().pendingCommandCount() == 0, "nothing queued");
          failures.check(after.metrics.size() == 27 && after.metrics[2].scope == "x\nupdate y",
                         "the next backend gets them unchanged");
          failures.check(after.groups.size() == 5, "and the groups");

          // The most data sources a file may have, and the first second.
          tooMany.pop_back();
          stream.insertMulti(MultiMetric("wide", tooMany, "", "", time));
          stream.insert(Metric("a-b.\xc3\xa4", "n_1", 1, "", "", at(0)));
          failures.check(rrdTool.session().pendingCommandCount() == 4,
                         "accepted: create and update each");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(10u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'x\\x0aupdate y'"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'not-ok'"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'name_of_twenty_chars'"));
   // Once per file, whatever the time.
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "(-10000000000 seconds since 1970) is "
                                                       "before 1970"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "its 65 values are more than the 64 data "
                                                       "sources a file may have"));
}

// A peer that makes up a refused name for every metric: the refusals share
// one bound in all with every other refusal a peer causes, however many names
// come, and a name that comes again within the minute is not logged again.
TEST(RRDToolTests, RefusedNamesMakeNoMoreEntriesThanTheBoundInAll)
{
   TempDir dir;
   const ptime time = at(nextMinute());
   const std::size_t names = 2000;
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures&, const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()));
      for (int round = 0; round < 2; ++round)
      {
         for (std::size_t i = 0; i < names; ++i)
            rrdTool.submit(Metric("bad", "name:" + std::to_string(i), 1, "", "", time));
      }
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(core::kMaxPeerRefusalEntries, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'name:0'"));
   EXPECT_EQ(0u, test::countContaining(outcome.errors, "more like it"));
}

// The updates of a file removed under them, joined and sent again one by one
// as rrdtool refuses them: one entry for the file, not one for each.
TEST(RRDToolTests, RefusedUpdatesOfAFileGoneAreLoggedOncePerFile)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int updates = static_cast<int>(kMaxValuesPerUpdate);
   IsolatedOutcome outcome =
       runBackend(dir, dir.path(),
                  [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
                     rrdTool.submit(Metric("app", "hits", 0, "gauge", "", at(t)));
                     failures.check(runUntilIdle(ioContext, rrdTool), "created");
                     // The first leaves and stays unanswered; the rest join behind it.
                     failures.check(test::signalRRDTool(SIGSTOP), "rrdtool stopped");
                     for (int i = 1; i <= updates + 1; ++i)
                     {
                        rrdTool.submit(Metric("app", "hits", i, "gauge", "", at(t + 60 * i)));
                        ioContext.poll();
                     }
                     failures.check(::unlink(dir.file("app.hits.rrd").c_str()) == 0, "removed");
                     failures.check(test::signalRRDTool(SIGCONT), "rrdtool continued");
                     failures.check(runUntilIdle(ioContext, rrdTool), "idle");
                  });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "Error executing RRD command: [update app.hits.rrd " +
                                           text(t + 60) + ":1.000000] ("))
       << outcome.errors.front();
}

// Names that cannot make a file, posted again and again: each is refused
// before its path is built or looked at, and logged once a minute; rrdtool is never
// asked to make a file of them.
TEST(RRDToolTests, LogsEachRefusedNameOnceAMinuteHoweverOftenItComes)
{
   TempDir dir;
   const std::string rrdDir = dir.file("rrd");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   const ptime time = at(nextMinute());
   const std::string longScope(300, 's');
   IsolatedOutcome outcome = runBackend(
       dir, rrdDir, [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          for (int post = 0; post < 200; ++post)
          {
             rrdTool.submit(Metric("/abs", "n", 1, "gauge", "", time));
             rrdTool.submit(Metric(longScope, "n", 1, "gauge", "", time));
             rrdTool.submit(MultiMetric("empty", {}, "gauge", "", time));
             rrdTool.submit(MultiMetric("twice", {{"a", 1}, {"a", 2}}, "gauge", "", time));
          }
          rrdTool.submit(Metric("ok", "n", 1, "gauge", "", time));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(4u, outcome.errors.size());
   for (const char* refusal :
        {"Metric of scope '/abs' not written to RRD: the name '/abs' holds \"/\"",
         "its file name would be 306 bytes long, more than the 255 a file system takes",
         "Metric of scope 'empty' not written to RRD: it has no items",
         "Metric of scope 'twice' not written to RRD: it has two items named 'a'"})
      EXPECT_EQ(1u, test::countContaining(outcome.errors, refusal)) << refusal;
   EXPECT_EQ(1u, test::entryCount(rrdDir));
}

TEST(RRDToolTests, WritesNothingWhileTheDirectoryCannotBeEntered)
{
   TempDir dir;
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0755));
   const std::string rrdDir = dir.file("rrd");
   const std::time_t t = nextMinute();

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      boost::asio::io_context ioContext;
      {
         // Not tried again before its pause, even once the directory is there.
         RRDToolSession::Settings settings = quickSettings();
         settings.directoryRetryInterval = std::chrono::hours(1);
         RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), settings);
         failures.check(!rrdTool.initialize(), "initialize");
         failures.check(
             runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
             "cd failed");
         failures.check(::mkdir(rrdDir.c_str(), 0755) == 0, "mkdir");
         for (int i = 0; i < 200; ++i)
            ioContext.run_one_for(std::chrono::milliseconds(1));
         failures.check(rrdTool.session().directoryFailed(), "no retry yet");
         failures.check(::rmdir(rrdDir.c_str()) == 0, "rmdir");
      }

      RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
                     "cd failed");
      failures.check(idle(rrdTool), "queued commands dropped");
      rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
      failures.check(idle(rrdTool), "new metrics dropped");

      failures.check(::mkdir(rrdDir.c_str(), 0755) == 0, "mkdir");
      failures.check(
          runLoopUntil(ioContext,
                       [&] { return !rrdTool.session().directoryFailed() && idle(rrdTool); }),
          "entered on the retry");
      rrdTool.submit(Metric("app", "hits", 3, "gauge", "", at(t + 120)));
      failures.check(runUntilIdle(ioContext, rrdTool), "idle");
      failures.check(test::countContaining(log.messages(core::system::LogLevelWarning),
                                           "entered the RRD directory again") == 1,
                     "recovery logged");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(0u, test::entryCount(workingDir));
   EXPECT_EQ(2u, test::countContaining(outcome.errors, "cannot enter the RRD directory"));
   EXPECT_EQ(2u, outcome.errors.size());
   EXPECT_EQ(text(t + 120), test::rrdInfo(rrdDir + "/app.hits.rrd", "last_update"));
}

TEST(RRDToolTests, NeverRecreatesFilesOfADirectoryItMayNotEnter)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0777));
   ASSERT_EQ(0, ::chmod(workingDir.c_str(), 0777));
   const std::string rrdDir = dir.file("rrd");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0700));
   const std::string existing = rrdDir + "/app.hits.rrd";
   test::rrdtoolOutput(
       {"create", existing, "--step", "60", "DS:hits:GAUGE:300:U:U", "RRA:AVERAGE:0.5:1:10"});
   const std::string before = test::readFile(existing);
   ASSERT_FALSE(before.empty());

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      failures.check(test::dropToUnprivilegedUser(), "drop to unprivileged user");
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      // The file cannot be seen from here, so it reads as missing.
      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
                     "cd failed");
      rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
      for (int i = 0; i < 50; ++i)
         ioContext.run_one_for(std::chrono::milliseconds(1));
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(0u, test::entryCount(workingDir));
   EXPECT_EQ(before, test::readFile(existing));
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_TRUE(boost::algorithm::contains(outcome.errors[0], "Permission denied"))
       << outcome.errors[0];
}

TEST(RRDToolTests, RestartsAKilledRRDToolAndGoesOn)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      auto restarts = [&] {
         return test::countContaining(log.messages(core::system::LogLevelWarning),
                                      "Restarting rrdtool");
      };
      auto killRRDTool = [&] {
         failures.check(test::signalRRDTool(SIGKILL), "rrdtool found and killed");
         failures.check(runLoopUntil(ioContext, [&] { return !rrdTool.session().childRunning(); }),
                        "exit noticed");
      };

      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runUntilIdle(ioContext, rrdTool), "idle");

      // Metrics that come while no child runs wait for the next one, which
      // is sent into the directory before them.
      for (int round = 1; round <= 2; ++round)
      {
         killRRDTool();
         rrdTool.submit(Metric("app", "hits", round + 1, "gauge", "", at(t + 60 * round)));
         failures.check(!rrdTool.session().childRunning(), "not restarted at once");
         failures.check(runUntilIdle(ioContext, rrdTool), "idle after the restart");
         failures.check(restarts() == static_cast<std::size_t>(round), "restarted");
      }
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(2u, test::countContaining(outcome.warnings, "rrdtool exited with status: 137"));
   // Each new child was sent into the directory before its updates.
   EXPECT_EQ(text(t + 120), test::rrdInfo(dir.file("app.hits.rrd"), "last_update"));
   std::map<std::string, std::string> rows = averages(dir.file("app.hits.rrd"), t - 60, t + 120);
   EXPECT_EQ("2.0000000000e+00", rows[text(t + 60)]);
}

// Metrics of many files posted in rounds, some written, some in flight and
// some still queued when the stop comes.
void submitRounds(boost::asio::io_context& ioContext, RRDTool& rrdTool, std::time_t t, int files,
                  int firstRound, int lastRound)
{
   for (int round = firstRound; round <= lastRound; ++round)
   {
      for (int i = 0; i < files; ++i)
      {
         rrdTool.submit(Metric("d", "n" + std::to_string(i), 1000 * round + i, "gauge", "",
                               at(t + 60 * round)));
      }
      ioContext.poll();
   }
}

// Every round of every file is in its file: the last one by its last
// update, the others by their minutes. All read through one rrdtool.
void expectEveryRound(const TempDir& dir, std::time_t t, int files, int firstRound, int lastRound)
{
   std::vector<std::string> reads;
   for (int i = 0; i < files; ++i)
   {
      const std::string file = dir.file("d.n" + std::to_string(i) + ".rrd");
      reads.push_back("lastupdate " + file);
      reads.push_back("fetch " + file + " AVERAGE -r 60 -s " + text(t + 60 * (firstRound - 1)) +
                      " -e " + text(t + 60 * (lastRound - 1)));
   }
   const std::vector<std::vector<std::string>> replies = test::rrdtoolReplies(reads);
   ASSERT_EQ(reads.size(), replies.size());
   for (int i = 0; i < files; ++i)
   {
      const std::vector<std::string>& last = replies[2 * i];
      const std::string lastRow =
          text(t + 60 * lastRound) + ": " + std::to_string(1000 * lastRound + i) + ".000000";
      EXPECT_NE(last.end(), std::find(last.begin(), last.end(), lastRow)) << reads[2 * i];
      std::map<std::string, std::string> rows;
      for (const std::string& line : replies[2 * i + 1])
      {
         const std::size_t colon = line.find(": ");
         if (colon != std::string::npos)
            rows[line.substr(0, colon)] = line.substr(colon + 2);
      }
      for (int round = firstRound; round < lastRound; ++round)
      {
         auto row = rows.find(text(t + 60 * round));
         ASSERT_NE(rows.end(), row) << reads[2 * i + 1] << " round " << round;
         EXPECT_EQ(1000 * round + i, std::stod(row->second)) << reads[2 * i + 1];
      }
   }
}

// A reader holds one file's lock meanwhile: its update waits out the lock,
// and the stop waits for it.
TEST(RRDToolTests, DrainWritesEverythingQueuedThenEndsRRDTool)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 100;
   const int rounds = 4;
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          submitRounds(ioContext, rrdTool, t, files, 0, 0);
          failures.check(runUntilIdle(ioContext, rrdTool), "created");
          test::FileLock lock(dir.file("d.n7.rrd"), test::FileLock::Shared);
          failures.check(lock.held(), "locked");

          submitRounds(ioContext, rrdTool, t, files, 1, rounds - 1);
          int done = 0;
          rrdTool.drain([&] { ++done; });
          failures.check(
              runLoopUntil(ioContext, [&] { return rrdTool.session().lockedCommandCount() == 1; }),
              "an update waits out the lock");
          test::runLoopTurns(ioContext, 10);
          failures.check(done == 0 && rrdTool.session().childRunning(), "the stop waits for it");
          lock.release();

          failures.check(runLoopUntil(ioContext, [&] { return done > 0; }), "drained");
          failures.check(done == 1 && idle(rrdTool), "done once, nothing left");
          failures.check(!rrdTool.session().childRunning() && test::rrdtoolProcesses().empty(),
                         "rrdtool ended");
          // Nothing starts it again.
          test::runLoopTurns(ioContext, 20);
          failures.check(test::rrdtoolProcesses().empty() && done == 1, "still ended");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
   expectEveryRound(dir, t, files, 0, rounds - 1);
}

// The stop begins while rrdtool is stopped: round 0 of each file is in its
// file, round 1 is written and unanswered, rounds 2 and 3 wait, joined.
// Then body, with the loop and whether drain is done.
IsolatedOutcome runDrainOfAStoppedRRDTool(
    const TempDir& dir, std::time_t t, int files,
    const std::function<void(Failures&, boost::asio::io_context&, RRDTool&, const bool&)>& body)
{
   return test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      submitRounds(ioContext, rrdTool, t, files, 0, 0);
      failures.check(runUntilIdle(ioContext, rrdTool), "created");

      failures.check(test::signalRRDTool(SIGSTOP), "rrdtool stopped");
      submitRounds(ioContext, rrdTool, t, files, 1, 3);
      failures.check(rrdTool.session().awaitingCommandCount() == static_cast<std::size_t>(files) &&
                         rrdTool.session().pendingCommandCount() == static_cast<std::size_t>(files),
                     "round 1 in flight");
      bool done = false;
      rrdTool.drain([&] { done = true; });
      body(failures, ioContext, rrdTool, done);
   });
}

// rrdtool dies during the stop with updates unanswered: they are lost and
// counted in values; a new rrdtool takes the rest, then the stop completes.
TEST(RRDToolTests, DrainGoesOnWithANewRRDToolWhenOneDies)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 50;
   IsolatedOutcome outcome = runDrainOfAStoppedRRDTool(
       dir, t, files,
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool&, const bool& done) {
          failures.check(test::signalRRDTool(SIGKILL), "rrdtool killed");
          failures.check(runLoopUntil(ioContext, [&] { return done; }), "drained");
          failures.check(test::rrdtoolProcesses().empty(), "rrdtool ended");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // Beside the loss, only the shell's word on its killed child.
   EXPECT_EQ(outcome.errors.size(), 1 + test::countContaining(outcome.errors, "Killed"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "rrdtool exited before answering 50 values (50 commands), "
                                       "which are lost; the first: [update d.n0.rrd " +
                                           text(t + 60) + ":1000.000000]"))
       << outcome.errors[0];
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "Restarting rrdtool"));
   expectEveryRound(dir, t, files, 2, 3);
}

TEST(RRDToolTests, AbandonLogsWhatIsStillHeldInValuesAndLetsRRDToolGo)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 30;
   IsolatedOutcome outcome = runDrainOfAStoppedRRDTool(
       dir, t, files,
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool,
           const bool& done) {
          test::runLoopTurns(ioContext, 10);
          failures.check(!done, "rrdtool cannot take anything");
          rrdTool.stop();
          failures.check(test::signalRRDTool(SIGCONT), "rrdtool continued");
          failures.check(runLoopUntil(ioContext, [] { return test::rrdtoolProcesses().empty(); }),
                         "rrdtool ended with its input");
          test::runLoopTurns(ioContext, 10);
          failures.check(!done, "never done");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "The stop's deadline came before rrdtool had answered 90 "
                                       "values (60 commands), which may be lost"))
       << outcome.errors[0];
   EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
