/*
 * Tests the per-user collector. beginTamselMetrics takes a first sample of processes grouped by
 * user and sends nothing. finishTamselMetrics is called after kCpuSampleWindow and sends, for each
 * user in byte order, a sessions count, a CPU usage and a memory group, followed by a total count.
 * Recorder turns single and multi metrics into Received records in arrival order, so one list can
 * be checked for scope order, item names and values. The tests spawn sleeping copies of a program,
 * some under a throwaway user when one can be made. A hand-built ProcessesByUser map covers a
 * process that exits between sampling and measuring, and that case runs in a child so its log can
 * be checked.
 */
#include <monitor/metrics/TamselMetrics.hpp>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/system/User.hpp>
#include <monitor/metrics/Collectors.hpp>

#include "../../../core/system/tests/ThrowawayUser.hpp"
#include "CallingStream.hpp"
#include "SpawnedProcess.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;

// Every metric handed over, in the order of the calls to either handler.
struct Received
{
   std::string kind; // "single" or "multi"
   std::string scope;
   // A single metric becomes a one-item list, so value() and names() work the same way for both
   // kinds.
   std::vector<MetricData> data;
   std::string type;
   std::string unit;
   ptime ts;

   // Returns the value of the first item with that name. A missing name records a test failure and
   // returns -1, so the caller still gets a number and the test goes on.
   double value(const std::string& name) const
   {
      for (const MetricData& item : data)
      {
         if (item.name == name)
            return item.value;
      }
      ADD_FAILURE() << scope << " has no " << name;
      return -1;
   }
   std::vector<std::string> names() const
   {
      std::vector<std::string> result;
      for (const MetricData& item : data)
         result.push_back(item.name);
      return result;
   }
};

struct Recorder
{
   std::vector<Received> received;

   // Both handlers capture this, so the Recorder must outlive any stream they are given to.
   test::CallingStream::OnMetric metricHandler()
   {
      return [this](const Metric& metric) {
         received.push_back({"single",
                             metric.scope,
                             {{metric.name, metric.value}},
                             metric.type,
                             metric.unit,
                             metric.ts});
      };
   }
   test::CallingStream::OnMultiMetric multiMetricHandler()
   {
      return [this](const MultiMetric& metric) {
         received.push_back(
             {"multi", metric.scope, metric.data, metric.type, metric.unit, metric.ts});
      };
   }

   std::vector<std::string> scopes() const
   {
      std::vector<std::string> result;
      for (const Received& metric : received)
         result.push_back(metric.scope);
      return result;
   }

   // The three metrics of that user, in the order sent.
   std::vector<Received> ofUser(const std::string& username) const
   {
      std::vector<Received> result;
      for (const Received& metric : received)
      {
         // rfind at position 0 is a prefix test, and the trailing dot keeps "tamsel.bob." from
         // matching "tamsel.bobby.sessions" and from matching the "tamsels" total.
         if (metric.scope.rfind("tamsel." + username + ".", 0) == 0)
            result.push_back(metric);
      }
      return result;
   }
};

// Both halves of a run, the sampling window slept through between them
// (the test's own thread, not the service's).
void collect(const TamselSample& first, Recorder* pRecorder)
{
   std::this_thread::sleep_for(kCpuSampleWindow);
   // beginTamselMetrics takes no stream, so every recorded metric comes from this finish call.
   test::CallingStream stream(pRecorder->metricHandler(), pRecorder->multiMetricHandler());
   finishTamselMetrics(first, stream.stream());
}

// What every user's three metrics must look like.
void expectUserMetrics(const std::vector<Received>& metrics, const std::string& username,
                       double count)
{
   // The order within a user is fixed: sessions, cpu, memory. The count is compared exactly, so
   // callers that cannot know it pass back the reported one.
   ASSERT_EQ(3u, metrics.size());

   EXPECT_EQ("single", metrics[0].kind);
   EXPECT_EQ("tamsel." + username + ".sessions", metrics[0].scope);
   EXPECT_EQ((std::vector<std::string>{"count"}), metrics[0].names());
   EXPECT_EQ(count, metrics[0].value("count"));
   EXPECT_EQ("", metrics[0].unit);

   EXPECT_EQ("single", metrics[1].kind);
   EXPECT_EQ("tamsel." + username + ".cpu", metrics[1].scope);
   EXPECT_EQ((std::vector<std::string>{"usage"}), metrics[1].names());
   EXPECT_GE(metrics[1].value("usage"), 0);
   EXPECT_LE(metrics[1].value("usage"), 100);
   EXPECT_EQ("percent", metrics[1].unit);

   EXPECT_EQ("multi", metrics[2].kind);
   EXPECT_EQ("tamsel." + username + ".memory", metrics[2].scope);
   EXPECT_EQ((std::vector<std::string>{"rss", "vms"}), metrics[2].names());
   // Virtual size is at least resident size, which also holds when both are 0.
   EXPECT_GE(metrics[2].value("vms"), metrics[2].value("rss"));
   EXPECT_EQ("Bytes", metrics[2].unit);

   for (const Received& metric : metrics)
      EXPECT_EQ("gauge", metric.type);
}

TEST(TamselMetricsTests, ReportsEveryUsersSessionsThenTheTotal)
{
   test::ThrowawayUser other;
   test::TempDir dir;
   const std::string program = test::copySleepProgram(dir, "tamsel");
   test::SpawnedProcess mine1(program);
   test::SpawnedProcess mine2(program);
   std::vector<std::unique_ptr<test::SpawnedProcess>> theirs;
   // Without a throwaway user the run still checks the caller's own two processes; with one, three
   // more run under that user.
   if (other.available())
   {
      for (int i = 0; i < 3; ++i)
         theirs.push_back(std::make_unique<test::SpawnedProcess>(
             program, std::vector<std::string>{"600"}, test::asUser(other.uid(), other.gid())));
   }
   core::system::user::User self;
   // A false return from userFromId means success, and self.username is then used to pick out this
   // test's own metrics.
   ASSERT_FALSE(core::system::user::userFromId(::geteuid(), &self));

   Recorder recorder;
   const ptime before = microsec_clock::universal_time();
   collect(beginTamselMetrics(), &recorder);
   const ptime after = microsec_clock::universal_time();

   // Users in byte order, three metrics each, then the total alone. Other
   // tests may run session processes of their own meanwhile.
   ASSERT_FALSE(recorder.received.empty());
   // Each user adds three metrics and the total adds one, so the count modulo 3 must be 1.
   ASSERT_EQ(1u, recorder.received.size() % 3);
   const Received& total = recorder.received.back();
   EXPECT_EQ("single", total.kind);
   EXPECT_EQ("tamsels", total.scope);
   EXPECT_EQ((std::vector<std::string>{"count"}), total.names());
   EXPECT_EQ("", total.unit);
   EXPECT_EQ("gauge", total.type);

   double counted = 0;
   std::vector<std::string> users;
   // The bound i + 1 < size stops before the final total, and each step takes one user's block,
   // starting at its sessions metric.
   for (std::size_t i = 0; i + 1 < recorder.received.size(); i += 3)
   {
      const std::string& scope = recorder.received[i].scope;
      // Stripping "tamsel." and ".sessions" turns e.g. "tamsel.bob.sessions" into "bob".
      const std::string username =
          scope.substr(std::string("tamsel.").size(), scope.size() - std::string("tamsel.").size() -
                                                          std::string(".sessions").size());
      users.push_back(username);
      const std::vector<Received> metrics(recorder.received.begin() + i,
                                          recorder.received.begin() + i + 3);
      expectUserMetrics(metrics, username, metrics[0].value("count"));
      counted += metrics[0].value("count");
   }
   EXPECT_TRUE(std::is_sorted(users.begin(), users.end()));
   // On sorted input, std::unique returns end only when no name repeats, so each user appears
   // once.
   EXPECT_EQ(std::unique(users.begin(), users.end()), users.end());
   EXPECT_EQ(counted, total.value("count"));
   // At least rather than equal, because other session processes may exist; this test's own are
   // two plus the other user's three.
   EXPECT_GE(total.value("count"), 2 + theirs.size());

   const std::vector<Received> ours = recorder.ofUser(self.username);
   ASSERT_EQ(3u, ours.size());
   EXPECT_GE(ours[0].value("count"), 2);
   if (other.available())
   {
      const std::vector<Received> metrics = recorder.ofUser(other.name());
      expectUserMetrics(metrics, other.name(), 3);
      // These processes belong to this test and are alive, so their resident memory must be
      // nonzero.
      EXPECT_GT(metrics[2].value("rss"), 0);
      // Sleeping processes use next to no CPU.
      EXPECT_LT(metrics[1].value("usage"), 5);
   }

   for (const Received& metric : recorder.received)
   {
      EXPECT_GE(metric.ts, before);
      EXPECT_LE(metric.ts, after);
   }
}

// Processes found and grouped, one of which has exited before it could be
// measured: it is counted, adds nothing, and nothing is logged.
TEST(TamselMetricsTests, AProcessThatExitedIsCountedButAddsNothing)
{
   test::TempDir dir;
   const std::string program = test::copySleepProgram(dir, "tamsel");
   test::SpawnedProcess live(program);
   test::SpawnedProcess exited(program);
   // Zed lists the exited process before the live one, so the live process must still be measured
   // after one that adds nothing.
   ProcessesByUser sessions;
   sessions["alice"].push_back(ProcessInfo(live.pid()));
   sessions["bob"].push_back(ProcessInfo(exited.pid()));
   sessions["Zed"].push_back(ProcessInfo(exited.pid()));
   sessions["Zed"].push_back(ProcessInfo(live.pid()));
   // The process is stopped after the map is built, so it is listed but gone when the collector
   // samples it.
   exited.stop();

   // The collection runs in a child whose log is captured, so any error entry logged for the
   // vanished process would show in errorEntries.
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      Recorder recorder;
      collect(beginTamselMetrics(sessions), &recorder);
      std::vector<std::string> lines;
      for (const Received& metric : recorder.received)
      {
         // Values become markers so the expected lines do not depend on machine figures. A memory
         // value that is not positive prints through to_string, as bob's 0.000000 shows.
         std::string line = metric.kind + " " + metric.scope;
         // A sleeping process may still be finishing its start-up, so its
         // CPU figure is only known not to be negative.
         for (const MetricData& item : metric.data)
            line += " " + item.name + "=" +
                    (item.name == "usage" ? (item.value >= 0 ? "ok" : "negative")
                                          : (item.value > 0 ? "+" : std::to_string(item.value)));
         lines.push_back(line);
      }
      return lines;
   });
   // A nonzero status would mean the child failed, which makes its captured lines meaningless.
   ASSERT_EQ(0, outcome.status);
   const std::vector<std::string> expected{
       // An upper-case initial sorts first.
       "single tamsel.Zed.sessions count=+",
       "single tamsel.Zed.cpu usage=ok",
       "multi tamsel.Zed.memory rss=+ vms=+",
       "single tamsel.alice.sessions count=+",
       "single tamsel.alice.cpu usage=ok",
       "multi tamsel.alice.memory rss=+ vms=+",
       "single tamsel.bob.sessions count=+",
       "single tamsel.bob.cpu usage=ok",
       "multi tamsel.bob.memory rss=0.000000 vms=0.000000",
       "single tamsels count=+",
   };
   EXPECT_EQ(expected, outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty());

   // The figures themselves.
   Recorder recorder;
   // The same map is collected again in this process to read the figures that the child's markers
   // hid.
   collect(beginTamselMetrics(sessions), &recorder);
   ASSERT_EQ(10u, recorder.received.size());
   // Indexes 0, 3 and 6 are the sessions counts of Zed, alice and bob, and index 9 is the total.
   // The total is 2 + 1 + 1 = 4, so the exited process is still counted.
   EXPECT_EQ(2, recorder.received[0].value("count"));
   EXPECT_EQ(1, recorder.received[3].value("count"));
   EXPECT_EQ(1, recorder.received[6].value("count"));
   EXPECT_EQ(4, recorder.received[9].value("count"));
   // Zed's memory is the live process's alone, as alice's; bob's process
   // added no CPU.
   EXPECT_EQ(recorder.received[5].value("vms"), recorder.received[2].value("vms"));
   EXPECT_EQ(0, recorder.received[7].value("usage"));
}

TEST(TamselMetricsTests, WithoutSessionProcessesOnlyTheTotalIsSent)
{
   Recorder recorder;
   // An empty map means no users, so finishing sends only a total of 0.
   const TamselSample first = beginTamselMetrics(ProcessesByUser());
   // The first half hands nothing on.
   EXPECT_TRUE(recorder.received.empty());
   collect(first, &recorder);
   ASSERT_EQ(1u, recorder.received.size());
   EXPECT_EQ("tamsels", recorder.received[0].scope);
   EXPECT_EQ(0, recorder.received[0].value("count"));
   EXPECT_EQ("gauge", recorder.received[0].type);
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
