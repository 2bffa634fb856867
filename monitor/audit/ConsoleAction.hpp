// One step of a user's work at a session's console (a prompt, an input, an
// output or an error text) as a peer posts it, with its posted JSON form and
// the form the console audit log writes. Plain values and pure functions;
// any thread may use them.
#ifndef VEXMOOR_MONITOR_AUDIT_CONSOLE_ACTION_HPP
#define VEXMOOR_MONITOR_AUDIT_CONSOLE_ACTION_HPP

#include <string>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

constexpr int kConsoleActionPrompt = 0;
constexpr int kConsoleActionInput = 1;
constexpr int kConsoleActionOutput = 2;
constexpr int kConsoleActionError = 3;

struct ConsoleAction
{
   std::string session_id;
   std::string project;
   // Kept as the number the peer sent.
   double pid = 0;
   // Also names the user's console audit log.
   std::string username;
   // Milliseconds since the epoch as the peer sent them, not converted.
   double timestamp = 0;
   // Other numbers than the kConsoleAction* ones are kept as they come.
   int type = kConsoleActionPrompt;
   std::string data;
};

// "prompt", "input", "output", "error"; the empty text for any other number.
std::string consoleActionTypeToString(int type);

// Reads "session_id", "project", "pid", "username", "timestamp", "type" and
// "data" in that order and stops at the first that is missing or mistyped,
// returning its "jsonrpc" error of code 9; *pAction is then left as it was,
// so a half-read action can never be written. Nothing is logged.
core::Error consoleActionFromJson(const core::json::Object& object, ConsoleAction* pAction);

// The seven members in their posted form ("pid" and "timestamp" reals,
// "type" the number).
core::json::Object consoleActionToJson(const ConsoleAction& action);

// The posted form with "pid" and "timestamp" as integers truncated toward
// zero and "type" as its name.
core::json::Object consoleActionToJsonLogEntry(const ConsoleAction& action);

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
