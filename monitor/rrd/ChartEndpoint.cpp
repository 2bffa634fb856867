#include <monitor/rrd/ChartEndpoint.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <core/DateTime.hpp>
#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/json/Json.hpp>
#include <core/system/Process.hpp>

#include <monitor/rrd/RRDExportXml.hpp>
#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::http::AsyncConnection;
using core::http::Request;
using core::http::Response;
using core::system::ProcessResult;
namespace json = core::json;
namespace status = core::http::status;

const char* const kChartExportBusyMessage = "Too many chart requests are running; try again later";
const char* const kChartExportWaitedMessage =
    "The chart request waited too long for its turn; try again later";

namespace {

// What a chart request that waits for a slot waits for, as the server
// counts the waiting handlers of each user.
const char* const kChartSlotsKey = "chart export slots";

// rrdtool's own bound on a variable name.
constexpr std::size_t kMaxVariableNameLength = 255;
// A file name may have 255 bytes, and ".rrd" is appended.
constexpr std::size_t kMaxRrdNameLength = 251;
// Far more than any time rrdtool reads ("end-1h", "00:00 20231114",
// "noon yesterday", "1700000000") needs.
constexpr std::size_t kMaxRrdTimeLength = 64;

const char* const kDataDefinitionKinds[] = {"DEF"};
const char* const kConsolidationFunctions[] = {"AVERAGE", "MIN", "MAX", "LAST"};

using Point = std::pair<boost::posix_time::ptime, double>;

// The reply is written straight into one text, in the layout of the JSON
// writer's indented form (json::writeFormatted): four blanks a level, " : "
// after a key, members in key order. A point stands at the third level, in
// an array of a series object in the reply's array.
constexpr const char* kPointIndent = "            ";
constexpr const char* kPointMemberIndent = "                ";
// The most a point takes, indentation and separator included, with two
// reals of 17 and 23 characters (a time and any value; NaN takes fewer).
constexpr std::size_t kMaxFlotPointBytes = 104;
constexpr std::size_t kMaxRickshawPointBytes = 116;
// The most a series object takes beside its points and its name.
constexpr std::size_t kMaxSeriesBytes = 64;
// How long the loop writes a reply before it serves the peers that are
// ready: a series of 400 points takes a quarter of a millisecond or more.
constexpr std::chrono::milliseconds kReplySliceTime{1};

// Writes a point into the reply.
using PointWriter = void (*)(const Point&, std::string* pReply);

// The form of a series: the key of its name, the form of its points and the
// most bytes one takes.
struct DataToJson
{
   std::string labelKey;
   PointWriter pointToJson;
   std::size_t maxPointBytes;
};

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

std::string rrdFiles(const RRDDumpOptions& options)
{
   std::string files;
   for (const RRDGraphData& data : options.data)
      files += data.rrdName + ":";
   return files;
}

// A point with its two members on lines of their own, between the brackets
// ("[]" or "{}") and after the keys (none in an array); a value that is NaN
// is written as nanText.
void appendPoint(const char* brackets, const char* timeKey, double time, const char* valueKey,
                 double value, const char* nanText, std::string* pReply)
{
   *pReply += brackets[0];
   *pReply += '\n';
   *pReply += kPointMemberIndent;
   *pReply += timeKey;
   json::appendReal(time, pReply);
   *pReply += ",\n";
   *pReply += kPointMemberIndent;
   *pReply += valueKey;
   if (std::isnan(value))
      *pReply += nanText;
   else
      json::appendReal(value, pReply);
   *pReply += '\n';
   *pReply += kPointIndent;
   *pReply += brackets[1];
}

// [milliseconds, value].
void dataToFlotJson(const Point& point, std::string* pReply)
{
   appendPoint("[]", "", core::date_time::millisecondsSinceEpoch(point.first), "", point.second,
               "0", pReply);
}

void dataToFlotJsonNan(const Point& point, std::string* pReply)
{
   appendPoint("[]", "", core::date_time::millisecondsSinceEpoch(point.first), "", point.second,
               "\"NaN\"", pReply);
}

// {"x": seconds, "y": value}.
void dataToRickshawJson(const Point& point, std::string* pReply)
{
   appendPoint("{}", "\"x\" : ", core::date_time::secondsSinceEpoch(point.first),
               "\"y\" : ", point.second, "0", pReply);
}

// The series object, at the reply's second level.
void dumpDataSeriesToJson(const RRDDataSeries& series, const DataToJson& dataToJson,
                          std::string* pReply)
{
   *pReply += "{\n        \"data\" : [\n";
   for (const Point& point : series.points)
   {
      *pReply += kPointIndent;
      dataToJson.pointToJson(point, pReply);
      *pReply += &point == &series.points.back() ? "\n" : ",\n";
   }
   *pReply += "        ],\n        ";
   json::appendQuoted(dataToJson.labelKey, pReply);
   *pReply += " : ";
   json::appendQuoted(series.name, pReply);
   *pReply += "\n    }";
}

// Everything but the run: the options of an export request, or the message
// of the first value refused.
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

void answerWithError(const std::shared_ptr<AsyncConnection>& pConnection, int statusCode,
                     const std::string& message)
{
   pConnection->response().setError(statusCode, message);
   pConnection->writeResponse(true);
}

// A child that failed is answered with its own error text; true when it was.
bool answerFailedRun(const std::shared_ptr<AsyncConnection>& pConnection,
                     const ProcessResult& result)
{
   if (result.exitStatus == 0)
      return false;
   answerWithError(pConnection, status::kInternalServerError, result.stdErr);
   return true;
}

void writeCacheableReply(const std::shared_ptr<AsyncConnection>& pConnection,
                         const std::string& contentType, std::string body)
{
   Response& response = pConnection->response();
   response.setContentType(contentType);
   // Should the body fail, the reply goes out without it all the same.
   Error bodyError = response.setCacheableBody(std::move(body), pConnection->request());
   (void)bodyError;
   pConnection->writeResponse(true);
}

// An export's reply being written, a series at a time; it holds the
// connection until it is answered. The reply is one text sized for it up
// front, for its points at their longest: the reply of the largest export
// (64 series of 401 points) is some 2.5 MB.
struct ExportReply
{
   ExportReply(const std::shared_ptr<AsyncConnection>& pConnection, const DataToJson& dataToJson)
       : pConnection(pConnection), dataToJson(dataToJson), turn(pConnection->ioService())
   {}

   std::shared_ptr<AsyncConnection> pConnection;
   DataToJson dataToJson;
   std::vector<RRDDataSeries> series;
   // The series written so far.
   std::size_t written = 0;
   std::string text;
   // Ends at once: the next slice comes after the peers that are ready.
   boost::asio::steady_timer turn;
};

// Writes the reply's array from the series on, for a slice of the loop's
// time, and then lets the peers that are ready have the loop before the next
// slice; answers once the whole array is written.
void writeReplySlices(const std::shared_ptr<ExportReply>& pReply)
{
   ExportReply& reply = *pReply;
   const auto sliceEnd = std::chrono::steady_clock::now() + kReplySliceTime;
   while (reply.written < reply.series.size())
   {
      if (std::chrono::steady_clock::now() >= sliceEnd)
      {
         reply.turn.expires_after(std::chrono::steady_clock::duration::zero());
         reply.turn.async_wait(core::guardedCompletion(
             [pReply](const boost::system::error_code&) { writeReplySlices(pReply); }));
         return;
      }
      reply.text += reply.written == 0 ? "    " : ",\n    ";
      dumpDataSeriesToJson(reply.series[reply.written++], reply.dataToJson, &reply.text);
   }
   reply.text += reply.series.empty() ? "]" : "\n]";
   // The room left over would stay with the reply until its peer has taken
   // it: points of NaN, or of short values, take a fifth less than the most.
   if (reply.text.capacity() - reply.text.size() > reply.text.size() / 8)
      reply.text.shrink_to_fit();
   writeCacheableReply(reply.pConnection, "application/json", std::move(reply.text));
}

// Logs a run that waited its longest for a slot as the server logs its
// refusals: at most once a minute, with the count held back.
void logWaitedTooLong(const Request& request, const Error& error)
{
   // One thread, the loop's, answers every chart request.
   static core::LogThrottle refusalLog(
       core::kLogThrottleInterval,
       [](std::optional<int> kind, const core::LogThrottle::HeldBack& heldBack) {
          if (!kind)
             return false;
          LOG_WARNING_MESSAGE("Chart request refused with status 503 (waited too long): " +
                              core::heldBackText(heldBack.entries));
          return true;
       });
   std::size_t heldBack = 0;
   if (!refusalLog.admit(status::kServiceUnavailable, core::LogThrottle::Clock::now(), &heldBack))
      return;
   std::string message = "Chart request refused with status 503 (" +
                         error.getProperty("description") +
                         ") for uri: " + core::peer_text::forLogLine(request.uri());
   if (request.remoteUid() >= 0)
      message += " from uid " + std::to_string(request.remoteUid());
   LOG_WARNING_MESSAGE(core::withHeldBackCount(message, heldBack));
}

// Answers a run that could not start: 503 for want of a slot (the bounds on
// waiting), which peers can cause at will and so is logged only, and
// throttled, for a run that waited its longest; else the error, logged with
// the location of the handler that asked.
void answerRunNotStarted(const std::shared_ptr<AsyncConnection>& pConnection, const Error& error,
                         const core::ErrorLocation& location)
{
   if (isWaitTimedOutError(error))
   {
      logWaitedTooLong(pConnection->request(), error);
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportWaitedMessage);
      return;
   }
   if (isBusyError(error))
   {
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportBusyMessage);
      return;
   }
   core::log::logError(error, location);
   pConnection->writeError(error);
}

// files: rrdFiles of the export's options.
void answerDumpNotRun(const std::shared_ptr<AsyncConnection>& pConnection, Error error,
                      const std::string& files, const core::ErrorLocation& location)
{
   if (!isBusyError(error))
      error.addProperty("rrd", files);
   answerRunNotStarted(pConnection, error, location);
}

void onRrdDumpCompleted(const std::shared_ptr<AsyncConnection>& pConnection,
                        const ProcessResult& result, const std::string& files,
                        const DataToJson& dataToJson)
{
   if (answerFailedRun(pConnection, result))
      return;

   auto pReply = std::make_shared<ExportReply>(pConnection, dataToJson);
   Error error = parseDump(result.stdOut, &pReply->series);
   if (error)
   {
      error.addProperty("rrd", files);
      logChildOutputFailure("Chart export's output could not be read: " +
                            core::log::errorAsLogEntry(error));
      pConnection->writeError(error);
      return;
   }

   std::size_t size = 2;
   for (const RRDDataSeries& series : pReply->series)
   {
      // A name's byte may be escaped as six.
      size += kMaxSeriesBytes + 6 * series.name.size() +
              dataToJson.maxPointBytes * series.points.size();
   }
   pReply->text.reserve(size);
   pReply->text += "[\n";
   writeReplySlices(pReply);
}

void onRrdGraphCompleted(const std::shared_ptr<AsyncConnection>& pConnection,
                         const ProcessResult& result)
{
   if (!answerFailedRun(pConnection, result))
      writeCacheableReply(pConnection, "image/png", result.stdOut);
}

// A request's run ends with the request: when its peer hangs up, and, while
// the run waits for a slot, when its place among the server's waiting
// handlers goes to another's, which it holds until its turn comes.
RRDRunWait waitThrough(const std::shared_ptr<AsyncConnection>& pConnection)
{
   RRDRunWait wait;
   wait.taken = [pConnection](std::function<void()> end) {
      pConnection->endsWith([end = std::move(end)](bool) { end(); });
   };
   wait.waits = [pConnection] {
      return pConnection->beginWaiting(kChartSlotsKey);
   };
   wait.starts = [pConnection] {
      pConnection->endWaiting();
   };
   return wait;
}

void handleRrdDumpRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection,
                          const DataToJson& dataToJson)
{
   // Refused whatever it asks: under a flood, reading the query of each
   // export refused took a third of the thread's time.
   if (pRRDGraph->refuses(pConnection->request().remoteUid()))
   {
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportBusyMessage);
      return;
   }
   RRDDumpOptions options;
   std::string message;
   if (!parseRrdDumpQuery(pConnection->request(), &options, &message))
   {
      answerWithError(pConnection, status::kBadRequest, message);
      return;
   }

   DataToJson converter = dataToJson;
   if (options.preserveNan)
      converter.pointToJson = dataToFlotJsonNan;

   // A run that waits holds its completion: the files its errors name, not
   // a copy of the options, whose arguments it holds already.
   auto onCompleted = [pConnection, files = rrdFiles(options),
                       converter](const Error& notRun, const ProcessResult& result) {
      if (notRun)
         answerDumpNotRun(pConnection, notRun, files, ERROR_LOCATION);
      else
         onRrdDumpCompleted(pConnection, result, files, converter);
   };
   const Error error = pRRDGraph->dump(options, pConnection->request().remoteUid(), onCompleted,
                                       waitThrough(pConnection));
   if (error)
      answerDumpNotRun(pConnection, error, rrdFiles(options), ERROR_LOCATION);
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

void handleRrdFlotRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection)
{
   handleRrdDumpRequest(pRRDGraph, pConnection,
                        DataToJson{"label", dataToFlotJson, kMaxFlotPointBytes});
}

void handleRrdRickshawRequest(RRDGraph* pRRDGraph,
                              const std::shared_ptr<AsyncConnection>& pConnection)
{
   handleRrdDumpRequest(pRRDGraph, pConnection,
                        DataToJson{"name", dataToRickshawJson, kMaxRickshawPointBytes});
}

void handleRrdGraphRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection)
{
   RRDGraphOptions options;
   std::string message;
   if (!parseRrdGraphQuery(pConnection->request(), &options, &message))
   {
      answerWithError(pConnection, status::kBadRequest, message);
      return;
   }

   auto onCompleted = [pConnection](const Error& notRun, const ProcessResult& result) {
      if (notRun)
         answerRunNotStarted(pConnection, notRun, ERROR_LOCATION);
      else
         onRrdGraphCompleted(pConnection, result);
   };
   const Error error = pRRDGraph->render(options, pConnection->request().remoteUid(), onCompleted,
                                         waitThrough(pConnection));
   if (error)
      answerRunNotStarted(pConnection, error, ERROR_LOCATION);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
