#include <monitor/http/MetricEndpoints.hpp>

#include <core/FileLogWriter.hpp>
#include <core/Log.hpp>
#include <core/PeerText.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/http/ErrorReply.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

namespace json = core::json;

// What an entry holds besides the message: the time, the identity (cut to
// peer_text::kMaxLoggedBytes) and the markers of two cuts, with room to spare.
constexpr std::size_t kLogEntryFrameBytes = 1024;

template <typename MetricType>
core::Error parseMetricList(const std::string& body, std::vector<MetricType>* pMetrics)
{
   json::Value value;
   core::Error error = parseJsonBody(body, &value);
   if (error)
      return error;

   std::vector<MetricType> metrics;
   if (value.type() == json::ObjectType)
   {
      MetricType metric;
      error = metrics::metricFromJson(value.get_obj(), &metric);
      if (error)
         return error;
      metrics.push_back(metric);
   }
   else if (value.type() == json::ArrayType)
   {
      for (const json::Value& element : value.get_array())
      {
         if (element.type() != json::ObjectType)
            return json::errors::typeMismatch(element, json::ObjectType, ERROR_LOCATION);
         MetricType metric;
         error = metrics::metricFromJson(element.get_obj(), &metric);
         if (error)
            return error;
         metrics.push_back(metric);
      }
   }
   else
   {
      return json::errors::typeMismatch(value, json::ObjectType, ERROR_LOCATION);
   }

   pMetrics->swap(metrics);
   return core::Success();
}

template <typename MetricType, typename Handler>
void deliverMetrics(const core::http::Request& request, core::http::Response* pResponse,
                    const Handler& handler)
{
   std::vector<MetricType> metrics;
   core::Error error = parseMetricList(request.body(), &metrics);
   if (error)
   {
      setResponse(error, pResponse);
      return;
   }

   for (const MetricType& metric : metrics)
      handler(metric);
   pResponse->setStatusCode(core::http::status::kOk);
}

// The writers compare levels as numbers; a number outside the enumeration
// is mapped to the nearest end of it, which the writers treat alike (kept
// below WARNING, dropped above it) without holding an enumeration value
// that the type cannot represent.
core::system::LogLevel postedLogLevel(int level)
{
   if (level < core::system::LogLevelError)
      return core::system::LogLevelError;
   if (level > core::system::LogLevelDebug)
      return core::system::LogLevelDebug;
   return static_cast<core::system::LogLevel>(level);
}

} // anonymous namespace

core::Error parseMetrics(const std::string& body, std::vector<metrics::Metric>* pMetrics)
{
   return parseMetricList(body, pMetrics);
}

core::Error parseMetrics(const std::string& body, std::vector<metrics::MultiMetric>* pMultiMetrics)
{
   return parseMetricList(body, pMultiMetrics);
}

void logMetrics(const core::http::Request& request, core::http::Response* pResponse,
                const metrics::MetricHandler& metricHandler)
{
   deliverMetrics<metrics::Metric>(request, pResponse, metricHandler);
}

void logMultiMetrics(const core::http::Request& request, core::http::Response* pResponse,
                     const metrics::MultiMetricHandler& multiMetricHandler)
{
   deliverMetrics<metrics::MultiMetric>(request, pResponse, multiMetricHandler);
}

void logMessage(const core::http::Request& request, core::http::Response* pResponse,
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
   if (error)
   {
      // Through the process's log, which reaches the system log even when
      // the log file is what failed; the posted message itself stays out.
      LOG_ERROR(error);
      setResponse(error, pResponse);
      return;
   }
   pResponse->setStatusCode(core::http::status::kOk);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
