// The replies of exports, byte for byte: rrdtool's output for each, the
// route and query asked, and the body and entity tag answered. The bytes are
// those that the reply writer of the JSON value tree gave for the same
// output, and any other writer must give them too. Shared by the reply
// writer's tests and the endpoint's, which serve them.
#ifndef VEXMOOR_MONITOR_RRD_TESTS_CHART_REPLY_CASES_HPP
#define VEXMOOR_MONITOR_RRD_TESTS_CHART_REPLY_CASES_HPP

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace chart_test {

// rrdtool's XML for an export: the meta data, one legend per column and the
// rows of value texts, laid out as rrdtool 1.7 lays them out.
inline std::string exportXml(const std::string& start, const std::string& step,
                             const std::vector<std::string>& legends,
                             const std::vector<std::vector<std::string>>& rows)
{
   // The rows and columns counts come from the sizes of the vectors, so they always match what is
   // written below, and the end element repeats the start text; the row times in a reply come from
   // start and step alone.
   std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n  <meta>\n"
                     "    <start>" +
                     start + "</start>\n    <end>" + start + "</end>\n    <step>" + step +
                     "</step>\n    <rows>" + std::to_string(rows.size()) +
                     "</rows>\n    <columns>" + std::to_string(legends.size()) +
                     "</columns>\n    <legend>\n";
   // Legends go in as they stand, unescaped, so a legend that holds entity text such as "&amp;"
   // reaches the reader as an entity to decode, as in the "legends escaped and decoded" case.
   for (const std::string& legend : legends)
      xml += "      <entry>" + legend + "</entry>\n";
   // Closes the legend and meta elements and opens data, which stays empty when there are no rows,
   // as in the "series without points" and "no series" cases.
   xml += "    </legend>\n  </meta>\n  <data>\n";
   // Each row's values are written as given, with no check against the number of legends.
   for (const std::vector<std::string>& row : rows)
   {
      // A row has no time child, only its values, so the times must come from the meta start and
      // step.
      xml += "    <row>";
      // One v element per value text, copied as it is; "NaN", "inf" or "+3.25" stay in the letters
      // given.
      for (const std::string& value : row)
         xml += "<v>" + value + "</v>";
      // One row per line, as in kRecordedExport.
      xml += "</row>\n";
   }
   // The closing tags end with a newline, like rrdtool's own output in kRecordedExport.
   return xml + "  </data>\n</xport>\n";
}

// The day of 16 series that the benchmark exports (289 rows of five
// minutes), with values of every magnitude from 1e-21 to 1e+20, of both
// signs, as rrdtool prints them, and a NaN now and then.
inline std::string dayOfSixteenSeries()
{
   // Sixteen columns named "series 0" to "series 15".
   std::vector<std::string> legends;
   for (int k = 0; k < 16; ++k)
      legends.push_back("series " + std::to_string(k));
   // 289 rows at a step of 300 seconds span 288 × 300 = 86400 seconds from the first time to the
   // last.
   std::vector<std::vector<std::string>> rows(289);
   for (std::size_t i = 0; i < rows.size(); ++i)
   {
      // Fills the row column by column, so each row ends with exactly sixteen values.
      for (int k = 0; k < 16; ++k)
      {
         // Counts the cells row by row; every 37th cell is NaN. For example, cell 0 (i=0, k=0) and
         // cell 37 (i=2, k=5) are NaN. Of the 4624 cells, 125 are NaN, the multiples of 37 from 0
         // to 4588.
         if ((i * 16 + static_cast<std::size_t>(k)) % 37 == 0)
         {
            rows[i].push_back("NaN");
            // A NaN cell gets no value computed, so the sign rule below never applies to it.
            continue;
         }
         // The power of ten runs from 10^-21 to 10^19 as (7i + 3k) mod 41 goes from 0 to 40. For
         // example, i=0 and k=1 give 4/7 × 10^(3 − 21), about 5.714e-19.
         const double value = static_cast<double>((i + 1) * static_cast<std::size_t>(k + 3)) / 7.0 *
                              std::pow(10.0, static_cast<double>((i * 7 + k * 3) % 41) - 21);
         // "%.10e" prints at most a sign, a digit, a point, ten digits, "e", a sign and three
         // exponent digits, which is 18 characters plus the terminator, well within 32.
         char text[32];
         // The sign alternates with i + k. The example cell i=0, k=1 has an odd sum, so it is
         // printed negated, as "-5.7142857143e-19".
         std::snprintf(text, sizeof text, "%.10e", (i + k) % 2 == 0 ? value : -value);
         rows[i].push_back(text);
      }
   }
   // The start and step are given as text, so the meta holds exactly "1797309000" and "300".
   return exportXml("1797309000", "300", legends, rows);
}

// What rrdtool printed for the known file: "CPU" and an unnamed column.
const char* const kRecordedExport =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n  <meta>\n"
    "    <start>1700000100</start>\n    <end>1700000280</end>\n    <step>60</step>\n"
    "    <rows>4</rows>\n    <columns>2</columns>\n    <legend>\n      <entry>CPU</entry>\n"
    "      <entry></entry>\n    </legend>\n  </meta>\n  <data>\n"
    "    <row><v>1.0000000000e+00</v><v>1.0000000000e+01</v></row>\n"
    "    <row><v>2.5000000000e+00</v><v>2.0000000000e+01</v></row>\n"
    "    <row><v>NaN</v><v>3.0000000000e+01</v></row>\n"
    "    <row><v>4.0000000000e+00</v><v>4.0000000000e+01</v></row>\n  </data>\n</xport>\n";

// The Flot reply to kRecordedExport, with its NaN point written as 0.
const char* const kRecordedFlotReply = R"json([
    {
        "data" : [
            [
                1700000100000.000,
                1.000000000000000
            ],
            [
                1700000160000.000,
                2.500000000000000
            ],
            [
                1700000220000.000,
                0
            ],
            [
                1700000280000.000,
                4.000000000000000
            ]
        ],
        "label" : "CPU"
    },
    {
        "data" : [
            [
                1700000100000.000,
                10.00000000000000
            ],
            [
                1700000160000.000,
                20.00000000000000
            ],
            [
                1700000220000.000,
                30.00000000000000
            ],
            [
                1700000280000.000,
                40.00000000000000
            ]
        ],
        "label" : ""
    }
])json";

// The reply with its one NaN point (written as 0) written as nanText.
inline std::string withNanPoint(std::string reply, const std::string& nanText)
{
   // The needle includes the newline and the sixteen-space indent of a point's value line, so it
   // cannot match a 0 digit inside a longer number. Only the first match is replaced, and the
   // reply must hold one; otherwise find gives npos and replace throws std::out_of_range.
   const std::string zero = "\n                0\n";
   // For example, withNanPoint(kRecordedFlotReply, "\"NaN\"") turns the CPU point at 1700000220000
   // from 0 into "NaN", adding four bytes.
   return reply.replace(reply.find(zero), zero.size(), "\n                " + nanText + "\n");
}

// The reply with its series' names under the key given.
inline std::string withLabelKey(std::string reply, const std::string& key)
{
   // Every series' key is renamed, not just the first. With preserveNan the Rickshaw route still
   // answers with Flot's [milliseconds, value] pairs, so its expected body is the Flot reply with
   // only the key changed.
   boost::algorithm::replace_all(reply, "\"label\" : ", "\"" + key + "\" : ");
   return reply;
}

// One expected exchange: the output rrdtool gave, the request that asked for it, and what must be
// answered.
struct ReplyCase
{
   // Shown by the tests' traces to tell the cases apart.
   const char* name;
   // The route and the query before the definitions.
   std::string route;
   // The rrdtool output that the reply writer's tests hand to parseDump.
   std::string xml;
   // The whole body, or for a long one its length.
   std::string body;
   // Zero means the body is compared whole. Otherwise the body is empty and only the reply's size
   // in bytes is compared with this length.
   std::size_t length;
   // The entity tag expected with this reply, written as decimal digits.
   std::string eTag;
};

// The list is built anew on each call, so dayOfSixteenSeries runs three times per call. Its two
// Flot lengths differ by 465475 − 464975 = 500 bytes: 125 NaN points, each written as "NaN" in
// quotes instead of 0, four bytes longer.
inline std::vector<ReplyCase> replyCases()
{
   // Flot times are milliseconds and Rickshaw's are seconds. In "times of odd starts" the start
   // 1999999999 and step 7 give rows at 1999999999, 2000000006 and 2000000013 seconds, written as
   // 1999999999000.000 and so on, with the NaN row's value as 0.
   return {
       {"flot", "/rrd_export_flot?", kRecordedExport, kRecordedFlotReply, 0, "267106081"},
       {"flot, NaN kept", "/rrd_export_flot?preserveNan=1&", kRecordedExport,
        withNanPoint(kRecordedFlotReply, "\"NaN\""), 0, "188436268"},
       {"rickshaw", "/rrd_export_rickshaw?", kRecordedExport,
        R"json([
    {
        "data" : [
            {
                "x" : 1700000100.000000,
                "y" : 1.000000000000000
            },
            {
                "x" : 1700000160.000000,
                "y" : 2.500000000000000
            },
            {
                "x" : 1700000220.000000,
                "y" : 0
            },
            {
                "x" : 1700000280.000000,
                "y" : 4.000000000000000
            }
        ],
        "name" : "CPU"
    },
    {
        "data" : [
            {
                "x" : 1700000100.000000,
                "y" : 10.00000000000000
            },
            {
                "x" : 1700000160.000000,
                "y" : 20.00000000000000
            },
            {
                "x" : 1700000220.000000,
                "y" : 30.00000000000000
            },
            {
                "x" : 1700000280.000000,
                "y" : 40.00000000000000
            }
        ],
        "name" : ""
    }
])json",
        0, "349547676"},
       {"rickshaw, NaN kept", "/rrd_export_rickshaw?preserveNan=1&", kRecordedExport,
        withLabelKey(withNanPoint(kRecordedFlotReply, "\"NaN\""), "name"), 0, "2775359336"},
       {"legends escaped and decoded", "/rrd_export_flot?",
        exportXml("600", "60", {"say \"hi\" \\ a/b", "caf\xc3\xa9\t", "A &amp; B &lt;C&gt;"},
                  {{"1", "2", "3"}}),

        "[\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                1.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"say \\\"hi\\\" \\\\ a/b\"\n"
        "    },\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                2.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"caf\xc3"
        "\xa9"
        "\\t\"\n"
        "    },\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                3.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"A & B <C>\"\n"
        "    }\n"
        "]",
        0, "633099815"},
       {"series without points", "/rrd_export_flot?", exportXml("600", "60", {"A", "B"}, {}),
        R"json([
    {
        "data" : [
        ],
        "label" : "A"
    },
    {
        "data" : [
        ],
        "label" : "B"
    }
])json",
        0, "2399698915"},
       {"no series", "/rrd_export_rickshaw?", exportXml("600", "60", {}, {}),
        R"json([
])json",
        0, "1889394048"},
       {"reals of every form", "/rrd_export_rickshaw?",
        exportXml("0", "1", {"x"},
                  {{"0"},
                   {"-0"},
                   {"1.5e+01"},
                   {"+3.25"},
                   {"12"},
                   {"1e-5"},
                   {"0.0001"},
                   {"1e-4"},
                   {"123456789012345678"},
                   {"1234567890123456"},
                   {"999999999999999.9"},
                   {"9999999999999999"},
                   {"9.9999999999999995e15"},
                   {"1e15"},
                   {"1e16"},
                   {"-2.5e-300"},
                   {"4.9e-324"},
                   {"1.7976931348623157e308"},
                   {"inf"},
                   {"-Infinity"},
                   {"nan"},
                   {"0.1"},
                   {"1e-400"},
                   {".5"},
                   {"5."}}),

        R"json([
    {
        "data" : [
            {
                "x" : 0.000000000000000,
                "y" : 0.000000000000000
            },
            {
                "x" : 1.000000000000000,
                "y" : -0.000000000000000
            },
            {
                "x" : 2.000000000000000,
                "y" : 15.00000000000000
            },
            {
                "x" : 3.000000000000000,
                "y" : 3.250000000000000
            },
            {
                "x" : 4.000000000000000,
                "y" : 12.00000000000000
            },
            {
                "x" : 5.000000000000000,
                "y" : 1.000000000000000e-05
            },
            {
                "x" : 6.000000000000000,
                "y" : 0.0001000000000000000
            },
            {
                "x" : 7.000000000000000,
                "y" : 0.0001000000000000000
            },
            {
                "x" : 8.000000000000000,
                "y" : 1.234567890123457e+17
            },
            {
                "x" : 9.000000000000000,
                "y" : 1234567890123456.0
            },
            {
                "x" : 10.00000000000000,
                "y" : 999999999999999.9
            },
            {
                "x" : 11.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 12.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 13.00000000000000,
                "y" : 1000000000000000.0
            },
            {
                "x" : 14.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 15.00000000000000,
                "y" : -2.500000000000000e-300
            },
            {
                "x" : 16.00000000000000,
                "y" : 4.940656458412465e-324
            },
            {
                "x" : 17.00000000000000,
                "y" : 1.797693134862316e+308
            },
            {
                "x" : 18.00000000000000,
                "y" : null
            },
            {
                "x" : 19.00000000000000,
                "y" : null
            },
            {
                "x" : 20.00000000000000,
                "y" : 0
            },
            {
                "x" : 21.00000000000000,
                "y" : 0.1000000000000000
            },
            {
                "x" : 22.00000000000000,
                "y" : 0.000000000000000
            },
            {
                "x" : 23.00000000000000,
                "y" : 0.5000000000000000
            },
            {
                "x" : 24.00000000000000,
                "y" : 5.000000000000000
            }
        ],
        "name" : "x"
    }
])json",
        0, "4127139380"},
       {"times of odd starts", "/rrd_export_flot?",
        exportXml("1999999999", "7", {"t"}, {{"1"}, {"2"}, {"NaN"}}),
        R"json([
    {
        "data" : [
            [
                1999999999000.000,
                1.000000000000000
            ],
            [
                2000000006000.000,
                2.000000000000000
            ],
            [
                2000000013000.000,
                0
            ]
        ],
        "label" : "t"
    }
])json",
        0, "1477047913"},
       {"times out of range", "/rrd_export_rickshaw?",
        exportXml("99999999999999", "1", {"t"}, {{"1"}}),
        R"json([
    {
        "data" : [
            {
                "x" : 9223372036854.775,
                "y" : 1.000000000000000
            }
        ],
        "name" : "t"
    }
])json",
        0, "4276337536"},
       {"a day of 16 series", "/rrd_export_flot?", dayOfSixteenSeries(), "", 464975, "2135927942"},
       {"a day of 16 series, NaN kept", "/rrd_export_flot?preserveNan=1&", dayOfSixteenSeries(), "",
        465475, "3838741335"},
       {"a day of 16 series, rickshaw", "/rrd_export_rickshaw?", dayOfSixteenSeries(), "", 520447,
        "3361402551"},
   };
}

} // namespace chart_test
} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
