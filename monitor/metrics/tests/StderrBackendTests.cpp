/*
 * Checks the exact text StderrBackend writes to standard error for a single Metric and for a
 * MultiMetric group. Each submission goes through a freshly built backend while stderr is
 * captured, and the result is compared byte for byte. The cases fix the layout: scope::name, then
 * the value with six significant digits, then an optional unit in parentheses, then the timestamp,
 * which shows fractional seconds only when they are nonzero. A group prints a header line, then
 * one name=value line per item indented by three spaces. The last test checks that control
 * characters in any posted text come out as question marks.
 */
#include <monitor/metrics/StderrBackend.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

using boost::posix_time::ptime;

// 2024-03-05 14:07:09 UTC.
ptime atSeconds(long microseconds = 0)
{
   // The microseconds argument sets only the fractional part, so 250000 gives the .250000 suffix
   // in the expected lines and 0 gives none.
   return ptime(boost::gregorian::date(2024, 3, 5),
                boost::posix_time::hours(14) + boost::posix_time::minutes(7) +
                    boost::posix_time::seconds(9) + boost::posix_time::microseconds(microseconds));
}

std::string printed(const Metric& metric)
{
   // Capture has to start before the backend writes, and GetCapturedStderr ends it, so each call
   // returns only its own submission's output.
   testing::internal::CaptureStderr();
   StderrBackend().submit(metric);
   return testing::internal::GetCapturedStderr();
}

std::string printed(const MultiMetric& multiMetric)
{
   testing::internal::CaptureStderr();
   StderrBackend().submit(multiMetric);
   return testing::internal::GetCapturedStderr();
}

TEST(StderrBackendTests, PrintsASingleMetricAsOneLine)
{
   struct Case
   {
      Metric metric;
      const char* line;
   };
   // The type never appears in the output; the counter case prints the same way as a gauge. Large
   // and tiny values switch to exponent form, as with 1234567 and 0.00001.
   const Case cases[] = {
       {Metric("app.jobs", "queued", 12.5, "gauge", "percent", atSeconds(250000)),
        "app.jobs::queued 12.5 (percent) - 2024-Mar-05 14:07:09.250000\n"},
       {Metric("app.jobs", "queued", 12.25, "gauge", "", atSeconds()),
        "app.jobs::queued 12.25 - 2024-Mar-05 14:07:09\n"},
       {Metric("s", "n", 1234567, "gauge", "", atSeconds(1)),
        "s::n 1.23457e+06 - 2024-Mar-05 14:07:09.000001\n"},
       {Metric("s", "n", 2, "counter", "b", atSeconds()), "s::n 2 (b) - 2024-Mar-05 14:07:09\n"},
       {Metric("s", "n", 100, "gauge", "", atSeconds()), "s::n 100 - 2024-Mar-05 14:07:09\n"},
       {Metric("s", "n", 0.0001, "gauge", "", atSeconds()), "s::n 0.0001 - 2024-Mar-05 14:07:09\n"},
       {Metric("s", "n", 0.00001, "gauge", "", atSeconds()), "s::n 1e-05 - 2024-Mar-05 14:07:09\n"},
       {Metric("s", "n", -0.5, "gauge", "", atSeconds()), "s::n -0.5 - 2024-Mar-05 14:07:09\n"},
       {Metric("", "", 0, "", "", atSeconds()), ":: 0 - 2024-Mar-05 14:07:09\n"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.line, printed(c.metric));
}

TEST(StderrBackendTests, PrintsAGroupAsHeaderAndIndentedItems)
{
   struct Case
   {
      MultiMetric metric;
      const char* lines;
   };
   // An item name may repeat ("used" twice) and both lines are printed in the given order; an
   // empty group prints only its header.
   const Case cases[] = {
       {MultiMetric("system.load", {{"1min", 0.52}, {"15min", 0.4}}, "gauge", "", atSeconds()),
        "system.load - 2024-Mar-05 14:07:09\n"
        "   1min=0.52\n"
        "   15min=0.4\n"},
       {MultiMetric("mem", {{"used", 1234567}, {"free", 2}, {"used", 0.0001}}, "gauge", "KiB",
                    atSeconds(250000)),
        "mem (KiB) - 2024-Mar-05 14:07:09.250000\n"
        "   used=1.23457e+06\n"
        "   free=2\n"
        "   used=0.0001\n"},
       {MultiMetric("empty", {}, "gauge", "", atSeconds()), "empty - 2024-Mar-05 14:07:09\n"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.lines, printed(c.metric));
}

// A posted name must not be able to end the line and forge another one.
TEST(StderrBackendTests, ReplacesControlCharactersInPostedText)
{
   // Newline, carriage return, tab and DEL each become one question mark; the newline in the type
   // leaves no trace because the type is not printed.
   EXPECT_EQ("a?b::x?y 1 (u?v?) - 2024-Mar-05 14:07:09\n",
             printed(Metric("a\nb", "x\ry", 1, "gauge\n", "u\tv\x7f", atSeconds())));
   // Embedded newlines in the scope or an item name cannot start a new header or item line, and a
   // unit made of one NUL prints as "(?)". Bytes above 0x7f pass through unchanged.
   EXPECT_EQ("s?ERROR forged (?) - 2024-Mar-05 14:07:09\n"
             "   n?   forged=2=1\n"
             "   caf\xc3\xa9=2\n",
             printed(MultiMetric("s\nERROR forged", {{"n\n   forged=2", 1}, {"caf\xc3\xa9", 2}},
                                 "gauge", std::string(1, '\0'), atSeconds())));
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
