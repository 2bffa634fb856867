/*
 * Exercises the checks that turn chart query arguments into RRD option entries: data definitions,
 * export items, areas and lines, plus the isRrdTime and isUtf8 predicates and the per-request item
 * bounds. Each test is table driven: a Case array pairs an input with its expected outcome, and a
 * loop feeds each case to the function under test. The parsers must either return true with an
 * empty message and exactly one appended entry, or return false with a message naming the bad
 * field and nothing appended. Only the bounds test keeps one options object across calls, so
 * entries pile up until the limit refuses the next.
 */
#include <monitor/rrd/ChartQuery.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

TEST(ChartQueryTests, DataDefinitionsAreCheckedFieldByField)
{
   // These lengths mark the edges. Through substr(1), a 255-character variable name and a
   // 251-character file name are accepted, while the full 256 and 252 characters are refused.
   const std::string longName(256, 'a');
   const std::string longFile(252, 'a');
   struct Case
   {
      std::string value;
      // Empty when the definition is taken.
      std::string message;
   };
   // A sixth field is ignored. A colon-separated definition has no commas, so it fails the
   // argument count before its kind is looked at. Hyphens pass in the variable and file names but
   // not in the data source, and a 20-character data source name is refused.
   const Case cases[] = {
       {"DEF,a,system.cpu,value,AVERAGE", ""},
       {"DEF,a,system.cpu,value,AVERAGE,extra", ""},
       {"DEF,cpu-1_X,.a-b_c.9,user_2,LAST", ""},
       {"DEF," + longName.substr(1) + ",system.cpu,value,MIN", ""},
       {"DEF,a," + longFile.substr(1) + ",value,MAX", ""},
       // Too short; nothing else is looked at.
       {"DEF,a,system.cpu,value", "Not enough arguments for DATA"},
       {"", "Not enough arguments for DATA"},
       {"DEF:a=x.rrd:value:AVERAGE", "Not enough arguments for DATA"},
       // The kind.
       {"CDEF,a,system.cpu,value,AVERAGE", "Invalid DATA kind: CDEF"},
       {"def,a,system.cpu,value,AVERAGE", "Invalid DATA kind: def"},
       {"DEF:x,a,system.cpu,value,AVERAGE", "Invalid DATA kind: DEF:x"},
       // The variable name.
       {"DEF,,system.cpu,value,AVERAGE", "Invalid DATA variable name: "},
       {"DEF,a b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a b"},
       {"DEF,a=b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a=b"},
       {"DEF,a:b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a:b"},
       {"DEF," + longName + ",system.cpu,value,AVERAGE", "Invalid DATA variable name: " + longName},
       // The file: it must lie in the RRD directory and read as no option.
       {"DEF,a,../x,value,AVERAGE", "Invalid DATA file name: ../x"},
       {"DEF,a,x..y,value,AVERAGE", "Invalid DATA file name: x..y"},
       {"DEF,a,/etc/passwd,value,AVERAGE", "Invalid DATA file name: /etc/passwd"},
       {"DEF,a,sub/x,value,AVERAGE", "Invalid DATA file name: sub/x"},
       {"DEF,a,-x,value,AVERAGE", "Invalid DATA file name: -x"},
       {"DEF,a,,value,AVERAGE", "Invalid DATA file name: "},
       {"DEF,a,x:y,value,AVERAGE", "Invalid DATA file name: x:y"},
       {"DEF,a,x y,value,AVERAGE", "Invalid DATA file name: x y"},
       {"DEF,a,x\ny,value,AVERAGE", "Invalid DATA file name: x\ny"},
       {"DEF,a," + longFile + ",value,AVERAGE", "Invalid DATA file name: " + longFile},
       // The data source.
       {"DEF,a,system.cpu,value:step=1,AVERAGE", "Invalid DATA data source name: value:step=1"},
       {"DEF,a,system.cpu,,AVERAGE", "Invalid DATA data source name: "},
       {"DEF,a,system.cpu,va-lue,AVERAGE", "Invalid DATA data source name: va-lue"},
       {"DEF,a,system.cpu,abcdefghijklmnopqrst,AVERAGE",
        "Invalid DATA data source name: abcdefghijklmnopqrst"},
       // The consolidation function.
       {"DEF,a,system.cpu,value,average", "Invalid DATA consolidation function: average"},
       {"DEF,a,system.cpu,value,TOTAL", "Invalid DATA consolidation function: TOTAL"},
       {"DEF,a,system.cpu,value,AVERAGE:reduce=MAX",
        "Invalid DATA consolidation function: AVERAGE:reduce=MAX"},
       {"DEF,a,system.cpu,value,", "Invalid DATA consolidation function: "},
   };
   for (const Case& c : cases)
   {
      // The options are rebuilt for every case, so the size check below sees only what this one
      // call appended.
      RRDBaseOptions options;
      std::string message;
      const bool taken = parseRrdGraphDataQueryArg(c.value, &options, &message);
      // The message is compared even on success, so an accepted definition must leave it empty.
      EXPECT_EQ(c.message.empty(), taken) << c.value;
      EXPECT_EQ(c.message, message) << c.value;
      // A refused definition must append nothing, not even a partial entry.
      EXPECT_EQ(taken ? 1u : 0u, options.data.size()) << c.value;
   }

   // Two calls on the same options show that entries are appended in call order and fields are
   // stored as given. The trailing extra field is dropped rather than folded into cf.
   RRDBaseOptions options;
   std::string message;
   ASSERT_TRUE(
       parseRrdGraphDataQueryArg("DEF,a,system.cpu,value,AVERAGE,extra", &options, &message));
   ASSERT_TRUE(parseRrdGraphDataQueryArg("DEF,b,system.mem,used,MAX", &options, &message));
   ASSERT_EQ(2u, options.data.size());
   EXPECT_EQ("DEF", options.data[0].kind);
   EXPECT_EQ("a", options.data[0].vname);
   EXPECT_EQ("system.cpu", options.data[0].rrdName);
   EXPECT_EQ("value", options.data[0].dsName);
   EXPECT_EQ("AVERAGE", options.data[0].cf);
   EXPECT_EQ("system.mem", options.data[1].rrdName);
}

TEST(ChartQueryTests, ExportItemsAreChecked)
{
   struct Case
   {
      std::string value;
      std::string message;
      std::string vname;
      std::string legend;
   };
   // The legend is an optional second field, a third field is ignored, and an empty legend after
   // the comma is accepted. AREA legends accept angle brackets, but XPORT legends refuse them,
   // along with ampersands, colons, newlines and bytes that are not valid UTF-8.
   const Case cases[] = {
       {"a", "", "a", ""},
       {"a,CPU,extra", "", "a", "CPU"},
       {"cpu_1,CPU load (%) of all", "", "cpu_1", "CPU load (%) of all"},
       {"a,", "", "a", ""},
       {"", "Invalid XPORT variable name: ", "", ""},
       {"a:b,CPU", "Invalid XPORT variable name: a:b", "", ""},
       {"a,CPU:x", "Invalid XPORT legend: CPU:x", "", ""},
       {"a,</entry><entry>B", "Invalid XPORT legend: </entry><entry>B", "", ""},
       // rrdtool leaves it as it is and the XML reader decodes it to markup.
       {"a,&lt;script&gt;", "Invalid XPORT legend: &lt;script&gt;", "", ""},
       {"a,CPU & more", "Invalid XPORT legend: CPU & more", "", ""},
       {"a,CPU\nDEF:b=x.rrd:v:AVERAGE", "Invalid XPORT legend: CPU\nDEF:b=x.rrd:v:AVERAGE", "", ""},
       // The reply is JSON text, which must be UTF-8.
       {"a,caf\xC3\xA9 \xE2\x82\xAC", "", "a", "caf\xC3\xA9 \xE2\x82\xAC"},
       {"a,\xFF\xFE", "Invalid XPORT legend: \xFF\xFE", "", ""},
       {"a,caf\xC3", "Invalid XPORT legend: caf\xC3", "", ""},
   };
   for (const Case& c : cases)
   {
      RRDDumpOptions options;
      std::string message;
      const bool taken = parseRrdXportQueryArg(c.value, &options, &message);
      EXPECT_EQ(c.message, message) << c.value;
      // ASSERT ends the test before xports[0] is read if acceptance does not match the expected
      // message.
      ASSERT_EQ(c.message.empty(), taken) << c.value;
      if (!taken)
      {
         EXPECT_TRUE(options.xports.empty());
         continue;
      }
      ASSERT_EQ(1u, options.xports.size());
      EXPECT_EQ(c.vname, options.xports[0].vname);
      EXPECT_EQ(c.legend, options.xports[0].legend);
   }
}

TEST(ChartQueryTests, TimesMustBeWhatRrdtoolReadsAsATime)
{
   struct Case
   {
      std::string text;
      bool taken;
   };
   // Up to 64 characters may be taken, while 65 or more are refused. Spaces, slashes, dots,
   // commas, colons and plus and minus signs all appear in taken cases. A dash followed by a
   // letter or by nothing is refused, so "-1h" is taken but "-h" is not.
   const Case cases[] = {
       {"-5min", true},
       {"-1h", true},
       {"now", true},
       {"now-1d", true},
       {"end-2weeks", true},
       {"1700000000", true},
       {"00:00 20231114", true},
       {"noon yesterday +2h", true},
       {"12/31/2023", true},
       {"31.12.2023", true},
       {"Nov 14, 2023", true},
       {std::string(64, '1'), true},
       {std::string(65, '1'), false},
       {std::string(5000, '1'), false},
       {"", false},
       // Would read as an option, not a time.
       {"--imgformat=SVG", false},
       {"-", false},
       {"-x", false},
       {"-h", false},
       // Bytes rrdtool's time syntax has no use for.
       {"$(id)", false},
       {"now;id", false},
       {"now=1", false},
       {"now\n", false},
       {std::string("now\0", 4), false},
       {"now@1", false},
       {"\xc3\xa9", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.taken, isRrdTime(c.text)) << c.text;
}

TEST(ChartQueryTests, AreasAndLinesAreChecked)
{
   struct Case
   {
      bool line;
      std::string value;
      std::string message;
      // What was added: "<width> <vname> <color> <legend> <stack>".
      std::string item;
   };
   // A color is six or eight hex digits with an optional '#'. The '#' is added when missing,
   // letter case is kept, and an empty color stays empty. The last field, if present, must be
   // exactly STACK. A LINE width that is empty, non-numeric, has a leading space or is 2147483648
   // falls back to 1. Signs and leading zeros are read, so "+0003" gives 3 and "-3" stays -3.
   const Case cases[] = {
       {false, "a,00FF00,Mem", "", "0 a #00FF00 Mem 0"},
       {false, "a,#00ff00AA,Mem,STACK", "", "0 a #00ff00AA Mem 1"},
       {false, "a,,Mem", "", "0 a  Mem 0"},
       {false, "a,00FF00,Mem,FOO", "Unknown AREA argument: FOO", ""},
       {false, "a,00FF00", "Not enough arguments for AREA", ""},
       {false, "a,red,Mem", "Invalid AREA color: red", ""},
       {false, "a,#00FF0,Mem", "Invalid AREA color: #00FF0", ""},
       {false, "a:b,00FF00,Mem", "Invalid AREA variable name: a:b", ""},
       {false, "a,00FF00,Mem:x", "Invalid AREA legend: Mem:x", ""},
       {false, "a,00FF00,<Mem>", "", "0 a #00FF00 <Mem> 0"},
       {true, "2,a,FF0000,Load,STACK", "", "2 a #FF0000 Load 1"},
       {true, "x,a,#FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "-3,a,FF0000,Load", "", "-3 a #FF0000 Load 0"},
       {true, "+0003,a,FF0000,Load", "", "3 a #FF0000 Load 0"},
       {true, " 3,a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "2147483648,a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, ",a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "2,a,FF0000", "Not enough arguments for LINE", ""},
       {true, "2,a,FF0000,Load,BAR", "Unknown LINE argument: BAR", ""},
       {true, "2,a,FF0000:x,Load", "Invalid LINE color: FF0000:x", ""},
       {true, "2,,FF0000,Load", "Invalid LINE variable name: ", ""},
   };
   for (const Case& c : cases)
   {
      RRDGraphOptions options;
      std::string message;
      const bool taken = c.line ? parseRrdGraphLineQueryArg(c.value, &options, &message)
                                : parseRrdGraphAreaQueryArg(c.value, &options, &message);
      EXPECT_EQ(c.message, message) << c.value;
      ASSERT_EQ(c.message.empty(), taken) << c.value;
      // Only the last entry ends up in item, which is enough since a case appends at most one.
      // Areas have no width, so their item starts with 0.
      std::string item;
      for (const RRDGraphLine& line : options.lines)
         item = std::to_string(line.width) + " " + line.vname + " " + line.color + " " +
                line.legend + " " + (line.stack ? "1" : "0");
      for (const RRDGraphArea& area : options.areas)
         item = "0 " + area.vname + " " + area.color + " " + area.legend + " " +
                (area.stack ? "1" : "0");
      EXPECT_EQ(c.item, item) << c.value;
      // A refusal must leave both lists empty, and success must add to exactly one of them.
      EXPECT_EQ(taken ? 1u : 0u, options.lines.size() + options.areas.size()) << c.value;
   }
}

// Each item kind holds at most its bound; the next one is refused and adds
// nothing, whatever it holds.
TEST(ChartQueryTests, ItemsOfOneRequestAreBounded)
{
   // Both bounds are pinned at 64, so the case table below exercises the real limits.
   EXPECT_EQ(64u, kMaxChartSeries);
   EXPECT_EQ(64u, kMaxChartDataDefinitions);
   struct Case
   {
      const char* what;
      std::size_t bound;
      // Reads one valid item into the options; the count they then hold.
      std::function<bool(RRDGraphOptions&, RRDDumpOptions&, std::string*)> add;
      std::function<std::size_t(const RRDGraphOptions&, const RRDDumpOptions&)> count;
   };
   const Case cases[] = {
       {"data[]", kMaxChartDataDefinitions,
        [](RRDGraphOptions&, RRDDumpOptions& dump, std::string* pMessage) {
           return parseRrdGraphDataQueryArg("DEF,a,system.cpu,value,AVERAGE", &dump, pMessage);
        },
        [](const RRDGraphOptions&, const RRDDumpOptions& dump) {
           return dump.data.size();
        }},
       {"xport[]", kMaxChartSeries,
        [](RRDGraphOptions&, RRDDumpOptions& dump, std::string* pMessage) {
           return parseRrdXportQueryArg("a,CPU", &dump, pMessage);
        },
        [](const RRDGraphOptions&, const RRDDumpOptions& dump) {
           return dump.xports.size();
        }},
       // Lines and areas share their bound.
       {"line[] and area[]", kMaxChartSeries,
        [](RRDGraphOptions& graph, RRDDumpOptions&, std::string* pMessage) {
           // Alternating on the combined count fills the shared bound with 32 lines and 32 areas.
           // The 65th call, made at 64 entries, is a line, and it must still be refused because
           // the limit covers both kinds together.
           return (graph.lines.size() + graph.areas.size()) % 2 == 0
                      ? parseRrdGraphLineQueryArg("1,a,FF0000,Load", &graph, pMessage)
                      : parseRrdGraphAreaQueryArg("a,00FF00,Mem", &graph, pMessage);
        },
        [](const RRDGraphOptions& graph, const RRDDumpOptions&) {
           return graph.lines.size() + graph.areas.size();
        }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.what);
      RRDGraphOptions graph;
      RRDDumpOptions dump;
      std::string message;
      // Every add within the bound must succeed; the failure note prints the index and message to
      // show where an early refusal happened.
      for (std::size_t i = 0; i < c.bound; ++i)
         ASSERT_TRUE(c.add(graph, dump, &message)) << i << ": " << message;
      EXPECT_FALSE(c.add(graph, dump, &message));
      // The refusal names the item kind and its bound, for example "Too many xport[] values (at
      // most 64)".
      EXPECT_EQ("Too many " + std::string(c.what) + " values (at most " + std::to_string(c.bound) +
                    ")",
                message);
      // The count stays at the bound, which shows that the refused item appended nothing.
      EXPECT_EQ(c.bound, c.count(graph, dump));
   }
}

// The reply is JSON text, which must be UTF-8: a legend must be UTF-8.
TEST(ChartQueryTests, TextIsUtf8OnlyWhenEverySequenceIsWhole)
{
   struct Case
   {
      std::string text;
      bool utf8;
   };
   // Whole multi-byte sequences pass, while every sequence that is cut short or malformed must
   // fail. The empty text counts as valid.
   const Case cases[] = {
       {"", true},
       {"plain ASCII", true},
       {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88", true},
       {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
       {"\xFF\xFE", false},
       {"\xC3", false},
       {"\xE2\x82", false},
       {"a\x80", false},
       // Overlong forms, surrogates, beyond U+10FFFF.
       {"\xC0\xAF", false},
       {"\xE0\x80\xAF", false},
       {"\xED\xA0\x80", false},
       {"\xF4\x90\x80\x80", false},
       {"\xF8\x88\x80\x80\x80", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.utf8, isUtf8(c.text)) << core::peer_text::escapeNonGraphicBytes(c.text);
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
