// One sign-in or session event as the server reports it: a fixed record of
// 104 bytes without pointers, whose in-memory bytes are exactly what the
// event file stores. A plain value, copied freely; any thread may use one.
#ifndef VEXMOOR_MONITOR_EVENT_HPP
#define VEXMOOR_MONITOR_EVENT_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace monitor {

// Scopes.
constexpr int kEventScopeAuth = 0;
constexpr int kEventScopeSession = 1;

// Kinds of event, looked up by number whatever the scope.
constexpr int kEventAuthLogin = 1001;
constexpr int kEventAuthLogout = 1002;
constexpr int kEventAuthLoginFailed = 1003;
constexpr int kEventSessionStart = 2001;
constexpr int kEventSessionSuicide = 2002;
constexpr int kEventSessionSuspend = 2003;
constexpr int kEventSessionQuit = 2004;
constexpr int kEventSessionExit = 2005;
constexpr int kEventSessionAdminSuspend = 2006;
constexpr int kEventSessionAdminTerminate = 2007;

// Each text field keeps at most this many bytes and always ends in a NUL.
constexpr std::size_t kEventTextBytes = 32;

struct Event
{
   // The start value that readers fill: `empty` 1, every other byte zero.
   Event() = default;

   // Texts are cut to their first 32 bytes (not characters); the time is
   // kept in whole milliseconds, truncated toward zero.
   Event(int scope, int id, const std::string& data, const std::string& username, int pid,
         const boost::posix_time::ptime& time);

   // The texts up to their first NUL, never read past the field.
   std::string usernameText() const;
   std::string dataText() const;

   // The time truncated to whole milliseconds; 0 for a value that no 64-bit
   // count holds, which only a damaged record read from a file can have.
   std::int64_t wholeMilliseconds() const;

   // The field order and the reserved bytes are the file format: they are
   // spelled out so that every byte written is a defined zero.
   std::uint8_t empty = 1;
   std::uint8_t reserved1[3] = {};
   std::int32_t scope = 0;
   std::int32_t id = 0;
   char username[kEventTextBytes + 1] = {};
   std::uint8_t reserved2[3] = {};
   std::int32_t pid = 0;
   std::uint8_t reserved3[4] = {};
   // Milliseconds since the epoch, a whole number.
   double timestamp = 0;
   char data[kEventTextBytes + 1] = {};
   std::uint8_t reserved4[7] = {};
};

static_assert(std::is_trivially_copyable<Event>::value, "an event is stored as its raw bytes");
static_assert(std::is_standard_layout<Event>::value, "the layout of an event is the file format");
static_assert(sizeof(Event) == 104, "an event record is 104 bytes");
static_assert(offsetof(Event, scope) == 4, "event layout");
static_assert(offsetof(Event, id) == 8, "event layout");
static_assert(offsetof(Event, username) == 12, "event layout");
static_assert(offsetof(Event, pid) == 48, "event layout");
static_assert(offsetof(Event, timestamp) == 56, "event layout");
static_assert(offsetof(Event, data) == 64, "event layout");

// "<scope>_<kind>", for instance «session_start»; unknown numbers read "<unknown>".
std::string eventScopeAndIdAsString(const Event& event);

// "<name> - <user> [<pid>] - <HTTP date>" and " - <data>" when there is data;
// no newline.
std::ostream& operator<<(std::ostream& os, const Event& event);

// Reads "scope", "id", "data", "username", "pid" and "ts" (epoch seconds, the
// fraction dropped) in that order and stops at the first that is missing or
// mistyped, returning its "jsonrpc" error of code 9; *pEvent then keeps
// every byte it had. A "ts" outside the years 1400 to 9999 is refused the
// same way, and so is a "username" that holds a NUL, which the record would
// cut there (and the endpoint answers 400, nothing kept).
core::Error eventFromJson(const core::json::Object& object, Event* pEvent);

// "ts" is epoch seconds with a millisecond fraction.
core::json::Object eventToJson(const Event& event);

} // namespace monitor
} // namespace vexmoor

#endif
