// The reply of an export is JSON that a strict reader takes, whatever the
// values the RRD files hold: byte counters reach 1e15 and beyond, where the
// writer's form of a real once ended in a bare point.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

TEST(EndToEndChartValueTests, ExportsOfValuesOfEveryMagnitudeAreJson)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});

   // Whole minutes ahead of now, so that every update is later than the
   // file's creation; after a first update at base, each value has the row
   // of its own minute.
   const long base = (static_cast<long>(std::time(nullptr)) / 60 + 1) * 60;
   // The RRD backend writes a gauge with six decimals.
   const double values[] = {1.5,    1e15, 5.5e15, -2.5e15, 9.999e15, 1e16,
                            -0.125, 1e20, 0,      123.25,  7.5e14};
   const int count = static_cast<int>(std::size(values));
   for (int i = -1; i < count; ++i)
   {
      char value[32];
      std::snprintf(value, sizeof value, "%.17g", i < 0 ? 0.0 : values[i]);
      ASSERT_EQ(200,
                monitor
                    .post("/log_metrics", R"({"scope":"bytes","type":"gauge","unit":"","ts":)" +
                                              std::to_string(base + 60 * (i + 1)) +
                                              R"(,"name":"sent","value":)" + value + "}")
                    .status);
   }
   ASSERT_TRUE(waitForLastUpdate(monitor.dataPath() + "/rrd/bytes.sent.rrd",
                                 std::to_string(base + 60 * count) + ": "));

   for (const std::string route : {"/rrd_export_flot?", "/rrd_export_flot?preserveNan=1&"})
   {
      SCOPED_TRACE(route);
      const HttpReply reply =
          sendRaw(monitor.socketPath(), "GET " + route + "start=" + std::to_string(base) +
                                            "&end=" + std::to_string(base + 60 * count) +
                                            "&data[]=DEF,a,bytes.sent,sent,AVERAGE&xport[]=a,Sent"
                                            " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      ASSERT_EQ(200, reply.status) << reply.raw;
      EXPECT_NE(std::string::npos, reply.body.find("1000000000000000.0")) << reply.body;

      rapidjson::Document document;
      document.Parse<rapidjson::kParseFullPrecisionFlag>(reply.body.c_str(), reply.body.size());
      ASSERT_FALSE(document.HasParseError())
          << rapidjson::GetParseError_En(document.GetParseError()) << " at "
          << document.GetErrorOffset() << "\n"
          << reply.body;
      ASSERT_TRUE(document.IsArray());
      ASSERT_EQ(1u, document.Size());
      const rapidjson::Value& points = document[0]["data"];
      // Each value at its time, as rrdtool printed it (ten decimals).
      int found = 0;
      for (const rapidjson::Value& point : points.GetArray())
      {
         const double milliseconds = point[0].GetDouble();
         const int i = static_cast<int>((milliseconds / 1000 - static_cast<double>(base)) / 60) - 1;
         if (i < 0 || i >= count || !point[1].IsNumber())
            continue;
         EXPECT_NEAR(values[i], point[1].GetDouble(), std::abs(values[i]) * 1e-10) << i;
         ++found;
      }
      EXPECT_EQ(count, found) << reply.body;
   }
}

} // namespace
} // namespace e2e
} // namespace kestrad
