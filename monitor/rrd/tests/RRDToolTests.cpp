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

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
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
using test::at;
using test::averages;
using test::Failures;
using test::idle;
using test::IsolatedOutcome;
using test::kRRDTool;
using test::nextMinute;
using test::quickSettings;
using test::RecordingLogWriter;
using test::runBackend;
using test::runLoopUntil;
using test::runUntilIdle;
using test::TempDir;
using test::text;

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
   // Never removed with what it holds: the new file cannot take its place.
   ASSERT_EQ(0, ::mkdir(dir.file("dir.rrd").c_str(), 0700));
   test::writeFile(dir.file("dir.rrd/kept"), "kept");
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          rrdTool.submit(MultiMetric("junk", {{"a", 1}}, "gauge", "", at(t)));
          rrdTool.submit(MultiMetric("empty", {{"a", 1}}, "gauge", "", at(t)));
          rrdTool.submit(MultiMetric("dir", {{"a", 1}}, "gauge", "", at(t)));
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
   EXPECT_EQ("kept", test::readFile(dir.file("dir.rrd/kept")));

   ASSERT_EQ(3u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "but made no RRD file dir.rrd (it cannot be "
                                                       "moved into place (Is a directory)"));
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

// A file that stays locked, far longer than a chart's reader holds it: its
// updates wait, tried again and again for as long as the lock lasts, and a
// lock held long is logged as a failure naming the file; once the lock is
// gone every value lands, in order, and nothing is given up.
TEST(RRDToolTests, WaitsOutAFileLockedLongThenWritesEveryValue)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   // Every line rrdtool reads, to count the tries.
   const std::string lines = dir.file("lines");
   const std::string rrdtool =
       test::writeScript(dir, "rrdtool-tee", "tee -a '" + lines + "' | /usr/bin/rrdtool -\n");
   auto tries = [&lines, t] {
      std::vector<std::string> written;
      const std::string all = test::readFile(lines);
      boost::algorithm::split(written, all, boost::algorithm::is_any_of("\n"));
      return test::countContaining(written, " " + text(t + 60) + ":1.000000 ");
   };
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      RRDToolSession::Settings settings = quickSettings();
      settings.lockReportAfter = std::chrono::milliseconds(50);
      RRDTool rrdTool(ioContext, rrdtool, FilePath(dir.path()), settings);
      failures.check(!rrdTool.initialize(), "initialize");
      rrdTool.submit(Metric("app", "hits", 0, "gauge", "", at(t)));
      failures.check(runUntilIdle(ioContext, rrdTool), "created");
      {
         test::FileLock lock(dir.file("app.hits.rrd"), test::FileLock::Shared);
         failures.check(lock.held(), "locked");
         for (int i = 1; i <= 3; ++i)
            rrdTool.submit(Metric("app", "hits", i, "gauge", "", at(t + 60 * i)));
         // Tried three times as often as the ten tries that once gave up
         // (the three values joined, as they came at once).
         failures.check(runLoopUntil(ioContext,
                                     [&] {
                                        return tries() >= 30 &&
                                               test::countContaining(
                                                   log.messages(core::system::LogLevelError),
                                                   "has been locked") == 1;
                                     }),
                        "tried again and again, and the lock logged");
         // Waiting out the lock, or on its next try.
         failures.check(
             rrdTool.session().lockedCommandCount() + rrdTool.session().awaitingCommandCount() == 1,
             "still waiting");
         failures.check(test::rrdInfo(dir.file("app.hits.rrd"), "last_update") == text(t),
                        "nothing written meanwhile");
      }
      failures.check(runUntilIdle(ioContext, rrdTool), "written after");
      failures.check(rrdTool.givenUp().count == 0 &&
                         std::string(rrdTool.givenUp().what) == "RRD value",
                     "nothing given up");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size()) << outcome.errors.front();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "RRD file app.hits.rrd has been locked by "
                                                       "another process for "))
       << outcome.errors.front();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "3 values wait for it"))
       << outcome.errors.front();
   const std::map<std::string, std::string> rows =
       averages(dir.file("app.hits.rrd"), t - 60, t + 120);
   for (int i = 1; i <= 2; ++i)
      EXPECT_EQ(std::to_string(i) + ".0000000000e+00", rows.at(text(t + 60 * i))) << i;
   EXPECT_EQ(text(t + 180), test::rrdInfo(dir.file("app.hits.rrd"), "last_update"));
}

// On a full file system rrdtool answers a "create" OK without making its
// file (a stand-in sends the "create"s of one scope elsewhere, so that they
// are answered OK and make no file here): it is noticed at once, logged with
// the file and why, and the values that waited for the file are given up and
// counted, while other files go on; a later metric asks for the file again.
TEST(RRDToolTests, ACreateThatMakesNoFileIsLoggedAndItsValuesGivenUp)
{
   TempDir dir;
   const std::string rrdDir = dir.file("rrd");
   const std::string elsewhere = dir.file("elsewhere");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
   const std::string rrdtool = test::writeScript(dir, "rrdtool-full",
                                                 "sed -u 's|^create \\.new/full\\.|create " +
                                                     elsewhere + "/full.|' | /usr/bin/rrdtool -\n");
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome = runBackend(
       dir, rrdDir,
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          rrdTool.submit(Metric("full", "a", 1, "gauge", "", at(t)));
          rrdTool.submit(Metric("full", "a", 2, "gauge", "", at(t + 60)));
          rrdTool.submit(MultiMetric("ok", {{"b", 3}}, "gauge", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          failures.check(rrdTool.givenUp().count == 2, "both values of full.a given up");
          rrdTool.submit(Metric("full", "a", 3, "gauge", "", at(t + 120)));
          failures.check(rrdTool.session().pendingCommandCount() == 2, "asked for again");
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          failures.check(rrdTool.givenUp().count == 3, "given up again");
       },
       rrdtool);
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(2u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "] but made no RRD file full.a.rrd (No such "
                                                       "file or directory; its file system has "))
       << outcome.errors[0];
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "2 values queued for it given up"));
   // The second within the interval, counted at the stop.
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "RRD files that rrdtool answered OK to make and did not "
                                       "make since the last entry: 1, with 1 value queued for "
                                       "them given up"));
   EXPECT_EQ(text(t), test::rrdInfo(rrdDir + "/ok.rrd", "last_update"));
}

// A new file begins before the values queued for it, whatever their age:
// the fixed time of the README's first example, one 30 seconds old, the
// first second a file can take. One earlier than that no file can take: it
// is refused and logged, not written to be refused unseen.
TEST(RRDToolTests, KeepsTheFirstValuesOfANewFileWhateverTheirAge)
{
   TempDir dir;
   const std::time_t now = std::time(nullptr);
   struct Case
   {
      const char* scope;
      std::int64_t time;
   };
   const Case kept[] = {{"example", 1700000000}, {"late", now - 30}, {"first", kEarliestStart + 1}};
   IsolatedOutcome outcome =
       runBackend(dir, dir.path(),
                  [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
                     for (const Case& c : kept)
                        rrdTool.submit(Metric(c.scope, "n", 3, "gauge", "", at(c.time)));
                     rrdTool.submit(Metric("never", "n", 3, "gauge", "", at(kEarliestStart)));
                     failures.check(runUntilIdle(ioContext, rrdTool), "idle");
                     failures.check(rrdTool.givenUp().count == 0, "nothing given up");
                  });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   for (const Case& c : kept)
   {
      const std::string file = dir.file(std::string(c.scope) + ".n.rrd");
      EXPECT_EQ(text(c.time), test::rrdInfo(file, "last_update")) << c.scope;
      EXPECT_EQ("\"3.000000\"", test::rrdInfo(file, "ds[n].last_ds")) << c.scope;
   }
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "Metric of scope 'never' not written to RRD: its time "
                                       "(315360001 seconds since 1970) is not after 315360001"))
       << outcome.errors[0];
   EXPECT_FALSE(FilePath(dir.file("never.n.rrd")).exists());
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
              // No file can take these.
              Metric("early", "n", 1, "", "", at(0)),
              Metric("early", "n", 1, "", "", at(kEarliestStart)),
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
          failures.check(after.metrics.size() == 33 && after.metrics[2].scope == "x\nupdate y",
                         "the next backend gets them unchanged");
          failures.check(after.groups.size() == 5, "and the groups");

          // The most data sources a file may have, and the first second a
          // file can take.
          tooMany.pop_back();
          stream.insertMulti(MultiMetric("wide", tooMany, "", "", time));
          stream.insert(Metric("a-b.\xc3\xa4", "n_1", 1, "", "", at(kEarliestStart + 1)));
          failures.check(rrdTool.session().pendingCommandCount() == 4,
                         "accepted: create and update each");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(11u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'x\\x0aupdate y'"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'not-ok'"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "the name 'name_of_twenty_chars'"));
   // Once per file, whatever the time.
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "(-10000000000 seconds since 1970) is "
                                                       "before 1970"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "(0 seconds since 1970) is not after "
                                                       "315360001"));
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

// The updates of a file removed under them: the file is gone, a failure of
// the system that costs the values, which are given up and counted. One
// entry names the file; the rest of that kind within the interval make one
// entry with their count (here at the stop), not one each.
TEST(RRDToolTests, RefusedUpdatesOfAFileGoneAreLoggedOncePerFile)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int updates = static_cast<int>(kMaxValuesPerUpdate);
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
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
          failures.check(rrdTool.givenUp().count == static_cast<std::uint64_t>(updates + 1),
                         "every value given up");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(2u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "Error executing RRD command: [update app.hits.rrd " +
                                           text(t + 60) +
                                           ":1.000000] (opening 'app.hits.rrd': No such file or "
                                           "directory): RRD file app.hits.rrd not written (the "
                                           "file is gone), 1 value given up"))
       << outcome.errors.front();
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "RRD commands that failed (the file is gone) since the "
                                       "last entry: 1, with 16 values given up"));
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
   EXPECT_EQ((std::vector<std::string>{kNewFileDirectory, "ok.n.rrd"}), test::entryNames(rrdDir));
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
