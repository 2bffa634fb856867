#include <monitor/rrd/RRDExportXml.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

std::string meta(const std::string& start, const std::string& step, const std::string& columns,
                 const std::string& legend)
{
   return "<meta><start>" + start + "</start><end>900</end><step>" + step +
          "</step><rows>3</rows><columns>" + columns + "</columns>" + legend + "</meta>";
}

std::string legend(const std::vector<std::string>& entries)
{
   std::string text = "<legend>";
   for (const std::string& entry : entries)
      text += "<entry>" + entry + "</entry>";
   return text + "</legend>";
}

std::string xport(const std::string& metaText, const std::string& dataText)
{
   return std::string(kDeclaration) + "<xport>" + metaText + dataText + "</xport>";
}

// Two columns, start 600, step 60.
std::string twoColumns(const std::string& dataText)
{
   return xport(meta("600", "60", "2", legend({"CPU", "Mem"})), dataText);
}

double nan()
{
   return std::numeric_limits<double>::quiet_NaN();
}

struct Point
{
   double seconds;
   double value;
};

void expectPoints(const std::vector<Point>& expected, const RRDDataSeries& series)
{
   ASSERT_EQ(expected.size(), series.points.size()) << series.name;
   for (std::size_t i = 0; i < expected.size(); ++i)
   {
      EXPECT_EQ(core::date_time::timeFromSecondsSinceEpoch(expected[i].seconds),
                series.points[i].first)
          << series.name << " " << i;
      if (std::isnan(expected[i].value))
         EXPECT_TRUE(std::isnan(series.points[i].second)) << series.name << " " << i;
      else
         EXPECT_DOUBLE_EQ(expected[i].value, series.points[i].second) << series.name << " " << i;
   }
}

TEST(RRDExportXmlTests, RowTimesComeFromStartAndStep)
{
   // The times the rows carry are not read, nor are other children of a row.
   const std::string output =
       "rrdtool says hello\n" + twoColumns("<data>"
                                           "<row><t>1</t><v>1.5e+01</v><v>NaN</v></row>\n"
                                           "<row><t>1</t><v>-2</v><x>7</x><v>nan</v></row>\n"
                                           "<row><t>1</t><v>0.25</v><v>-Inf</v></row>"
                                           "</data>");
   std::vector<RRDDataSeries> series;
   ASSERT_FALSE(parseDump(output, &series));
   ASSERT_EQ(2u, series.size());
   EXPECT_EQ("CPU", series[0].name);
   EXPECT_EQ("Mem", series[1].name);
   expectPoints({{600, 15}, {660, -2}, {720, 0.25}}, series[0]);
   expectPoints({{600, nan()}, {660, nan()}, {720, -std::numeric_limits<double>::infinity()}},
                series[1]);
}

// A value is NaN or infinity in letters, in any case and with an optional
// sign, or else a whole decimal number within a double's range (one too small
// for it is 0); anything else is not a number.
TEST(RRDExportXmlTests, ValuesAreNumbersOrNaNAndInfinityInLetters)
{
   const double inf = std::numeric_limits<double>::infinity();
   struct Case
   {
      std::string text;
      bool read;
      double value;
   };
   const Case cases[] = {
       {"1.0000000000e+00", true, 1},
       {"-2.5000000000e-03", true, -0.0025},
       {"+3.25", true, 3.25},
       {"-2", true, -2},
       {"007", true, 7},
       {".5", true, 0.5},
       {"5.", true, 5},
       {"1E5", true, 1e5},
       {"4.9e-324", true, 4.9e-324},
       {"1e-400", true, 0},
       {"NaN", true, nan()},
       {"nan", true, nan()},
       {"+NAN", true, nan()},
       {"-nan", true, nan()},
       {"inf", true, inf},
       {"-Infinity", true, -inf},
       {"+INF", true, inf},
       {"", false, 0},
       {"+", false, 0},
       {"-", false, 0},
       {"+-1", false, 0},
       {"++1", false, 0},
       {" 1", false, 0},
       {"1 ", false, 0},
       {"0x10", false, 0},
       {"1,5", false, 0},
       {"1e", false, 0},
       {"1e999", false, 0},
       {"-1e999", false, 0},
       {"infinit", false, 0},
       {"nanx", false, 0},
   };
   for (const Case& c : cases)
   {
      std::vector<RRDDataSeries> series;
      const core::Error error =
          parseDump(twoColumns("<data><row><v>0</v><v>" + c.text + "</v></row></data>"), &series);
      if (!c.read)
      {
         ASSERT_TRUE(error) << c.text;
         EXPECT_EQ("Bad cast parsing XML", error.getProperty("description")) << c.text;
         EXPECT_EQ(c.text, error.getProperty("xml-node"));
         continue;
      }
      ASSERT_FALSE(error) << c.text << ": " << error.summary();
      ASSERT_EQ(2u, series.size());
      expectPoints({{600, c.value}}, series[1]);
   }
}

TEST(RRDExportXmlTests, DocumentsWithoutRowsOrColumns)
{
   struct Case
   {
      std::string output;
      std::vector<std::string> names;
   };
   const Case cases[] = {
       {twoColumns("<data></data>"), {"CPU", "Mem"}},
       {twoColumns(""), {"CPU", "Mem"}},
       {xport(meta("600", "60", "0", ""), "<data><row></row></data>"), {}},
       // Entities are decoded; the query refuses what rrdtool would have to
       // escape.
       {xport(meta("600", "60", "1", legend({"A &amp; B &lt;C&gt; &#xE9;"})), ""),
        {"A & B <C> \xC3\xA9"}},
       // UTF-8, whatever the declaration says.
       {xport(meta("600", "60", "1", legend({"caf\xC3\xA9"})), ""), {"caf\xC3\xA9"}},
       // What no export holds, but any XML may: attributes, CDATA, comments
       // and processing instructions.
       {xport(meta("600", "60", "1",
                   "<legend a='1'><!-- x --><entry><![CDATA[<A>]]><?p q?></entry></legend>"),
              ""),
        {"<A>"}},
       // Five levels deep, the most: an element in a legend's entry.
       {xport(meta("600", "60", "1", "<legend><entry>A<b>B</b></entry></legend>"), ""), {"A"}},
       // More legends than columns: the extra ones name nothing.
       {xport(meta("600", "60", "1", legend({"A", "B"})), ""), {"A"}},
       // The first child of the legend counts whatever its name.
       {xport(meta("600", "60", "2", "<legend><first>A</first><entry>B</entry></legend>"), ""),
        {"A", "B"}},
   };
   for (const Case& c : cases)
   {
      std::vector<RRDDataSeries> series;
      ASSERT_FALSE(parseDump(c.output, &series)) << c.output;
      ASSERT_EQ(c.names.size(), series.size()) << c.output;
      for (std::size_t i = 0; i < series.size(); ++i)
      {
         EXPECT_EQ(c.names[i], series[i].name);
         EXPECT_TRUE(series[i].points.empty());
      }
   }
}

// Output that is not well-formed XML, in any part: cut short, malformed,
// binary, a legend that is not UTF-8 (rrdtool writes one as it got it), or
// a document type, whose entities could make the text many times longer.
TEST(RRDExportXmlTests, OutputThatIsNotXmlCannotBeParsed)
{
   const std::string lineOne = " at line 1, column ";
   struct Case
   {
      std::string output;
      // What "what" begins with.
      std::string what;
   };
   const Case cases[] = {
       {"", "no XML declaration in the output"},
       {"ERROR: opening 'x.rrd': No such file or directory", "no XML declaration in the output"},
       {"prefix <?xml version=\"1.0\"?><xport><meta>", "no element found" + lineOne},
       {std::string(kDeclaration) + "<xport><meta><start>600</start", "unclosed token"},
       {std::string(kDeclaration) + "<xport></meta>", "mismatched tag"},
       {std::string(kDeclaration) + "text<xport/>", "not well-formed (invalid token)"},
       {std::string(kDeclaration) + "<xport/><xport/>", "junk after document element"},
       {xport(meta("600", "60", "1", legend({"A & B"})), ""), "not well-formed (invalid token)"},
       {xport(meta("600", "60", "1", legend({"&lt;A&gt; &nbsp;"})), ""), "undefined entity"},
       {xport(meta("600", "60", "1", legend({"caf\xE9"})), ""), "not well-formed (invalid token)"},
       {xport(meta("600", "60", "1", legend({"\xFF\xFE"})), ""), "not well-formed (invalid token)"},
       {xport(meta("600", "60", "1", legend({"&#xD800;"})), ""),
        "reference to invalid character number"},
       {xport(meta("600", "60", "1", legend({"a\x01"})), ""), "not well-formed (invalid token)"},
       {std::string(kDeclaration) + std::string("<xport>\0</xport>", 17),
        "not well-formed (invalid token)"},
       {std::string(kDeclaration) + "<xport>\x89PNG\r\n\x1a\n\x00\x00</xport>",
        "not well-formed (invalid token)"},
       {std::string(kDeclaration) + "<!DOCTYPE xport><xport/>",
        "a document type declaration, which no export holds"},
       {std::string(kDeclaration) +
            "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
            "<xport><meta><legend><entry>&b;&b;&b;</entry></legend></meta></xport>",
        "a document type declaration, which no export holds"},
   };
   for (const Case& c : cases)
   {
      const std::string shown = core::peer_text::escapeNonGraphicBytes(c.output);
      std::vector<RRDDataSeries> series;
      core::Error error = parseDump(c.output, &series);
      ASSERT_TRUE(error) << shown;
      EXPECT_EQ(EPROTO, error.code().value()) << shown;
      EXPECT_EQ("Could not parse XML", error.getProperty("description")) << shown;
      EXPECT_EQ(0u, error.getProperty("what").rfind(c.what, 0))
          << shown << ": " << error.getProperty("what");
      EXPECT_EQ(core::peer_text::forLogLine(c.output), error.getProperty("xml"))
          << "the output as a log line takes it, text before it included";
      EXPECT_TRUE(series.empty()) << shown;
   }
}

TEST(RRDExportXmlTests, DocumentsThatBreakTheLayoutAreBadCasts)
{
   struct Case
   {
      std::string output;
      std::string element; // the meta value that is not a whole number
      std::string xmlNode; // the value that is not a number or one too many
   };
   const Case cases[] = {
       // Meta data missing or not whole numbers.
       {std::string(kDeclaration) + "<other/>", "start", ""},
       {xport("", "<data><row><v>1</v></row></data>"), "start", ""},
       {xport(meta("600", "", "1", legend({"A"})), ""), "step", ""},
       {xport(meta("600", "60.0", "1", legend({"A"})), ""), "step", ""},
       {xport(meta(" 600", "60", "1", legend({"A"})), ""), "start", ""},
       {xport(meta("-600", "60", "1", legend({"A"})), ""), "start", ""},
       {xport(meta("600", "60 ", "1", legend({"A"})), ""), "step", ""},
       {xport(meta("600", "60", "two", legend({"A"})), ""), "columns", ""},
       {xport(meta("600", "60", "99999999999", legend({"A"})), ""), "columns", ""},
       // Columns the legends cannot name.
       {xport(meta("600", "60", "-1", legend({"A"})), ""), "", ""},
       {xport(meta("600", "60", "3", legend({"A", "B"})), ""), "", ""},
       {xport(meta("600", "60", "1", ""), "<data><row><v>1</v></row></data>"), "", ""},
       // Values that are not numbers, or one too many.
       {twoColumns("<data><row><v></v><v>1</v></row></data>"), "", ""},
       {twoColumns("<data><row><v>1</v><v>12abc</v></row></data>"), "", "12abc"},
       {twoColumns("<data><row><v>1</v><v>1e999</v></row></data>"), "", "1e999"},
       {twoColumns("<data><row><v>1</v><v>2</v><v>3</v></row></data>"), "", "3"},
   };
   for (const Case& c : cases)
   {
      std::vector<RRDDataSeries> series;
      core::Error error = parseDump(c.output, &series);
      ASSERT_TRUE(error) << c.output;
      EXPECT_EQ(EINVAL, error.code().value()) << c.output;
      EXPECT_EQ("Bad cast parsing XML", error.getProperty("description")) << c.output;
      EXPECT_EQ(c.element, error.getProperty("element")) << c.output;
      EXPECT_EQ(c.xmlNode, error.getProperty("xml-node")) << c.output;
   }
}

// A child that prints what rrdtool never would cannot make the reader hold
// as much as the text: a document nested deeper than rrdtool's, or with more
// elements than the largest export, is refused where it goes beyond.
TEST(RRDExportXmlTests, DeepOrLargeDocumentsAreRefusedUnparsed)
{
   const auto repeated = [](const std::string& text, std::size_t count) {
      std::string all;
      for (std::size_t i = 0; i < count; ++i)
         all += text;
      return all;
   };
   struct Case
   {
      std::string output;
      std::string what;
   };
   const Case cases[] = {
       {std::string(kDeclaration) + repeated("<a>", 200000) + repeated("</a>", 200000),
        "elements nested deeper than 5"},
       {std::string(kDeclaration) + repeated("<a>", 6) + repeated("</a>", 6),
        "elements nested deeper than 5"},
       {std::string(kDeclaration) + "<xport>" + repeated("<v/>", kMaxExportXmlElements) +
            "</xport>",
        "more than " + std::to_string(kMaxExportXmlElements) + " elements"},
       // Cut short, as a child stopped for printing too much leaves it.
       {std::string(kDeclaration) + repeated("<a>", 200000), "elements nested deeper than 5"},
       {std::string(kDeclaration) + "<xport><meta>", "no element found at line 2, column 13"},
   };
   for (const Case& c : cases)
   {
      std::vector<RRDDataSeries> series;
      core::Error error = parseDump(c.output, &series);
      ASSERT_TRUE(error);
      EXPECT_EQ(EPROTO, error.code().value());
      EXPECT_EQ(c.what, error.getProperty("what"));
      EXPECT_TRUE(series.empty());
   }
   // At the bounds, a document is read.
   std::vector<RRDDataSeries> series;
   EXPECT_FALSE(parseDump(xport(meta("600", "60", "1", legend({"A"})),
                                "<data>" + repeated("<row><v>1</v></row>", 401) + "</data>"),
                          &series));
   ASSERT_EQ(1u, series.size());
   EXPECT_EQ(401u, series[0].points.size());
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
