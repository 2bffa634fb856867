/*
 * Converts sign-in and session events between the fixed record, JSON objects and a one-line text
 * form. The constructor copies texts into NUL-padded fixed fields and turns the time into a
 * millisecond count held in a double. The text and millisecond accessors read these back, bounded
 * by the field size and the 64-bit range, and both the JSON writer and the stream operator go
 * through them. Scope and kind numbers get their names from two local tables, with "<unknown>" for
 * any number in neither. eventFromJson reads every field into locals before building the record.
 */
#include <monitor/Event.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>

#include <core/DateTime.hpp>
#include <core/http/Util.hpp>
#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {

using core::Error;
using core::Success;
namespace json = core::json;

namespace {

const char* const kUnknownName = "<unknown>";

void copyText(const std::string& text, char (&field)[kEventTextBytes + 1])
{
   // Zeroing the whole 33-byte field first leaves its last byte a NUL whatever the copy does, and
   // clears bytes a longer earlier text would otherwise leave: "bob" fills bytes 0 to 2 and the
   // other 30 stay zero. A 40-byte text keeps only its first 32 bytes.
   std::memset(field, 0, sizeof(field));
   std::memcpy(field, text.data(), std::min(text.size(), kEventTextBytes));
}

std::string fieldText(const char (&field)[kEventTextBytes + 1])
{
   // The bound of 33 bytes keeps a field with no NUL, as a damaged file record can have, from
   // being read past its end.
   return std::string(field, ::strnlen(field, sizeof(field)));
}

// Scope 0 reads "auth" and 1 reads "session"; 2 or -1 read "<unknown>".
const char* scopeName(int scope)
{
   // Indexed by the kEventScope* numbers.
   static const char* const kScopeNames[] = {"auth", "session"};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(scope) < std::size(kScopeNames) ? kScopeNames[scope]
                                                                   : kUnknownName;
}

struct KindName
{
   int id;
   const char* name;
};

constexpr KindName kKindNames[] = {{kEventAuthLogin, "login"},
                                   {kEventAuthLogout, "logout"},
                                   {kEventAuthLoginFailed, "login_failed"},
                                   {kEventSessionStart, "start"},
                                   {kEventSessionSuicide, "suicide"},
                                   {kEventSessionSuspend, "suspend"},
                                   {kEventSessionQuit, "quit"},
                                   {kEventSessionExit, "exit"},
                                   {kEventSessionAdminSuspend, "admin_suspend"},
                                   {kEventSessionAdminTerminate, "admin_terminate"}};

// The kind numbers run in two separate blocks, 1001 to 1003 and 2001 to 2007, so they are found by
// a search and not by indexing. The search ignores the scope, so scope 0 with id 2001 gives
// "auth_start".
const char* kindName(int id)
{
   const auto found = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                   [id](const KindName& entry) { return entry.id == id; });
   return found != std::end(kKindNames) ? found->name : kUnknownName;
}

} // anonymous namespace

// `empty` is set to 0 here, marking a filled record, while a default-constructed event keeps 1.
Event::Event(int scope, int id, const std::string& data, const std::string& username, int pid,
             const boost::posix_time::ptime& time)
    : empty(0), scope(scope), id(id), pid(pid),
      timestamp(core::date_time::millisecondsSinceEpoch(time))
{
   copyText(username, this->username);
   copyText(data, this->data);
}

std::string Event::usernameText() const
{
   return fieldText(username);
}

std::string Event::dataText() const
{
   return fieldText(data);
}

std::int64_t Event::wholeMilliseconds() const
{
   // Converting a value beyond the 64-bit range would be undefined.
   if (!std::isfinite(timestamp) || std::fabs(timestamp) >= 9.2e18)
      return 0;
   // The cast truncates toward zero: 1234.9 gives 1234 and -1.9 gives -1.
   return static_cast<std::int64_t>(timestamp);
}

std::string eventScopeAndIdAsString(const Event& event)
{
   // Scope 1 with id 2001 gives "session_start".
   return std::string(scopeName(event.scope)) + "_" + kindName(event.id);
}

std::ostream& operator<<(std::ostream& os, const Event& event)
{
   // The time goes through wholeMilliseconds, so a damaged timestamp is formatted from a count of
   // 0 instead of from a value no 64-bit count holds.
   os << eventScopeAndIdAsString(event) << " - " << event.usernameText() << " [" << event.pid
      << "] - "
      << core::http::util::httpDate(
             core::date_time::timeFromMillisecondsSinceEpoch(event.wholeMilliseconds()));
   const std::string data = event.dataText();
   if (!data.empty())
      os << " - " << data;
   return os;
}

Error eventFromJson(const json::Object& object, Event* pEvent)
{
   // All fields land in locals first, so *pEvent is assigned only once every read and check has
   // passed.
   int scope = 0;
   int id = 0;
   std::string data;
   std::string username;
   int pid = 0;
   double seconds = 0;

   // Each pair is read only when the previous one succeeded, so the error returned belongs to the
   // first pair that failed.
   Error error = json::readObject(object, "scope", &scope, "id", &id);
   if (!error)
      error = json::readObject(object, "data", &data, "username", &username);
   if (!error)
      error = json::readObject(object, "pid", &pid, "ts", &seconds);
   if (error)
      return error;

   // The record keeps a text up to its first NUL: "a\u0000b" would be kept,
   // and audited, as the user "a".
   if (username.find('\0') != std::string::npos)
   {
      Error nulError(json::errc::ParameterTypeMismatch, ERROR_LOCATION);
      nulError.addProperty("description", "'username' holds a NUL character");
      return nulError;
   }

   boost::posix_time::ptime time;
   // The field name is passed so that a range error can name "ts".
   error = json::timeFromEpochSeconds("ts", seconds, &time);
   if (error)
      return error;

   *pEvent = Event(scope, id, data, username, pid, time);
   return Success();
}

json::Object eventToJson(const Event& event)
{
   json::Object object;
   object["scope"] = event.scope;
   object["id"] = event.id;
   object["data"] = event.dataText();
   object["username"] = event.usernameText();
   object["pid"] = event.pid;
   // Dividing whole milliseconds by 1000 gives seconds with a fraction: 1234567 ms becomes
   // 1234.567.
   object["ts"] = static_cast<double>(event.wholeMilliseconds()) / 1000.0;
   return object;
}

} // namespace monitor
} // namespace vexmoor
