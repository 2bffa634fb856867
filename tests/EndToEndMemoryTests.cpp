// The real daemon's memory around one large body of small metrics, as a peer
// posts a backlog: what handling it takes is bounded by a multiple of the
// body, and it is given back once the request is answered; memory that runs
// out while a body is read is answered 500.
#include <cstddef>
#include <fstream>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <monitor/http/MetricEndpoints.hpp>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::monitor::http::kMaxMetricBodyPeakFactor;
using vexmoor::test::TempDir;

const char* const kMetric =
    R"({"scope":"backlog","type":"gauge","unit":"","ts":1700000000,"name":"first","value":1})";

// A JSON array of small metrics of at most the size given, as many as fit.
std::string smallMetricsBody(std::size_t size)
{
   std::string body = "[";
   body.reserve(size);
   for (std::size_t i = 0;; ++i)
   {
      const std::string metric =
          R"({"scope":"backlog","type":"gauge","unit":"items","ts":1700000000,"name":"n)" +
          std::to_string(i % 1000) + R"(","value":)" + std::to_string(i) + ".5},";
      if (body.size() + metric.size() > size)
         break;
      body += metric;
   }
   body.back() = ']';
   return body;
}

// VmHWM then starts again from the current resident size.
bool resetPeak(pid_t pid)
{
   std::ofstream clearRefs("/proc/" + std::to_string(pid) + "/clear_refs");
   clearRefs << "5" << std::flush;
   return clearRefs.good();
}

class EndToEndMemoryTests : public ::testing::TestWithParam<std::size_t>
{};

// No backend keeps what it is given (standard error, RRD and Graphite are
// off), so all the daemon holds is the request's: the peak stays within the
// stated multiple of the body, and the resident size comes back.
TEST_P(EndToEndMemoryTests, ALargeBodyOfSmallMetricsLeavesNoMemoryTaken)
{
   const std::size_t bodyBytes = GetParam() * 1024 * 1024;
   const std::string body = smallMetricsBody(bodyBytes);
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-stderr-enabled=0"}, "e2e-secret", freedMemoryGoesBack);
   // What the first request of all allocates for good is not the body's.
   ASSERT_EQ(200, monitor.post("/log_metrics", kMetric).status);

   const long residentBefore = statusKb(monitor.pid(), "VmRSS");
   ASSERT_LT(0, residentBefore);
   ASSERT_TRUE(resetPeak(monitor.pid()));
   const HttpReply reply = monitor.post("/log_metrics", body);
   ASSERT_EQ(200, reply.status) << reply.raw;

   const long peakGrowth = statusKb(monitor.pid(), "VmHWM") - residentBefore;
   EXPECT_LE(peakGrowth, static_cast<long>(kMaxMetricBodyPeakFactor * (bodyBytes / 1024)))
       << "a body of " << body.size() << " bytes";
   long residentAfter = 0;
   EXPECT_TRUE(vexmoor::test::pollUntil([&] {
      residentAfter = statusKb(monitor.pid(), "VmRSS");
      return residentAfter - residentBefore < kResidentSlackKb;
   })) << residentBefore
       << " kB before, " << residentAfter << " kB after, peak " << peakGrowth << " kB above";
}

// 64 MiB is the largest body the daemon reads.
INSTANTIATE_TEST_SUITE_P(BodyMiB, EndToEndMemoryTests, ::testing::Values(32, 64));

// Memory running out while a body is read is the daemon's failure, not the
// peer's: a status line that needs no memory says so, and the daemon goes on.
TEST(EndToEndMemoryLimitTests, MemoryRunningOutWhileABodyIsReadIsAnswered500)
{
#ifdef __SANITIZE_ADDRESS__
   // Its shadow memory alone is beyond any limit on address space, and its
   // allocator ends the process where another fails.
   GTEST_SKIP() << "AddressSanitizer does not run under a limit on address space";
#endif
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-stderr-enabled=0"}, "e2e-secret", [] {
      // Room for the daemon (about 47 MB of address space at its start) and
      // its small requests, not for a body of 60 MiB.
      const rlim_t bytes = 90000 * 1024;
      rlimit limit = {bytes, bytes};
      ::setrlimit(RLIMIT_AS, &limit);
   });
   const HttpReply reply = monitor.post("/log_metrics", smallMetricsBody(60 * 1024 * 1024));
   EXPECT_EQ(500, reply.status) << reply.raw.substr(0, 300);
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("ERROR Memory ran out while a request was read")) << log;
}

} // namespace
} // namespace e2e
} // namespace kestrad
