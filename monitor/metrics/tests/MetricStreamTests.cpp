/*
 * Tests of how MetricStream hands out metrics: a stream built with a list of backends gives each
 * inserted Metric or MultiMetric to every backend in list order, and with an empty list an insert
 * does nothing. RecordingBackend writes labelled entries into one vector shared by several
 * backends, so the order across backends can be seen. CallingBackend runs a callback, so a backend
 * placed after the standard-error printer can check what the printer has already written. The
 * printer test runs in a child process whose standard error is sent to a file.
 */
#include <monitor/metrics/MetricStream.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <monitor/metrics/StderrBackend.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

// One fixed time for every metric, so the lines the standard-error test expects can be compared as
// literal text.
const boost::posix_time::ptime kTime(boost::gregorian::date(2024, 3, 5),
                                     boost::posix_time::hours(14));

// A backend that notes, under its own label, every metric it is given.
class RecordingBackend : public Backend
{
public:
   // pSeen is not owned; several backends write into the same vector, which must outlive them.
   RecordingBackend(const std::string& label, std::vector<std::string>* pSeen)
       : label_(label), pSeen_(pSeen)
   {}
   void submit(const Metric& metric) override { pSeen_->push_back(label_ + ":" + metric.name); }
   void submit(const MultiMetric& multiMetric) override
   {
      // A group records its scope and its number of values, for example "rrd:group[2]" for two
      // values.
      pSeen_->push_back(label_ + ":" + multiMetric.scope + "[" +
                        std::to_string(multiMetric.data.size()) + "]");
   }

private:
   std::string label_;
   std::vector<std::string>* pSeen_;
};

// Calls back whenever it is given a metric.
class CallingBackend : public Backend
{
public:
   explicit CallingBackend(std::function<void()> call) : call_(std::move(call)) {}
   void submit(const Metric&) override { call_(); }
   void submit(const MultiMetric&) override { call_(); }

private:
   std::function<void()> call_;
};

TEST(MetricStreamTests, WithoutBackendsInsertsAreHarmless)
{
   // With no backends, insert and insertMulti must simply return; the test passes if neither of
   // them crashes.
   MetricStream stream({});
   stream.insert(Metric("s", "n", 1, "gauge", "", kTime));
   stream.insertMulti(MultiMetric("s", {{"a", 1}}, "gauge", "", kTime));
}

TEST(MetricStreamTests, EveryBackendTakesEachMetricInConnectionOrder)
{
   std::vector<std::string> seen;
   RecordingBackend stderrBackend("stderr", &seen), rrdBackend("rrd", &seen),
       graphiteBackend("graphite", &seen);
   MetricStream stream({&stderrBackend, &rrdBackend, &graphiteBackend});

   stream.insert(Metric("s", "first", 1, "gauge", "", kTime));
   stream.insertMulti(MultiMetric("group", {{"a", 1}, {"b", 2}}, "gauge", "", kTime));
   stream.insert(Metric("s", "second", 2, "gauge", "", kTime));

   // The order is by metric: each metric reaches all three backends before the next one is
   // inserted.
   const std::vector<std::string> expected = {
       "stderr:first",      "rrd:first",     "graphite:first", "stderr:group[2]", "rrd:group[2]",
       "graphite:group[2]", "stderr:second", "rrd:second",     "graphite:second",
   };
   EXPECT_EQ(expected, seen);
}

// The line is on standard error, flushed, before the next backend is called.
TEST(MetricStreamTests, StandardErrorPrintsBeforeTheNextBackendSeesTheMetric)
{
   test::TempDir dir;
   const std::string errFile = dir.file("stderr");
   // Standard error is redirected only in the child, so the test runner's own stream is left as it
   // was. The lambda's result becomes the child's status: 2 if the redirect failed, 1 if the text
   // read back did not match.
   const int status = test::runInChild([&errFile] {
      const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
         return 2;

      std::vector<std::string> printedWhenSeen;
      // Reads the whole file each time, so each entry holds everything standard error had received
      // when the calling backend was reached.
      auto readBack = [&errFile, &printedWhenSeen] {
         std::ifstream in(errFile);
         printedWhenSeen.emplace_back(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
      };
      StderrBackend printing;
      CallingBackend reading(readBack);
      MetricStream stream({&printing, &reading});

      stream.insert(Metric("app.jobs", "queued", 12.5, "gauge", "", kTime));
      stream.insertMulti(MultiMetric("system.load", {{"1min", 0.5}}, "gauge", "", kTime));

      // Both lines show "-" for these metrics, whose unit is empty. A group prints its header
      // line, then one indented name=value line for each value.
      const std::string single = "app.jobs::queued 12.5 - 2024-Mar-05 14:00:00\n";
      const std::string multi = "system.load - 2024-Mar-05 14:00:00\n   1min=0.5\n";
      // The second read must hold both lines. This shows the printer had written and flushed each
      // one before the next backend was called.
      return printedWhenSeen == std::vector<std::string>{single, single + multi} ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
