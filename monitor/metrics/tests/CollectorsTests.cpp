#include <monitor/metrics/Collectors.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "CallingStream.hpp"
#include "EventLoopSupport.hpp"
#include "SpawnedProcess.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

// The scopes handed on through its stream, in order, with the other work
// that the loop did in between.
struct Recorder
{
   explicit Recorder(boost::asio::io_context& ioContext) : ioContext(ioContext) {}

   test::CallingStream::OnMetric metricHandler()
   {
      return [this](const Metric& metric) {
         events.push_back(metric.scope);
      };
   }

   // Once load is in, other work is posted to the loop: with the thread free
   // during the sampling window, it runs before the window's end.
   test::CallingStream::OnMultiMetric multiMetricHandler()
   {
      return [this](const MultiMetric& metric) {
         events.push_back(metric.scope);
         if (metric.scope == "system.load")
            boost::asio::post(ioContext, [this] { events.push_back("other work"); });
         if (onMultiMetric)
            onMultiMetric();
      };
   }

   std::size_t count(const std::string& event) const
   {
      std::size_t found = 0;
      for (const std::string& e : events)
         found += e == event ? 1 : 0;
      return found;
   }

   MetricStream& stream() { return calls.stream(); }

   boost::asio::io_context& ioContext;
   std::vector<std::string> events;
   // Runs inside the run, after each group of metrics is recorded.
   std::function<void()> onMultiMetric;
   test::CallingStream calls{metricHandler(), multiMetricHandler()};
};

TEST(CollectorsTests, BothCollectorsShareOneWindowThatLeavesTheLoopFree)
{
   test::TempDir dir;
   test::SpawnedProcess session(test::copySleepProgram(dir, "tamsel"));
   boost::asio::io_context ioContext;
   Recorder recorder(ioContext);
   CollectionSettings settings;
   settings.sessionMetrics = true;
   // Long enough that the next run has not begun when the first one's end
   // is seen.
   settings.period = std::chrono::milliseconds(250);
   Collectors collectors(ioContext, recorder.stream(), settings);
   collectors.start();
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return recorder.count("tamsels") == 1; }));

   // Load, the other work, then the rest of the system metrics and the
   // session metrics: three per user (at least this test's own), and the
   // total last.
   const std::vector<std::string>& events = recorder.events;
   ASSERT_GE(events.size(), 9u);
   const std::vector<std::string> start(events.begin(), events.begin() + 5);
   EXPECT_EQ((std::vector<std::string>{"system.load", "other work", "system.cpu.usage",
                                       "system.memory", "system.swap"}),
             start);
   const std::size_t sessionEvents = events.size() - 6;
   ASSERT_EQ(0u, sessionEvents % 3);
   for (std::size_t i = 5; i + 1 < events.size(); i += 3)
   {
      const std::string user = events[i].substr(0, events[i].rfind('.'));
      EXPECT_EQ(0u, user.rfind("tamsel.", 0)) << events[i];
      EXPECT_EQ(user + ".sessions", events[i]);
      EXPECT_EQ(user + ".cpu", events[i + 1]);
      EXPECT_EQ(user + ".memory", events[i + 2]);
   }
   EXPECT_EQ("tamsels", events.back());
}

TEST(CollectorsTests, RunsOnePeriodAfterStartAndThenEveryPeriod)
{
   struct Case
   {
      bool sessionMetrics;
      std::size_t metricsPerRun; // at least
   };
   for (const Case c : {Case{false, 4}, Case{true, 5}})
   {
      boost::asio::io_context ioContext;
      Recorder recorder(ioContext);

      // Not at once: with an hour's period nothing comes.
      CollectionSettings hourly;
      hourly.sessionMetrics = c.sessionMetrics;
      hourly.period = std::chrono::hours(1);
      Collectors idle(ioContext, recorder.stream(), hourly);
      idle.start();
      test::runLoopTurns(ioContext, 40);
      EXPECT_TRUE(recorder.events.empty());

      CollectionSettings often = hourly;
      often.period = std::chrono::milliseconds(20);
      Collectors busy(ioContext, recorder.stream(), often);
      busy.start();
      EXPECT_TRUE(
          test::runLoopUntil(ioContext, [&] { return recorder.count("system.swap") >= 3; }));
      EXPECT_GE(recorder.events.size(), 3 * c.metricsPerRun);
      // Session metrics only when asked for.
      EXPECT_EQ(c.sessionMetrics, recorder.count("tamsels") >= 2) << c.sessionMetrics;
   }
}

TEST(CollectorsTests, NothingIsHandedOnOnceTheyAreGone)
{
   boost::asio::io_context ioContext;
   Recorder recorder(ioContext);
   CollectionSettings settings;
   settings.sessionMetrics = true;
   settings.period = std::chrono::milliseconds(10);
   settings.window = std::chrono::milliseconds(50);
   auto pCollectors = std::make_unique<Collectors>(ioContext, recorder.stream(), settings);
   pCollectors->start();
   // Gone in the middle of a window; its end must find nothing to run (the
   // sanitizers would catch a step that touched them).
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return recorder.count("system.load") == 1; }));
   pCollectors.reset();
   test::runLoopTurns(ioContext, 40);
   EXPECT_EQ((std::vector<std::string>{"system.load", "other work"}), recorder.events);
}

// A run whose handler throws, in either half, is over: what it threw is
// logged, and the runs after it come as ever.
TEST(CollectorsTests, ARunThatThrowsCostsNoLaterRun)
{
   test::TempDir dir;
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [](test::Failures& failures, const test::RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          Recorder recorder(ioContext);
          const test::CallingStream::OnMultiMetric record = recorder.multiMetricHandler();
          // The first run's load (its first half), the second run's memory
          // (its second half).
          test::CallingStream throwing(recorder.metricHandler(), [&](const MultiMetric& metric) {
             record(metric);
             if ((metric.scope == "system.load" && recorder.count("system.load") == 1) ||
                 (metric.scope == "system.memory" && recorder.count("system.memory") == 1))
                throw std::runtime_error("handler failed in " + metric.scope);
          });
          CollectionSettings settings;
          settings.period = std::chrono::milliseconds(20);
          Collectors collectors(ioContext, throwing.stream(), settings);
          collectors.start();
          failures.check(
              test::runLoopUntil(ioContext, [&] { return recorder.count("system.swap") >= 2; }),
              "two runs handed on after the throws");
          failures.check(recorder.count("system.memory") >= 3, "three runs reached memory");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   ASSERT_EQ(2u, outcome.errors.size());
   EXPECT_NE(std::string::npos,
             outcome.errors[0].find("Unexpected exception: handler failed in system.load"))
       << outcome.errors[0];
   EXPECT_NE(std::string::npos,
             outcome.errors[1].find("Unexpected exception: handler failed in system.memory"))
       << outcome.errors[1];
}

// However the stop meets a run, nothing is handed on after it, with the
// periods going by.
TEST(CollectorsTests, NothingIsHandedOnAfterStop)
{
   const std::chrono::milliseconds kPeriod(20);
   struct Case
   {
      const char* when;
      // Brings the collectors to the moment of the stop and stops them.
      std::function<void(boost::asio::io_context&, Recorder&, Collectors&)> stopAt;
      std::vector<std::string> before;
   };
   const Case cases[] = {
       {"before start",
        [](boost::asio::io_context&, Recorder&, Collectors& collectors) {
           collectors.stop();
           collectors.start();
        },
        {}},
       {"before the first run",
        [](boost::asio::io_context& ioContext, Recorder&, Collectors& collectors) {
           collectors.start();
           bool stopped = false;
           boost::asio::post(ioContext, [&] {
              collectors.stop();
              stopped = true;
           });
           test::runLoopUntil(ioContext, [&] { return stopped; });
        },
        {}},
       {"in a sampling window",
        [](boost::asio::io_context& ioContext, Recorder& recorder, Collectors& collectors) {
           collectors.start();
           test::runLoopUntil(ioContext, [&] { return recorder.count("system.load") == 1; });
           collectors.stop();
        },
        {"system.load", "other work"}},
       // A handler of the run's metrics stops the collectors, inside the
       // step that takes the first sample: that step ends, and nothing
       // follows it.
       {"from a handler of a run's metrics",
        [](boost::asio::io_context& ioContext, Recorder& recorder, Collectors& collectors) {
           recorder.onMultiMetric = [&recorder, &collectors] {
              recorder.onMultiMetric = nullptr;
              collectors.stop();
           };
           collectors.start();
           test::runLoopUntil(ioContext, [&] { return !recorder.onMultiMetric; });
        },
        {"system.load", "other work"}},
       // The run's timer has fired and its completion is queued behind the
       // handler that stops: cancelling the timer no longer reaches it.
       {"in the turn in which a run is due",
        [kPeriod](boost::asio::io_context& ioContext, Recorder&, Collectors& collectors) {
           boost::asio::steady_timer stopper(ioContext);
           stopper.expires_after(kPeriod / 2);
           collectors.start();
           bool stopped = false;
           stopper.async_wait([&](const boost::system::error_code&) {
              collectors.stop();
              stopped = true;
           });
           std::this_thread::sleep_for(2 * kPeriod);
           test::runLoopUntil(ioContext, [&] { return stopped; });
        },
        {}},
   };
   for (const Case& c : cases)
   {
      boost::asio::io_context ioContext;
      Recorder recorder(ioContext);
      CollectionSettings settings;
      settings.sessionMetrics = true;
      settings.period = kPeriod;
      settings.window = std::chrono::milliseconds(50);
      Collectors collectors(ioContext, recorder.stream(), settings);
      c.stopAt(ioContext, recorder, collectors);
      // Ten periods and more.
      test::runLoopTurns(ioContext, 50);
      EXPECT_EQ(c.before, recorder.events) << c.when;
   }
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
