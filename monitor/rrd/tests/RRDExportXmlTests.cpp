#include <monitor/rrd/RRDExportXml.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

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
       // rrdtool does not escape legends; a bare "&" stays as it is.
       {xport(meta("600", "60", "1", legend({"A & B &amp; C"})), ""), {"A & B & C"}},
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

TEST(RRDExportXmlTests, OutputThatIsNotXmlCannotBeParsed)
{
   const std::string cases[] = {
       "",
       "ERROR: opening 'x.rrd': No such file or directory",
       "prefix <?xml version=\"1.0\"?><xport><meta>",
       std::string(kDeclaration) + "<xport><meta><start>600</start",
   };
   for (const std::string& output : cases)
   {
      std::vector<RRDDataSeries> series;
      core::Error error = parseDump(output, &series);
      ASSERT_TRUE(error) << output;
      EXPECT_EQ(EPROTO, error.code().value());
      EXPECT_EQ("Could not parse XML", error.getProperty("description"));
      EXPECT_FALSE(error.getProperty("what").empty());
      EXPECT_EQ(core::peer_text::forLogLine(output), error.getProperty("xml"))
          << "the output as a log line takes it, text before it included";
      EXPECT_TRUE(series.empty());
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

// The shape of a text as rapidxml itself parses it, as the reader does, or
// nothing when it refuses the text.
std::optional<XmlShape> rapidxmlShape(std::string text)
{
   auto pDocument = std::make_unique<rapidxml::xml_document<char>>();
   try
   {
      pDocument->parse<rapidxml::parse_fastest>(&text[0]);
   }
   catch (const rapidxml::parse_error&)
   {
      return std::nullopt;
   }
   XmlShape shape;
   // Depth first, without recursion: the node and its depth.
   std::vector<std::pair<const rapidxml::xml_node<char>*, std::size_t>> pending = {
       {pDocument.get(), 0}};
   while (!pending.empty())
   {
      const auto [pNode, depth] = pending.back();
      pending.pop_back();
      shape.depth = std::max(shape.depth, depth);
      for (auto* pAttribute = pNode->first_attribute(); pAttribute;
           pAttribute = pAttribute->next_attribute())
         ++shape.nodes;
      for (auto* pChild = pNode->first_node(); pChild; pChild = pChild->next_sibling())
      {
         ++shape.nodes;
         pending.emplace_back(pChild, depth + 1);
      }
   }
   return shape;
}

// A text the shape reader reads, rapidxml parses to the same depth and
// nodes; one that rapidxml refuses, the reader refuses. It may refuse more:
// what rrdtool never prints.
void expectShapeOfRapidxml(const std::string& text)
{
   XmlShape shape;
   const bool read = readXmlShape(text, &shape);
   const std::optional<XmlShape> parsed = rapidxmlShape(text);
   if (!parsed)
   {
      EXPECT_FALSE(read) << "'" << text << "'";
      return;
   }
   if (!read)
      return;
   EXPECT_EQ(parsed->depth, shape.depth) << "'" << text << "'";
   EXPECT_EQ(parsed->nodes, shape.nodes) << "'" << text << "'";
}

TEST(RRDExportXmlTests, TheShapeOfATextIsWhatRapidxmlMakesOfIt)
{
   struct Case
   {
      std::string text;
      bool read;
      std::size_t depth;
      std::size_t nodes;
   };
   const Case cases[] = {
       {"", true, 0, 0},
       {std::string(kDeclaration) + "<xport><meta/><data><row><v>1</v></row></data></xport>", true,
        4, 5},
       {" \t\r\n<a/>\n", true, 1, 1},
       {"<a><b><c><d><e></e></d></c></b></a>", true, 5, 5},
       {"<a></a><b><c/></b>", true, 2, 3},
       // An end tag's name is not matched, and may be left out.
       {"<a><b></c></>", true, 2, 2},
       // A name takes "<", "=" and "!", and "/" and ">" end it.
       {"<a<b=!></a<b=!  >", true, 1, 1},
       // What rapidxml skips whole: comments and processing instructions.
       {"<a><!-- <b> --><?pi <d>?>text<!----></a>", true, 1, 1},
       {"<?xml version=\"1.0\"?><!-- > --><a/>", true, 1, 1},
       {"<a><!---><b></b>--></a>", true, 1, 1},
       // What rrdtool never prints, and rapidxml reads: refused.
       {"<a x='1'/>", false, 1, 1},
       {"<a><![CDATA[<b>]]></a>", false, 1, 1},
       {"<!DOCTYPE x [<!ELEMENT a [<b>]> ]><a/>", false, 0, 0},
       {"<a><!other></a>", false, 1, 1},
       // What rapidxml refuses: text at the top level, a name missing, an
       // end tag at the top, markup or a document cut short.
       {"text<a/>", false, 0, 0},
       {"< a/>", false, 0, 0},
       {"</a>", false, 0, 0},
       {"<a>", false, 1, 1},
       {"<a><b>", false, 2, 2},
       {"<a/ >", false, 1, 1},
       {"<a></a x>", false, 1, 1},
       {"<a><!-- -></a>", false, 1, 1},
       {"<?pi", false, 0, 0},
       // A NUL byte, where rapidxml stops reading, whatever comes after it.
       {std::string("<a/>\0<b>", 8), false, 0, 0},
   };
   for (const Case& c : cases)
   {
      XmlShape shape;
      EXPECT_EQ(c.read, readXmlShape(c.text, &shape)) << "'" << c.text << "'";
      EXPECT_EQ(c.depth, shape.depth) << "'" << c.text << "'";
      EXPECT_EQ(c.nodes, shape.nodes) << "'" << c.text << "'";
      if (c.text.find('\0') == std::string::npos)
         expectShapeOfRapidxml(c.text);
   }
}

// Texts made at random of pieces of markup, mostly those of documents and
// now and then any other: whatever the reader reads, rapidxml nests as it
// says, and whatever rapidxml refuses, it refuses.
TEST(RRDExportXmlTests, TheShapeReaderAgreesWithRapidxmlOnTextsMadeAtRandom)
{
   const std::vector<std::string> documentPieces = {"<a>", "</a>", "<b/>", "<c >",       "</ >",
                                                    "x",   " ",    "\n",   "<!-- c -->", "<?p q?>"};
   const std::vector<std::string> otherPieces = {
       "<",  ">",  "/",  "?",  "!",    "-",   "[",         "]",   "=",          "'",      "\"",
       "</", "/>", "<?", "?>", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE ", " x='1'", "<?xml "};
   std::mt19937 random(20261216);
   std::uniform_int_distribution<std::size_t> documentPiece(0, documentPieces.size() - 1);
   std::uniform_int_distribution<std::size_t> otherPiece(0, otherPieces.size() - 1);
   std::uniform_int_distribution<int> length(0, 24);
   std::uniform_int_distribution<int> percent(0, 99);
   std::size_t nested = 0;
   for (int i = 0; i < 100000 && !testing::Test::HasFailure(); ++i)
   {
      std::string text;
      for (int n = length(random); n > 0; --n)
         text += percent(random) < 90 ? documentPieces[documentPiece(random)]
                                      : otherPieces[otherPiece(random)];
      expectShapeOfRapidxml(text);
      XmlShape shape;
      nested += readXmlShape(text, &shape) && shape.depth > 1 ? 1 : 0;
   }
   // Enough of them are documents of nested elements to tell.
   EXPECT_LT(500u, nested);
}

// A child that prints what rrdtool never would cannot make rapidxml recurse
// as deep as the text: a document nested deeper than rrdtool's, or with more
// elements than the largest export, is refused unread.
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
       {std::string(kDeclaration) + "<xport>" + repeated("<v/>", kMaxExportXmlNodes) + "</xport>",
        "more than " + std::to_string(kMaxExportXmlNodes) + " elements"},
       // Cut short, as a child stopped for printing too much leaves it.
       {std::string(kDeclaration) + repeated("<a>", 200000), "elements nested deeper than 5"},
       {std::string(kDeclaration) + "<xport><meta>", "the output is not well-formed XML"},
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

// The reply is JSON text, which must be UTF-8: a legend that is not, as a
// wrapper in rrdtool's place may print, fails the reading.
TEST(RRDExportXmlTests, TextIsUtf8OnlyWhenEverySequenceIsWhole)
{
   struct Case
   {
      std::string text;
      bool utf8;
   };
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

   for (const std::string& entry : {std::string("\xFF\xFE"), std::string("&#xD800;")})
   {
      std::vector<RRDDataSeries> series;
      core::Error error = parseDump(xport(meta("600", "60", "1", legend({entry})), ""), &series);
      ASSERT_TRUE(error) << entry;
      EXPECT_EQ(EINVAL, error.code().value());
      EXPECT_EQ("legend is not UTF-8", error.getProperty("what"));
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
