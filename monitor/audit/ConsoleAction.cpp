#include <monitor/audit/ConsoleAction.hpp>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;
using core::Success;
namespace json = core::json;

namespace {

// A peer may post 1e300 as a pid; converting that to an integer would be
// undefined, so numbers beyond the 64-bit range are held at its ends.
std::int64_t truncatedInteger(double value)
{
   if (std::isnan(value))
      return 0;
   if (value <= -9.2e18)
      return std::numeric_limits<std::int64_t>::min();
   if (value >= 9.2e18)
      return std::numeric_limits<std::int64_t>::max();
   return static_cast<std::int64_t>(value);
}

} // anonymous namespace

std::string consoleActionTypeToString(int type)
{
   // Indexed by the kConsoleAction* numbers.
   static const char* const kTypeNames[] = {"prompt", "input", "output", "error"};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(type) < std::size(kTypeNames) ? kTypeNames[type] : "";
}

Error consoleActionFromJson(const json::Object& object, ConsoleAction* pAction)
{
   ConsoleAction action;
   Error error =
       json::readObject(object, "session_id", &action.session_id, "project", &action.project);
   if (!error)
      error = json::readObject(object, "pid", &action.pid, "username", &action.username);
   if (!error)
      error = json::readObject(object, "timestamp", &action.timestamp, "type", &action.type);
   if (!error)
      error = json::readObject(object, "data", &action.data);
   if (error)
      return error;

   *pAction = action;
   return Success();
}

json::Object consoleActionToJson(const ConsoleAction& action)
{
   json::Object object;
   object["session_id"] = action.session_id;
   object["project"] = action.project;
   object["pid"] = action.pid;
   object["username"] = action.username;
   object["timestamp"] = action.timestamp;
   object["type"] = action.type;
   object["data"] = action.data;
   return object;
}

json::Object consoleActionToJsonLogEntry(const ConsoleAction& action)
{
   json::Object object = consoleActionToJson(action);
   object["pid"] = truncatedInteger(action.pid);
   object["timestamp"] = truncatedInteger(action.timestamp);
   object["type"] = consoleActionTypeToString(action.type);
   return object;
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
