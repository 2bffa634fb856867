#include <monitor/rrd/RRDExportXml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidxml/rapidxml.hpp>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>
#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;

namespace {

using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;

struct DumpMeta
{
   std::uint64_t start = 0;
   std::uint64_t end = 0;
   int step = 0;
   int rows = 0;
   int columns = 0;
   std::vector<std::string> legends;
};

const char* const kXmlDeclaration = "<?xml";

// Bytes as rapidxml's tables class them.
bool isXmlBlank(unsigned char c)
{
   return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Anything but blanks, "/", ">", "?" and NUL.
bool isNameByte(unsigned char c)
{
   return !isXmlBlank(c) && c != '/' && c != '>' && c != '?' && c != '\0';
}

// Where readXmlShape stands: the names say what is read next.
enum class XmlState
{
   // Between markup: blanks at the top level, text in an element.
   Between,
   // After "<".
   Markup,
   // A name, blanks, and ">" (or "/>" for a start tag).
   StartTag,
   EndTag,
   // A comment or a processing instruction (the declaration among them),
   // up to the marker that ends it.
   Skipped
};

Error badCastError(const std::string& what, const core::ErrorLocation& location)
{
   Error error = core::systemError(EINVAL, "Bad cast parsing XML", location);
   error.addProperty("what", what);
   return error;
}

std::string_view valueText(const XmlNode& node)
{
   return std::string_view(node.value(), node.value_size());
}

// The text of the first child element of that name, or the empty text.
std::string_view childText(const XmlNode* pParent, const char* name)
{
   const XmlNode* pChild = pParent == nullptr ? nullptr : pParent->first_node(name);
   return pChild == nullptr ? std::string_view() : valueText(*pChild);
}

const XmlNode* xportChild(const XmlDocument& document, const char* name)
{
   const XmlNode* pXport = document.first_node("xport");
   return pXport == nullptr ? nullptr : pXport->first_node(name);
}

// The whole text as a number with an optional sign: decimal digits for an
// integer (no "-" for an unsigned one); for a double NaN or infinity in
// letters, in any case, or a finite decimal number.
template <typename T> bool wholeNumber(std::string_view text, T* pValue)
{
   // from_chars takes a "-" but no "+".
   const char* const pEnd = text.data() + text.size();
   const char* pNumber = text.data();
   if (text.size() > 1 && text[0] == '+' && text[1] != '-')
      ++pNumber;
   const std::from_chars_result result = std::from_chars(pNumber, pEnd, *pValue);
   if (result.ptr != pEnd)
      return false;
   // A decimal number beyond a double's range, which the stream reader
   // takes when it is too small (as 0) and refuses when it is too large.
   if (std::is_floating_point<T>::value && result.ec == std::errc::result_out_of_range)
      return boost::conversion::try_lexical_convert(std::string(text), *pValue);
   return result.ec == std::errc();
}

// The text of a legend as an XML reader means it. The document is read
// where it lies, which leaves entities as they are; rrdtool writes a legend
// unescaped, so one seldom holds any, and such a one is read again alone.
std::string legendText(const XmlNode& entry)
{
   std::string text(valueText(entry));
   if (text.find('&') == std::string::npos)
      return text;
   std::string element = "<e>" + text + "</e>";
   auto pDocument = std::make_unique<XmlDocument>();
   pDocument->parse<rapidxml::parse_no_data_nodes>(&element[0]);
   const XmlNode* pElement = pDocument->first_node();
   return std::string(pElement->value(), pElement->value_size());
}

Error parseDumpXmlMeta(const XmlDocument& document, DumpMeta* pMeta)
{
   const XmlNode* pMetaNode = xportChild(document, "meta");

   struct Field
   {
      const char* name;
      bool converted;
   };
   const Field fields[] = {
       {"start", wholeNumber(childText(pMetaNode, "start"), &pMeta->start)},
       {"end", wholeNumber(childText(pMetaNode, "end"), &pMeta->end)},
       {"step", wholeNumber(childText(pMetaNode, "step"), &pMeta->step)},
       {"rows", wholeNumber(childText(pMetaNode, "rows"), &pMeta->rows)},
       {"columns", wholeNumber(childText(pMetaNode, "columns"), &pMeta->columns)},
   };
   for (const Field& field : fields)
   {
      if (!field.converted)
      {
         Error error = badCastError("meta value is not a whole number", ERROR_LOCATION);
         error.addProperty("element", field.name);
         return error;
      }
   }
   if (pMeta->columns < 0)
      return badCastError("negative number of columns", ERROR_LOCATION);

   const XmlNode* pLegend = pMetaNode == nullptr ? nullptr : pMetaNode->first_node("legend");
   if (pLegend != nullptr)
   {
      // The first child element whatever its name, then the "entry"
      // elements after it.
      const XmlNode* pEntry = pLegend->first_node();
      while (pEntry != nullptr && pEntry->type() != rapidxml::node_element)
         pEntry = pEntry->next_sibling();
      for (; pEntry != nullptr; pEntry = pEntry->next_sibling("entry"))
      {
         // A name of the reply's JSON text, which must be UTF-8.
         pMeta->legends.push_back(legendText(*pEntry));
         if (!isUtf8(pMeta->legends.back()))
            return badCastError("legend is not UTF-8", ERROR_LOCATION);
      }
   }
   // Every column is named by its legend; a column without one would have
   // its series read from past the end of the legends.
   if (pMeta->legends.size() < static_cast<std::size_t>(pMeta->columns))
   {
      return badCastError(
          "fewer legends (" + core::safe_convert::numberToString(pMeta->legends.size()) +
              ") than columns (" + core::safe_convert::numberToString(pMeta->columns) + ")",
          ERROR_LOCATION);
   }
   return Success();
}

Error parseDumpXmlData(const XmlDocument& document, const DumpMeta& meta,
                       std::vector<RRDDataSeries>* pSeries, std::size_t firstSeries)
{
   const XmlNode* pData = xportChild(document, "data");
   if (pData == nullptr)
      return Success();

   std::vector<const XmlNode*> rows;
   for (const XmlNode* pRow = pData->first_node(); pRow != nullptr; pRow = pRow->next_sibling())
   {
      if (pRow->type() == rapidxml::node_element)
         rows.push_back(pRow);
   }
   for (int column = 0; column < meta.columns; ++column)
      (*pSeries)[firstSeries + static_cast<std::size_t>(column)].points.reserve(rows.size());

   const std::size_t columns = static_cast<std::size_t>(meta.columns);
   for (std::size_t row = 0; row < rows.size(); ++row)
   {
      const double seconds = static_cast<double>(meta.start) +
                             static_cast<double>(row) * static_cast<double>(meta.step);
      const boost::posix_time::ptime time = core::date_time::timeFromSecondsSinceEpoch(seconds);

      std::size_t column = 0;
      for (const XmlNode* pValueNode = rows[row]->first_node("v"); pValueNode != nullptr;
           pValueNode = pValueNode->next_sibling("v"))
      {
         const std::string_view text = valueText(*pValueNode);
         double value = 0;
         if (column >= columns || !wholeNumber(text, &value))
         {
            Error error = badCastError(column >= columns ? "more values in a row than columns"
                                                         : "value is not a number",
                                       ERROR_LOCATION);
            error.addProperty("xml-node", std::string(text));
            return error;
         }
         (*pSeries)[firstSeries + column].points.emplace_back(time, value);
         ++column;
      }
   }
   return Success();
}

Error parseDumpXml(const std::string& output, XmlDocument* pDocument)
{
   const std::size_t declaration = output.find(kXmlDeclaration);
   std::string what;
   XmlShape shape;
   const bool read = declaration != std::string::npos &&
                     readXmlShape(std::string_view(output).substr(declaration), &shape);
   if (declaration == std::string::npos)
      what = "no XML declaration in the output";
   else if (shape.depth > kMaxExportXmlDepth)
      what = "elements nested deeper than " + std::to_string(kMaxExportXmlDepth);
   else if (shape.nodes > kMaxExportXmlNodes)
      what = "more than " + std::to_string(kMaxExportXmlNodes) + " elements";
   else if (!read)
      what = "the output is not well-formed XML";
   else
   {
      // Read where it lies, from the declaration to the end of the text
      // (NUL-terminated as every std::string is): these flags make rapidxml
      // write nothing into the text, and no data nodes beside the values.
      // rapidxml throws what it cannot read (a parse_error) and a pool it
      // cannot grow (bad_alloc): either is this output's error.
      try
      {
         pDocument->parse<rapidxml::parse_fastest>(const_cast<char*>(output.c_str()) + declaration);
         return Success();
      }
      catch (const std::exception& e)
      {
         what = e.what();
      }
   }
   Error error = core::systemError(EPROTO, "Could not parse XML", ERROR_LOCATION);
   error.addProperty("what", what);
   // Whatever the child printed, binary bytes included, as a log line takes
   // it.
   error.addProperty("xml", core::peer_text::forLogLine(output));
   return error;
}

} // anonymous namespace

bool readXmlShape(std::string_view text, XmlShape* pShape)
{
   *pShape = XmlShape();
   if (text.find('\0') != std::string_view::npos)
      return false;
   const auto byteAt = [&text](std::size_t i) {
      return i < text.size() ? static_cast<unsigned char>(text[i]) : '\0';
   };
   XmlState state = XmlState::Between;
   std::size_t depth = 0;
   std::string_view endMarker;
   for (std::size_t i = 0; i < text.size();)
   {
      const unsigned char c = byteAt(i);
      switch (state)
      {
      case XmlState::Between:
         if (depth > 0)
            i = text.find('<', i);
         else if (isXmlBlank(c))
         {
            ++i;
            break;
         }
         if (byteAt(i) != '<')
            return false;
         ++i;
         state = XmlState::Markup;
         break;
      case XmlState::Markup:
         if (c == '/' && depth > 0)
         {
            ++i;
            state = XmlState::EndTag;
         }
         else if (c == '?' || text.compare(i, 3, "!--") == 0)
         {
            // rapidxml looks for the end from after "<?" or "<!--".
            endMarker = c == '?' ? "?>" : "-->";
            i += c == '?' ? 1 : 3;
            state = XmlState::Skipped;
         }
         // rapidxml reads any other "<!" as CDATA, a doctype or markup it
         // skips, none of which rrdtool prints.
         else if (isNameByte(c) && c != '!')
         {
            ++pShape->nodes;
            pShape->depth = std::max(pShape->depth, depth + 1);
            state = XmlState::StartTag;
         }
         else
            return false;
         break;
      case XmlState::StartTag:
      case XmlState::EndTag:
      {
         while (isNameByte(byteAt(i)))
            ++i;
         while (isXmlBlank(byteAt(i)))
            ++i;
         // An attribute, which rrdtool never prints, is refused too.
         const bool empty = state == XmlState::StartTag && text.compare(i, 2, "/>") == 0;
         if (!empty && byteAt(i) != '>')
            return false;
         if (!empty)
            depth = state == XmlState::StartTag ? depth + 1 : depth - 1;
         i += empty ? 2 : 1;
         state = XmlState::Between;
         break;
      }
      case XmlState::Skipped:
         i = text.find(endMarker, i);
         if (i == std::string_view::npos)
            return false;
         i += endMarker.size();
         state = XmlState::Between;
         break;
      }
   }
   return state == XmlState::Between && depth == 0;
}

bool isUtf8(std::string_view text)
{
   // Validate copies what it reads to an output, which this check drops.
   struct Dropped
   {
      void Put(char) {}
   } dropped;
   // Past the end, the stream reads NUL, which ends a sequence cut short as
   // any other byte that does not continue it.
   rapidjson::MemoryStream input(text.data(), text.size());
   while (input.Tell() < text.size())
   {
      if (!rapidjson::UTF8<char>::Validate(input, dropped))
         return false;
   }
   return true;
}

Error parseDump(const std::string& output, std::vector<RRDDataSeries>* pSeries)
{
   // The document holds a node pool of 64 KiB: too much for the stack. Its
   // nodes point into the output.
   auto pDocument = std::make_unique<XmlDocument>();
   const XmlDocument& document = *pDocument;
   Error error = parseDumpXml(output, pDocument.get());
   if (error)
      return error;

   DumpMeta meta;
   error = parseDumpXmlMeta(document, &meta);
   if (error)
      return error;

   // The reader fills the series it appends, whatever the list held before.
   const std::size_t firstSeries = pSeries->size();
   for (int column = 0; column < meta.columns; ++column)
      pSeries->push_back(RRDDataSeries{meta.legends[static_cast<std::size_t>(column)], {}});

   return parseDumpXmlData(document, meta, pSeries, firstSeries);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
