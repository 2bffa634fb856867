// Peers whose input the daemon refuses and logs: however many refusals one
// post makes, it is answered soon, another peer is answered meanwhile, and
// the service's log grows by a bounded number of lines.
#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <core/LogThrottle.hpp>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

// How long a peer waits for its answer at the most, by default: with each
// refusal written to a slow console, a post of 2,000 refused names took 13
// seconds, and one of 10,000 more than 30. The sanitized daemon takes about
// 0.75 ms of processor time for each refused name, and a machine whose every
// core is busy gives it a tenth of one.
const int kAnswerSeconds = 60;
// Lines of the service log that are not refusals (start-up warnings).
const std::size_t kOtherLogLines = 10;

// Metrics whose names the RRD backend refuses (a ':' cannot stand in a data
// source's name), each name new; the other backends take them.
std::string refusedMetrics(std::size_t count, const std::string& prefix)
{
   std::string body = "[";
   for (std::size_t i = 0; i < count; ++i)
   {
      body += (i == 0 ? "" : ",") +
              std::string(R"({"scope":"bad","type":"gauge","unit":"","ts":1700000000,"name":")") +
              prefix + ":" + std::to_string(i) + R"(","value":1})";
   }
   return body + "]";
}

TEST(EndToEndLogBoundTests, ManyRefusedNamesAreAnsweredSoonAndLogWithinTheBound)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string logFile = monitor.dataPath() + "/log/vexmoor-server.log";

   struct Case
   {
      std::size_t metrics;
      std::string prefix;
      std::string otherName;
      // Seconds, for a build with sanitizers on a busy machine, where reading
      // 20,000 metrics alone takes 5 to 20 seconds, and up to 150 when every
      // core is busy; their refusals, each written to a slow console, took
      // more than two minutes.
      int answerSeconds;
   };
   const Case cases[] = {{2000, "first", "kept1", kAnswerSeconds},
                         {20000, "second", "kept2", 5 * kAnswerSeconds}};
   // The bound is a number of entries a minute.
   const auto start = std::chrono::steady_clock::now();
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::to_string(c.metrics) + " refused names");
      int refusingStatus = 0;
      std::thread refusing([&] {
         refusingStatus = statusWithin(
             monitor.socketPath(),
             postRequest("/log_metrics", refusedMetrics(c.metrics, c.prefix), monitor.secret()),
             c.answerSeconds);
      });
      const std::string other = R"({"scope":"other","type":"gauge","unit":"","ts":1700000000,)"
                                R"("name":")" +
                                c.otherName + R"(","value":7})";
      const int otherStatus =
          statusWithin(monitor.socketPath(), postRequest("/log_metrics", other, monitor.secret()),
                       c.answerSeconds);
      refusing.join();
      EXPECT_EQ(200, refusingStatus);
      EXPECT_EQ(200, otherStatus);
      EXPECT_TRUE(monitor.waitForStderr("other::" + c.otherName + " 7"));
      EXPECT_TRUE(monitor.waitForStderr("bad::" + c.prefix + ":" + std::to_string(c.metrics - 1)));
   }

   const std::string log = readWholeFile(logFile);
   const auto minutesBegun =
       std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start)
           .count() +
       1;
   EXPECT_NE(std::string::npos, log.find("the name 'first:0'")) << log.substr(0, 2000);
   EXPECT_LE(countOf(log, "\n"),
             vexmoor::core::kMaxPeerRefusalEntries * minutesBegun + kOtherLogLines)
       << minutesBegun << " minutes";
}

TEST(EndToEndLogBoundTests, AnOverlongConsoleUserNameIsRefusedAndLoggedOnce)
{
   TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("audit").c_str(), 0700));
   ASSERT_EQ(0, ::mkdir(dir.file("audit/r-console").c_str(), 0700));
   MonitorProcess monitor(dir, {"--audit-r-console=all"});

   const std::string action =
       R"json({"session_id":"s1","project":"p","pid":4242,"username":")json" +
       std::string(300, 'u') + R"json(","timestamp":1700000000000,"type":1,"data":"print(1)"})json";
   for (int post = 0; post < 3; ++post)
   {
      EXPECT_EQ(400, statusWithin(monitor.socketPath(),
                                  postRequest("/log_console_action", action, monitor.secret()),
                                  kAnswerSeconds));
   }
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_EQ(1u, countOf(log, "Console action refused")) << log;
   EXPECT_TRUE(boost::filesystem::is_empty(dir.file("audit/r-console")));
}

// What the refusal throttles of the server and of peers hold back is told at
// the stop, each count once and before the stop's last line, though no
// later entry of its kind came.
TEST(EndToEndLogBoundTests, RefusalCountsHeldBackAreToldAtTheStop)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   struct Case
   {
      const char* what;
      std::string request;
      int status;
      const char* told;
   };
   const std::string refusedName =
       R"({"scope":"bad","type":"gauge","unit":"","ts":1700000000,"name":"x:y","value":1})";
   const Case cases[] = {
       {"no handler", "GET /nowhere HTTP/1.1\r\n\r\n", 404, "Handler not found: "},
       {"no secret", postRequest("/log_metrics", refusedName, ""), 401,
        "Request refused with status 401: "},
       {"a name the RRD files cannot take",
        postRequest("/log_metrics", refusedName, monitor.secret()), 200,
        "Refusals of what peers sent: "},
   };
   for (const Case& c : cases)
   {
      for (int i = 0; i < 3; ++i)
         EXPECT_EQ(c.status, sendRaw(monitor.socketPath(), c.request).status) << c.what;
   }
   ASSERT_EQ(0, monitor.stop());

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   const std::size_t last = log.rfind("Stopped after ");
   ASSERT_NE(std::string::npos, last) << log;
   for (const Case& c : cases)
   {
      const std::string told =
          std::string(c.told) + "2 more like it since the last entry, not logged";
      EXPECT_EQ(1u, countOf(log, told)) << c.what << ":\n" << log;
      EXPECT_LT(log.find(told), last) << c.what;
   }
}

} // namespace
} // namespace e2e
} // namespace kestrad
