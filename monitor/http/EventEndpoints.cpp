/*
 * Implements the event, console-action and process-info endpoints. Each endpoint reads its JSON
 * body through parseJsonBody, and errors become replies through setResponse. A console action is
 * answered through its connection by answerConsoleAction, either at once or later when the handler
 * reports. Process info keeps only the posted ids that are valid pids, reads each matching
 * process, and replies with the readable ones as a JSON array.
 */
#include <monitor/http/EventEndpoints.hpp>

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>
#include <monitor/http/ErrorReply.hpp>
#include <monitor/metrics/ProcessInfo.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

namespace json = core::json;
using core::Error;
using core::Success;

// The body, one object, read into its record.
template <typename Record, typename FromJson>
Error readRecord(const std::string& body, const FromJson& fromJson, Record* pRecord)
{
   json::Value value;
   Error error = parseJsonBody(body, json::ObjectType, &value);
   // fromJson runs only on a value that parsed as an object, so get_obj is valid here.
   if (!error)
      error = fromJson(value.get_obj(), pRecord);
   return error;
}

void answerConsoleAction(const std::shared_ptr<core::http::AsyncConnection>& pConnection,
                         const Error& error)
{
   core::http::Response& response = pConnection->response();
   // Tested before setResponse, so a busy log gets 503 with its own message. Both the immediate
   // refusal and a later report from the handler end in writeResponse.
   if (audit::isLogBusyError(error))
      response.setError(core::http::status::kServiceUnavailable, audit::kConsoleLogBusyMessage);
   else
      setResponse(error, &response);
   pConnection->writeResponse(true);
}

// An element that names a process: an integer that the kernel could give as
// a process id (positive, and within pid_t). Any other one names none and is
// skipped; cut to pid_t, it could name another process.
bool readProcessId(const json::Value& element, pid_t* pPid)
{
   // An integer held as unsigned 64-bit is refused before get_int64 reads it as signed.
   if (element.type() != json::IntegerType || element.is_uint64())
      return false;
   const std::int64_t id = element.get_int64();
   // 0 and negatives are refused. With a 32-bit pid_t, an id of 4294967297 would wrap to 1 if it
   // were cast unchecked, so the upper bound keeps it out.
   if (id < 1 || id > std::numeric_limits<pid_t>::max())
      return false;
   *pPid = static_cast<pid_t>(id);
   return true;
}

// Every reading that the reply needs, in reply order; the first failure ends it.
Error processObject(const metrics::ProcessInfo& process, json::Object* pObject)
{
   boost::posix_time::ptime creationTime;
   std::string username;
   metrics::CpuTimes cpuTimes;
   metrics::MemoryInfo memoryInfo;
   double memoryPercent = 0;

   // Each reading runs only after the previous one succeeded, so error holds the first failure and
   // later readings are skipped.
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

   // Built only after every reading succeeded, so a process never appears with some of its fields
   // missing.
   json::Object object;
   object["pid"] = process.pid;
   object["creation_time"] = core::date_time::millisecondsSinceEpoch(creationTime);
   object["username"] = username;
   // User and system time are reported as one summed number.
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
   Event event;
   // A body that fails to parse never reaches eventHandler; its error goes straight to
   // setResponse.
   Error error = readRecord(request.body(), eventFromJson, &event);
   if (!error)
      error = eventHandler(event);
   setResponse(error, pResponse);
}

void logConsoleActionHandler(const std::shared_ptr<core::http::AsyncConnection>& pConnection,
                             const ConsoleActionHandler& consoleActionHandler)
{
   audit::ConsoleAction action;
   const Error error =
       readRecord(pConnection->request().body(), audit::consoleActionFromJson, &action);
   // A malformed action is answered at once, and the handler is never called.
   if (error)
   {
      answerConsoleAction(pConnection, error);
      return;
   }
   // Each lambda holds pConnection by shared_ptr, which keeps the connection alive for an answer
   // that comes later from the loop.
   consoleActionHandler(
       action, [pConnection](const Error& written) { answerConsoleAction(pConnection, written); },
       [pConnection](const std::string& logPath, std::function<void(bool)> giveUp) {
          // giveUp is registered to run when the connection ends, before the connection is asked
          // whether the action may wait on logPath. That answer is returned to the handler.
          pConnection->endsWith(std::move(giveUp));
          return pConnection->beginWaiting(logPath);
       });
}

void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse)
{
   json::Value value;
   Error error = parseJsonBody(request.body(), json::ArrayType, &value);
   if (error)
   {
      setResponse(error, pResponse);
      return;
   }

   const json::Array& elements = value.get_array();
   // The length is checked before any element is read, and invalid elements count toward it. With
   // the limit of 10000, an array of 10001 elements is refused even if most of them would be
   // skipped.
   if (elements.size() > kMaxProcessInfoIds)
   {
      pResponse->setError(core::http::status::kBadRequest,
                          "Too many process ids in one request (at most " +
                              std::to_string(kMaxProcessInfoIds) + ")");
      return;
   }

   std::vector<int> pids;
   for (const json::Value& element : elements)
   {
      pid_t pid = 0;
      // Elements that name no process are dropped quietly and do not fail the request.
      if (readProcessId(element, &pid))
         pids.push_back(pid);
   }

   json::Array processes;
   // Entries follow the order getProcesses returns, not the request's order. A pid with no process
   // yields no entry.
   for (const metrics::ProcessInfo& process : metrics::getProcesses(pids))
   {
      json::Object object;
      error = processObject(process, &object);
      if (error)
      {
         // One unreadable process is logged and left out, and the others are still answered.
         LOG_ERROR(error);
         continue;
      }
      processes.push_back(object);
   }

   // The reply is 200 once the array is accepted, even when every process was skipped and the
   // array is empty.
   pResponse->setStatusCode(core::http::status::kOk);
   pResponse->setNoCacheHeaders();
   pResponse->setContentType(json::kJsonContentType);
   (void)pResponse->setBody(json::writeFormatted(processes));
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
