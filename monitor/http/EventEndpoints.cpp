#include <monitor/http/EventEndpoints.hpp>

#include <string>
#include <vector>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/http/ErrorReply.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

namespace json = core::json;
using core::Error;
using core::Success;

constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;

std::string tooManyProcessIdsMessage()
{
   return "Too many process ids in one request (at most " + std::to_string(kMaxProcessInfoIds) +
          ")";
}

// The body as a JSON value of the wanted kind: code 5 for text that is not
// JSON, 9 for another kind (null included).
Error parseBody(const std::string& body, json::ValueType wantedType, json::Value* pValue)
{
   if (!json::parse(body, pValue))
      return Error(json::errc::InvalidJson, ERROR_LOCATION);
   if (pValue->type() != wantedType)
      return json::errors::typeMismatch(*pValue, wantedType, ERROR_LOCATION);
   return Success();
}

Error parseEvent(const std::string& body, Event* pEvent)
{
   json::Value value;
   Error error = parseBody(body, json::ObjectType, &value);
   if (error)
      return error;
   return eventFromJson(value.get_obj(), pEvent);
}

Error parseConsoleAction(const std::string& body, audit::ConsoleAction* pAction)
{
   json::Value value;
   Error error = parseBody(body, json::ObjectType, &value);
   if (error)
      return error;
   return audit::consoleActionFromJson(value.get_obj(), pAction);
}

template <typename Record, typename Parse, typename Handler>
void deliverRecord(const core::http::Request& request, core::http::Response* pResponse,
                   const Parse& parse, const Handler& handler)
{
   Record record;
   Error error = parse(request.body(), &record);
   if (!error)
      error = handler(record);
   if (error)
   {
      setResponse(error, pResponse);
      return;
   }
   pResponse->setStatusCode(kStatusOk);
}

// Every reading that the reply needs, in reply order; the first failure ends it.
Error processObject(const metrics::ProcessInfo& process, json::Object* pObject)
{
   boost::posix_time::ptime creationTime;
   std::string username;
   metrics::CpuTimes cpuTimes;
   metrics::MemoryInfo memoryInfo;
   double memoryPercent = 0;

   Error error = process.creationTime(&creationTime);
   if (!error)
      error = process.username(&username);
   if (!error)
      error = process.cpuTimes(&cpuTimes);
   if (!error)
      error = process.memoryInfo(&memoryInfo);
   if (!error)
      error = process.memoryPercent(&memoryPercent);
   if (error)
      return error;

   json::Object object;
   object["pid"] = process.pid;
   object["creation_time"] = core::date_time::millisecondsSinceEpoch(creationTime);
   object["username"] = username;
   object["cpu"] = cpuTimes.user + cpuTimes.system;
   object["rss"] = memoryInfo.rss;
   object["memory_percent"] = memoryPercent;
   *pObject = object;
   return Success();
}

} // anonymous namespace

void logEventHandler(const core::http::Request& request, core::http::Response* pResponse,
                     const EventHandler& eventHandler)
{
   deliverRecord<Event>(request, pResponse, parseEvent, eventHandler);
}

void logConsoleActionHandler(const core::http::Request& request, core::http::Response* pResponse,
                             const ConsoleActionHandler& consoleActionHandler)
{
   deliverRecord<audit::ConsoleAction>(request, pResponse, parseConsoleAction,
                                       consoleActionHandler);
}

void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse)
{
   json::Value value;
   Error error = parseBody(request.body(), json::ArrayType, &value);
   if (error)
   {
      setResponse(error, pResponse);
      return;
   }

   const json::Array& elements = value.get_array();
   if (elements.size() > kMaxProcessInfoIds)
   {
      pResponse->setError(kStatusBadRequest, tooManyProcessIdsMessage());
      return;
   }

   std::vector<int> pids;
   for (const json::Value& element : elements)
   {
      if (element.type() == json::IntegerType)
         pids.push_back(element.get_int());
   }

   json::Array processes;
   for (const metrics::ProcessInfo& process : metrics::getProcesses(pids))
   {
      json::Object object;
      error = processObject(process, &object);
      if (error)
      {
         LOG_ERROR(error);
         continue;
      }
      processes.push_back(object);
   }

   pResponse->setStatusCode(kStatusOk);
   pResponse->setNoCacheHeaders();
   pResponse->setContentType(json::kJsonContentType);
   (void)pResponse->setBody(json::writeFormatted(processes));
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
