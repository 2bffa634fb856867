#include <monitor/http/MetricEndpoints.hpp>

#include <algorithm>
#include <cerrno>

#include <core/FileLogWriter.hpp>
#include <core/Log.hpp>
#include <core/PeerText.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>
#include <core/system/Allocator.hpp>
#include <monitor/http/ErrorReply.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

namespace json = core::json;

// What an entry holds besides the message: the time, the identity (cut to
// peer_text::kMaxLoggedBytes) and the markers of two cuts, with room to spare.
constexpr std::size_t kLogEntryFrameBytes = 1024;

// Converts the elements of the body in body order and hands each metric to
// onMetric. Converting stops at the first fault, but the text is read to its
// end, so that text that is not JSON (or goes on after its value) is
// reported as such wherever it fails (the "jsonrpc" error 5). onMetric is
// called as it is, without a function object between: it is on every
// metric's road. std::bad_alloc passes to the caller, as what onMetric
// throws does.
template <typename MetricType, typename OnMetric>
core::Error convertMetrics(const std::string& body, const OnMetric& onMetric)
{
   core::Error error;
   const auto onElement = [&error, &onMetric](json::Value&& element) {
      if (error)
         return;
      if (element.type() != json::ObjectType)
      {
         error = json::errors::typeMismatch(element, json::ObjectType, ERROR_LOCATION);
         return;
      }
      MetricType metric;
      error = metrics::metricFromJson(element.get_obj(), &metric);
      if (!error)
         onMetric(metric);
   };
   if (!json::parseElements(body, onElement, kBodyEnd))
      return core::Error(json::errc::InvalidJson, ERROR_LOCATION);
   return error;
}

} // anonymous namespace

template <typename MetricType>
core::Error parseMetrics(const std::string& body, std::vector<MetricType>* pMetrics)
{
   std::vector<MetricType> metrics;
   core::Error error = convertMetrics<MetricType>(
       body, [&metrics](const MetricType& metric) { metrics.push_back(metric); });
   if (!error)
      pMetrics->swap(metrics);
   return error;
}

template core::Error parseMetrics(const std::string&, std::vector<metrics::Metric>*);
template core::Error parseMetrics(const std::string&, std::vector<metrics::MultiMetric>*);

namespace {

void giveBackFreedMemory(std::size_t bodyBytes)
{
   if (bodyBytes > kTrimAfterBodyBytes)
      core::system::giveBackFreeHeap();
}

// insert is the stream's entry for MetricType.
template <typename MetricType, typename Insert>
void deliverMetrics(const core::http::Request& request, core::http::Response* pResponse,
                    const Insert& insert)
{
   const std::string& body = request.body();
   std::size_t handedOn = 0;
   const auto handOn = [&insert, &handedOn](const MetricType& metric) {
      insert(metric);
      ++handedOn;
   };
   core::Error error;
   // Set when the monitor failed, not the peer's text: the reply is 500,
   // and what was handed on before stays handed on. What a backend throws,
   // or memory running out, becomes that failure here, where the count is
   // known: past the server's own edge the peer would get no answer.
   bool failed = false;
   try
   {
      if (body.size() <= kSinglePassBodyBytes)
      {
         // Collected first: none is handed on when a later one is refused.
         std::vector<MetricType> metrics;
         error = parseMetrics(body, &metrics);
         if (!error)
         {
            for (const MetricType& metric : metrics)
               handOn(metric);
         }
      }
      else
      {
         // Checked whole before the first metric is handed on: the second
         // reading meets the same text by the same rules, and what can stop
         // it (memory running out, a backend failing) is thrown.
         error = convertMetrics<MetricType>(body, [](const MetricType&) {});
         if (!error)
            error = convertMetrics<MetricType>(body, handOn);
      }
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
      failed = true;
   }
   giveBackFreedMemory(body.size());

   // Short of memory while the failure is told, the peer still gets its 500,
   // bare.
   try
   {
      if (failed)
      {
         // The peer learns only that the body failed; the log says how much
         // of it the backends have all the same.
         error =
             core::systemError(EIO, "a metric body failed while it was handed on", ERROR_LOCATION);
         error.addProperty("metrics-handed-on", std::to_string(handedOn));
         error.addProperty("body-bytes", std::to_string(body.size()));
         LOG_ERROR(error);
      }
      setResponse(error, pResponse);
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
      pResponse->setStatusCode(core::http::status::kInternalServerError);
   }
}

// The writers compare levels as numbers; a number outside the enumeration
// is mapped to the nearest end of it, which the writers treat alike (kept
// below WARNING, dropped above it) without holding an enumeration value
// that the type cannot represent.
core::system::LogLevel postedLogLevel(int level)
{
   return static_cast<core::system::LogLevel>(
       std::clamp<int>(level, core::system::LogLevelError, core::system::LogLevelDebug));
}

} // anonymous namespace

void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse,
                       metrics::MetricStream& stream)
{
   deliverMetrics<metrics::Metric>(
       request, pResponse, [&stream](const metrics::Metric& metric) { stream.insert(metric); });
}

void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse,
                            metrics::MetricStream& stream)
{
   deliverMetrics<metrics::MultiMetric>(
       request, pResponse,
       [&stream](const metrics::MultiMetric& metric) { stream.insertMulti(metric); });
}

void logHandler(const core::http::Request& request, core::http::Response* pResponse,
                core::FileLogWriter& logWriter)
{
   json::Value value;
   core::Error error = parseJsonBody(request.body(), json::ObjectType, &value);

   std::string identity;
   int level = 0;
   std::string message;
   if (!error)
   {
      const json::Object& object = value.get_obj();
      error = json::readObject(object, "program-identity", &identity, "log-level", &level);
      if (!error)
         error = json::readObject(object, "message", &message);
   }
   if (error)
   {
      setResponse(error, pResponse);
      return;
   }

   namespace peer_text = core::peer_text;
   error = logWriter.writeEntry(peer_text::forLogLine(identity), postedLogLevel(level),
                                peer_text::forLogLine(message,
                                                      kMaxPostedLogEntryBytes - kLogEntryFrameBytes,
                                                      peer_text::Newlines::Keep));
   // Through the process's log, which reaches the system log even when the
   // log file is what failed; the posted message itself stays out.
   if (error)
      LOG_ERROR(error);
   setResponse(error, pResponse);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
