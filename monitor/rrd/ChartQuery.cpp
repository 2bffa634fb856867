#include <monitor/rrd/ChartQuery.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

#include <core/PeerText.hpp>
#include <core/http/Request.hpp>

#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::http::Request;

namespace {

// rrdtool's own bound on a variable name.
constexpr std::size_t kMaxVariableNameLength = 255;
// A file name may have 255 bytes, and ".rrd" is appended.
constexpr std::size_t kMaxRrdNameLength = 251;
// Far more than any time rrdtool reads ("end-1h", "00:00 20231114",
// "noon yesterday", "1700000000") needs.
constexpr std::size_t kMaxRrdTimeLength = 64;

const char* const kDataDefinitionKinds[] = {"DEF"};
const char* const kConsolidationFunctions[] = {"AVERAGE", "MIN", "MAX", "LAST"};

std::vector<std::string> splitFields(const std::string& value)
{
   std::vector<std::string> fields;
   boost::algorithm::split(fields, value, boost::algorithm::is_any_of(","));
   return fields;
}

std::string refused(const std::string& what, const std::string& text)
{
   return boost::str(boost::format("Invalid %s: %s") % what % text);
}

// False, with the message, when items of a request's kind hold their most.
bool roomForOneMore(std::size_t count, std::size_t bound, const std::string& what,
                    std::string* pMessage)
{
   if (count < bound)
      return true;
   *pMessage = "Too many " + what + " values (at most " + std::to_string(bound) + ")";
   return false;
}

template <std::size_t N> bool isOneOf(const std::string& text, const char* const (&words)[N])
{
   return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

// Made of ASCII letters and digits and the other bytes given, at least one
// and at most maxLength.
bool isMadeOf(const std::string& text, const std::string& others, std::size_t maxLength)
{
   return !text.empty() && text.size() <= maxLength &&
          std::all_of(text.begin(), text.end(), [&others](unsigned char c) {
             return std::isalnum(c) != 0 || others.find(static_cast<char>(c)) != std::string::npos;
          });
}

bool isVariableName(const std::string& text)
{
   return isMadeOf(text, "_-", kMaxVariableNameLength);
}

// The file must lie in the RRD directory and read as no option.
bool isRrdName(const std::string& text)
{
   return isMadeOf(text, "._-", kMaxRrdNameLength) && text[0] != '-' &&
          text.find("..") == std::string::npos;
}

// A colon would add a field to the argument, and a control byte has no
// place in a legend.
bool isLegend(const std::string& text)
{
   return std::none_of(text.begin(), text.end(),
                       [](char c) { return c == ':' || core::peer_text::isControlByte(c); });
}

// rrdtool writes an export legend into its XML unescaped: markup in it
// would change the document the reply is read from, and an entity such as
// "&lt;" would come back decoded as markup in a label that chart libraries
// render as HTML. The reply is JSON text, which must be UTF-8.
bool isExportLegend(const std::string& text)
{
   return isLegend(text) && text.find_first_of("<>&") == std::string::npos && isUtf8(text);
}

// rrdtool reads the colour right after the variable name, so it must carry
// its "#"; callers are allowed to leave it out, as it needs escaping in a URL.
bool normalizeColor(const std::string& text, std::string* pColor)
{
   if (text.empty())
   {
      pColor->clear();
      return true;
   }
   const std::string digits = text[0] == '#' ? text.substr(1) : text;
   if ((digits.size() != 6 && digits.size() != 8) ||
       !std::all_of(digits.begin(), digits.end(),
                    [](unsigned char c) { return std::isxdigit(c) != 0; }))
      return false;
   *pColor = "#" + digits;
   return true;
}

// A decimal integer with an optional sign and nothing else, within 32 bits.
int integerParam(const std::string& text, int defaultValue)
{
   int value = 0;
   return boost::conversion::try_lexical_convert(text, value) ? value : defaultValue;
}

bool readTimeParam(const Request& request, const std::string& name, const std::string& defaultValue,
                   std::string* pTime, std::string* pMessage)
{
   *pTime = request.queryParamValue(name);
   if (pTime->empty())
      *pTime = defaultValue;
   if (isRrdTime(*pTime))
      return true;
   *pMessage = refused(name + " time", *pTime);
   return false;
}

// The extra fields of an AREA or LINE item, each of which may only stack it.
bool readStackFlags(const std::vector<std::string>& fields, std::size_t first,
                    const std::string& item, bool* pStack, std::string* pMessage)
{
   for (std::size_t i = first; i < fields.size(); ++i)
   {
      if (fields[i] != "STACK")
      {
         *pMessage = boost::str(boost::format("Unknown %s argument: %s") % item % fields[i]);
         return false;
      }
      *pStack = true;
   }
   return true;
}

// What an AREA and a LINE item share: the variable name, colour and legend
// from fields[first] on, then STACK flags.
bool readDrawnItem(const std::vector<std::string>& fields, std::size_t first,
                   const std::string& item, const RRDGraphOptions& options, RRDGraphArea* pItem,
                   std::string* pMessage)
{
   if (!roomForOneMore(options.lines.size() + options.areas.size(), kMaxChartSeries,
                       "line[] and area[]", pMessage))
      return false;
   if (fields.size() < first + 3)
   {
      *pMessage = "Not enough arguments for " + item;
      return false;
   }
   pItem->vname = fields[first];
   pItem->legend = fields[first + 2];
   if (!readStackFlags(fields, first + 3, item, &pItem->stack, pMessage))
      return false;
   if (!isVariableName(pItem->vname))
      *pMessage = refused(item + " variable name", pItem->vname);
   else if (!normalizeColor(fields[first + 1], &pItem->color))
      *pMessage = refused(item + " color", fields[first + 1]);
   else if (!isLegend(pItem->legend))
      *pMessage = refused(item + " legend", pItem->legend);
   else
      return true;
   return false;
}

} // anonymous namespace

bool isRrdTime(const std::string& text)
{
   return isMadeOf(text, " +-:.,/", kMaxRrdTimeLength) &&
          (text[0] != '-' || (text.size() > 1 && text[1] >= '0' && text[1] <= '9'));
}

bool parseRrdGraphDataQueryArg(const std::string& value, RRDBaseOptions* pOptions,
                               std::string* pMessage)
{
   if (!roomForOneMore(pOptions->data.size(), kMaxChartDataDefinitions, "data[]", pMessage))
      return false;
   const std::vector<std::string> fields = splitFields(value);
   if (fields.size() < 5)
   {
      *pMessage = "Not enough arguments for DATA";
      return false;
   }
   RRDGraphData data{fields[0], fields[1], fields[2], fields[3], fields[4]};
   if (!isOneOf(data.kind, kDataDefinitionKinds))
      *pMessage = refused("DATA kind", data.kind);
   else if (!isVariableName(data.vname))
      *pMessage = refused("DATA variable name", data.vname);
   else if (!isRrdName(data.rrdName))
      *pMessage = refused("DATA file name", data.rrdName);
   else if (!dataSourceNameFault(data.dsName).empty())
      *pMessage = refused("DATA data source name", data.dsName);
   else if (!isOneOf(data.cf, kConsolidationFunctions))
      *pMessage = refused("DATA consolidation function", data.cf);
   else
   {
      pOptions->data.push_back(data);
      return true;
   }
   return false;
}

bool parseRrdXportQueryArg(const std::string& value, RRDDumpOptions* pOptions,
                           std::string* pMessage)
{
   if (!roomForOneMore(pOptions->xports.size(), kMaxChartSeries, "xport[]", pMessage))
      return false;
   const std::vector<std::string> fields = splitFields(value);
   RRDGraphXport xport{fields.empty() ? std::string() : fields[0],
                       fields.size() > 1 ? fields[1] : std::string()};
   if (!isVariableName(xport.vname))
      *pMessage = refused("XPORT variable name", xport.vname);
   else if (!isExportLegend(xport.legend))
      *pMessage = refused("XPORT legend", xport.legend);
   else
   {
      pOptions->xports.push_back(xport);
      return true;
   }
   return false;
}

bool parseRrdGraphAreaQueryArg(const std::string& value, RRDGraphOptions* pOptions,
                               std::string* pMessage)
{
   const std::vector<std::string> fields = splitFields(value);
   RRDGraphArea area;
   if (!readDrawnItem(fields, 0, "AREA", *pOptions, &area, pMessage))
      return false;
   pOptions->areas.push_back(area);
   return true;
}

bool parseRrdGraphLineQueryArg(const std::string& value, RRDGraphOptions* pOptions,
                               std::string* pMessage)
{
   const std::vector<std::string> fields = splitFields(value);
   RRDGraphArea item;
   // The width comes first and falls back to 1 rather than being refused.
   if (!readDrawnItem(fields, 1, "LINE", *pOptions, &item, pMessage))
      return false;
   pOptions->lines.push_back(
       RRDGraphLine{integerParam(fields[0], 1), item.vname, item.color, item.legend, item.stack});
   return true;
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

bool parseRrdDumpQuery(const Request& request, RRDDumpOptions* pOptions, std::string* pMessage)
{
   if (!readTimeParam(request, "start", "-5min", &pOptions->start, pMessage) ||
       !readTimeParam(request, "end", "now", &pOptions->end, pMessage))
      return false;
   // The reply is JSON whatever the peer asks: rrdtool's own JSON form is
   // not what the reader takes, so "json" is not passed on.
   pOptions->json = false;
   pOptions->preserveNan = request.queryParamValue<bool>("preserveNan", false);
   for (const core::http::Field& field : request.queryParams())
   {
      if (field.first == "data[]" && !parseRrdGraphDataQueryArg(field.second, pOptions, pMessage))
         return false;
      if (field.first == "xport[]" && !parseRrdXportQueryArg(field.second, pOptions, pMessage))
         return false;
   }
   return true;
}

bool parseRrdGraphQuery(const Request& request, RRDGraphOptions* pOptions, std::string* pMessage)
{
   pOptions->title = request.queryParamValue("title");
   pOptions->height = integerParam(request.queryParamValue("height"), 250);
   pOptions->width = integerParam(request.queryParamValue("width"), 800);
   if (!readTimeParam(request, "start", "-1days", &pOptions->start, pMessage) ||
       !readTimeParam(request, "end", "now", &pOptions->end, pMessage))
      return false;
   pOptions->upperLimit = request.queryParamValue("upperlimit");
   pOptions->lowerLimit = request.queryParamValue("lowerlimit");
   pOptions->slope = request.queryParamValue<bool>("slope", false);
   pOptions->rigid = request.queryParamValue<bool>("rigid", false);
   pOptions->verticalLabel = request.queryParamValue("label");
   for (const core::http::Field& field : request.queryParams())
   {
      if (field.first == "data[]" && !parseRrdGraphDataQueryArg(field.second, pOptions, pMessage))
         return false;
      if (field.first == "area[]" && !parseRrdGraphAreaQueryArg(field.second, pOptions, pMessage))
         return false;
      if (field.first == "line[]" && !parseRrdGraphLineQueryArg(field.second, pOptions, pMessage))
         return false;
   }
   return true;
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
