/*
 * Tests the system collector's pieces and its full run. The pieces are the parsing of one meminfo
 * line, the arithmetic that turns two cumulative CPU samples into per-state percentages, and the
 * memory figures, which are checked against a direct sysinfo call. The full run is in two steps:
 * beginSystemMetrics streams the load group at once, and finishSystemMetrics sends CPU, memory and
 * swap. The caller must sleep kCpuSampleWindow between the two calls, because the CPU share comes
 * from the difference between the first sample and a later one.
 */
#include <monitor/metrics/SystemMetrics.hpp>

#include <sys/sysinfo.h>

#include <cmath>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <monitor/metrics/Collectors.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

#include "CallingStream.hpp"

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;

std::vector<std::string> namesOf(const MultiMetric& metric)
{
   std::vector<std::string> names;
   for (const MetricData& item : metric.data)
      names.push_back(item.name);
   return names;
}

// sysinfo gives sizes as counts of mem_unit bytes; widening to 64 bits before multiplying keeps
// the product from wrapping where unsigned long is 32 bits.
std::uint64_t sysinfoBytes(unsigned long value, unsigned int unit)
{
   return static_cast<std::uint64_t>(value) * unit;
}

TEST(SystemMetricsTests, ExtractMeminfoReadsKibibytesOfTheExactKey)
{
   struct Case
   {
      const char* line;
      const char* key;
      std::uint64_t bytes; // kUnchanged: left alone
   };
   // No case should produce this value, so an ignored line shows up as the sentinel left
   // untouched.
   const std::uint64_t kUnchanged = 7;
   // Values are kibibytes times 1024, e.g. 100 → 102400. The kB word is optional ("Cached: 5" →
   // 5120), and an unparsable number writes 0 instead of leaving the output alone. The key must
   // match exactly up to the colon, so SwapCached and CachedX are ignored for Cached, as is a line
   // with no colon or no number.
   const Case cases[] = {
       {"Cached: 100 kB", "Cached", 102400},
       {"Cached:          2048 kB", "Cached", 2097152},
       {"Cached: 5", "Cached", 5120},
       {"Cached: abc kB", "Cached", 0},
       {"SwapCached: 100 kB", "Cached", kUnchanged},
       {"CachedX: 100 kB", "Cached", kUnchanged},
       {"Cached 100 kB", "Cached", kUnchanged},
       {"MemTotal: 100 kB", "Cached", kUnchanged},
       {"Cached:", "Cached", kUnchanged},
       // Split at blanks only: the tab leaves one word.
       {"Cached:\t100", "Cached", kUnchanged},
       {"SwapCached: 3 kB", "SwapCached", 3072},
   };
   for (const Case& c : cases)
   {
      // The output is reset for each case because extractMeminfo writes only when the key matches.
      std::uint64_t bytes = kUnchanged;
      extractMeminfo(c.line, c.key, &bytes);
      EXPECT_EQ(c.bytes, bytes) << c.line;
   }
}

TEST(SystemMetricsTests, CpuUsageIsEachStatesShareRoundedToTwoDecimals)
{
   struct Case
   {
      std::vector<double> first;
      std::vector<double> second;
      std::vector<double> percents;
   };
   // In the first case the deltas are 12.3456 user and 87.6544 idle out of a total of 100, giving
   // 12.35 and 87.65. In the second case 0.004 rounds to 0 and 99.996 to 100. In the third, each
   // state moves by 1 out of 7, and 1/7 = 0.142857… gives 14.29. The fifth case shows that equal
   // totals give zeros even when single states moved.
   const Case cases[] = {
       {{10, 0, 5, 100, 0, 0, 0},
        {22.3456, 0, 5, 187.6544, 0, 0, 0},
        {12.35, 0, 0, 87.65, 0, 0, 0}},
       {{0, 0, 0, 0, 0, 0, 0}, {0.004, 0, 0, 99.996, 0, 0, 0}, {0, 0, 0, 100, 0, 0, 0}},
       {{1, 2, 3, 4, 5, 6, 7},
        {2, 3, 4, 5, 6, 7, 8},
        {14.29, 14.29, 14.29, 14.29, 14.29, 14.29, 14.29}},
       // Equal totals, and a total that went back: no share at all.
       {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0}},
       {{1, 2, 3, 4, 5, 6, 7}, {2, 2, 3, 3, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0}},
       {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 6}, {0, 0, 0, 0, 0, 0, 0}},
   };
   for (const Case& c : cases)
   {
      const std::vector<double> percents = cpuUsagePercents(c.first, c.second);
      ASSERT_EQ(7u, percents.size());
      for (std::size_t state = 0; state < 7; ++state)
         EXPECT_DOUBLE_EQ(c.percents[state], percents[state]) << "state " << state;
   }
}

TEST(SystemMetricsTests, MemoryDataFollowsSysinfoAndMeminfo)
{
   SystemMemoryData data;
   // A false return means success here, so the fields are filled in.
   ASSERT_FALSE(systemMemoryData(&data));
   struct sysinfo info = {};
   ASSERT_EQ(0, ::sysinfo(&info));

   // Total memory must equal sysinfo's figure exactly, while available memory comes from elsewhere
   // and can only be bounded. Used memory is derived as total minus available.
   EXPECT_EQ(static_cast<double>(sysinfoBytes(info.totalram, info.mem_unit)), data.memTotal);
   EXPECT_GT(data.memAvailable, 0);
   EXPECT_LE(data.memAvailable, data.memTotal);
   EXPECT_EQ(data.memTotal - data.memAvailable, data.memUsed);
   EXPECT_DOUBLE_EQ(data.memUsed / data.memTotal * 100, data.memUsedPercent);

   EXPECT_EQ(static_cast<double>(sysinfoBytes(info.totalswap, info.mem_unit)), data.swapTotal);
   EXPECT_LE(data.swapFree, data.swapTotal);
   EXPECT_EQ(data.swapTotal - data.swapFree, data.swapUsed);
   // With no swap the percentage is 0 instead of a division by zero.
   if (data.swapTotal > 0)
      EXPECT_DOUBLE_EQ(data.swapUsed / data.swapTotal * 100, data.swapUsedPercent);
   else
      EXPECT_EQ(0, data.swapUsedPercent);
}

TEST(SystemMetricsTests, CollectsLoadCpuMemoryAndSwapInThatOrder)
{
   std::vector<MultiMetric> received;
   // Only a multi-metric handler is given, since the system collector's output is checked as four
   // groups.
   test::CallingStream stream(nullptr,
                              [&](const MultiMetric& metric) { received.push_back(metric); });
   const ptime before = microsec_clock::universal_time();
   const SystemCpuSample first = beginSystemMetrics(stream.stream());
   // Load goes out at once; the CPU share needs the window to pass.
   ASSERT_EQ(1u, received.size());
   ASSERT_FALSE(first.error);
   // The sleep gives the CPU counters a full sampling window to move between the two samples.
   std::this_thread::sleep_for(kCpuSampleWindow);
   finishSystemMetrics(first, stream.stream());
   const ptime after = microsec_clock::universal_time();

   ASSERT_EQ(4u, received.size());
   const MultiMetric& load = received[0];
   const MultiMetric& cpu = received[1];
   const MultiMetric& memory = received[2];
   const MultiMetric& swap = received[3];

   EXPECT_EQ("system.load", load.scope);
   EXPECT_EQ((std::vector<std::string>{"1min", "5min", "15min"}), namesOf(load));
   EXPECT_EQ("", load.unit);
   for (const MetricData& item : load.data)
      EXPECT_GE(item.value, 0);

   EXPECT_EQ("system.cpu.usage", cpu.scope);
   EXPECT_EQ(
       (std::vector<std::string>{"user", "nice", "system", "idle", "iowait", "irq", "softirq"}),
       namesOf(cpu));
   EXPECT_EQ("percent", cpu.unit);
   // Each share is rounded to two decimals, so the seven may miss 100 by a few hundredths, hence
   // the 0.05 tolerance.
   double sum = 0;
   for (const MetricData& item : cpu.data)
   {
      EXPECT_GE(item.value, 0);
      EXPECT_LE(item.value, 100);
      EXPECT_DOUBLE_EQ(std::round(item.value * 100) / 100, item.value) << "two decimals";
      sum += item.value;
   }
   EXPECT_NEAR(100, sum, 0.05);

   EXPECT_EQ("system.memory", memory.scope);
   EXPECT_EQ((std::vector<std::string>{"total", "available", "used"}), namesOf(memory));
   EXPECT_EQ("Bytes", memory.unit);
   EXPECT_GT(memory.data[0].value, 0);
   // Memory and swap items are read by position: total, available, used, with used = total −
   // available.
   EXPECT_EQ(memory.data[0].value - memory.data[1].value, memory.data[2].value);

   EXPECT_EQ("system.swap", swap.scope);
   EXPECT_EQ((std::vector<std::string>{"total", "available", "used"}), namesOf(swap));
   EXPECT_EQ("Bytes", swap.unit);
   EXPECT_EQ(swap.data[0].value - swap.data[1].value, swap.data[2].value);

   // Every group is stamped between the two clock readings taken around the whole run.
   for (const MultiMetric& metric : received)
   {
      EXPECT_EQ("gauge", metric.type);
      EXPECT_GE(metric.ts, before);
      EXPECT_LE(metric.ts, after);
   }
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
