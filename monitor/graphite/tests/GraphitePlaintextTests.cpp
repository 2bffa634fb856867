#include <monitor/graphite/GraphitePlaintext.hpp>

#include <cstdio>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

using boost::posix_time::ptime;
using metrics::Metric;

ptime afterEpoch(long microseconds)
{
   return ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::microseconds(microseconds);
}

Metric gauge(const std::string& scope, const std::string& name, double value, long microseconds)
{
   return Metric(scope, name, value, "gauge", "", afterEpoch(microseconds));
}

// printf's text of the largest double, to compare with.
std::string maxDoubleFixed()
{
   char text[400];
   std::snprintf(text, sizeof(text), "%.6f", 1.7976931348623157e308);
   return text;
}

TEST(GraphitePlaintextTests, WritesOneLinePerValue)
{
   struct Case
   {
      std::string clientId;
      Metric metric;
      std::string line;
   };
   const Case cases[] = {
       {"", gauge("system.load", "1min", 0.15, 100500000), "web1.system.load.1min 0.150000 100\n"},
       {"c1", gauge("system.load", "1min", 0.15, 100500000),
        "c1.web1.system.load.1min 0.150000 100\n"},
       {"", gauge("s", "n", 2, 0), "web1.s.n 2.000000 0\n"},
       {"", gauge("s", "n", 1e15, 0), "web1.s.n 1000000000000000.000000 0\n"},
       {"", gauge("s", "n", -0.5, 0), "web1.s.n -0.500000 0\n"},
       {"", gauge("s", "n", 1234.5678904, 0), "web1.s.n 1234.567890 0\n"},
       // The time: nearest whole second, an exact half to the even one.
       {"", gauge("s", "n", 0, 100400000), "web1.s.n 0.000000 100\n"},
       {"", gauge("s", "n", 0, 100600000), "web1.s.n 0.000000 101\n"},
       {"", gauge("s", "n", 0, 101500000), "web1.s.n 0.000000 102\n"},
       // Only whole milliseconds count: 0.5009 s is taken as exactly 0.5 s.
       {"", gauge("s", "n", 0, 500900), "web1.s.n 0.000000 0\n"},
       {"", gauge("s", "n", 0, 1700000000999999), "web1.s.n 0.000000 1700000001\n"},
       // Ties of the value's last decimal go to the even neighbour, as
       // printf's do; the largest doubles are written out in full.
       {"", gauge("s", "n", 0.0000005, 0), "web1.s.n 0.000000 0\n"},
       {"", gauge("s", "n", 0.0000015, 0), "web1.s.n 0.000002 0\n"},
       {"", gauge("s", "n", 2.5e-7, 0), "web1.s.n 0.000000 0\n"},
       {"", gauge("s", "n", -0.0, 0), "web1.s.n -0.000000 0\n"},
       {"", gauge("s", "n", 1.7976931348623157e308, 0), "web1.s.n " + maxDoubleFixed() + " 0\n"},
       // Dots, slashes and other printable bytes are written as they are.
       {"", gauge("app.jobs/x", "a-b_c:d", 1, 0), "web1.app.jobs/x.a-b_c:d 1.000000 0\n"},
       {"", gauge("", "", 1, 0), "web1.. 1.000000 0\n"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.line, plaintextLine(c.clientId, "web1", c.metric)) << c.line;
}

TEST(GraphitePlaintextTests, RefusesBytesThatCouldBreakALine)
{
   struct Case
   {
      std::string text;
      bool safe;
   };
   const Case cases[] = {
       {"", true},
       {"system.load", true},
       {"!~/%;=", true},
       {"a b", false},
       {"a\tb", false},
       {"a\nb", false},
       {"a\r", false},
       {std::string("a\0b", 3), false},
       {"a\x7f", false},
       // U+00A0, which the server would read as a blank; a UTF-8 letter; a
       // byte that is no UTF-8 at all.
       {"a\xc2\xa0", false},
       {"caf\xc3\xa9", false},
       {"\xff", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.safe, isPlaintextPathSafe(c.text))
          << core::peer_text::escapeNonGraphicBytes(c.text);
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
