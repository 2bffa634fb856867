// The JSON that peers post, and the one mapping from a handler's error to the
// reply a peer gets: malformed or mistyped JSON is the peer's fault (400),
// anything else the monitor's (500). Stateless functions, called on the
// service thread.
#ifndef VEXMOOR_MONITOR_HTTP_ERROR_REPLY_HPP
#define VEXMOOR_MONITOR_HTTP_ERROR_REPLY_HPP

#include <string>

#include <core/Error.hpp>
#include <core/http/Forward.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

extern const char* const kInvalidJsonParameterMessage;

// A request body is one JSON value with nothing but white space after it:
// a second value or stray text behind the first is no part of what a peer
// may mean, and is refused with the rest rather than dropped unseen.
constexpr core::json::AfterValue kBodyEnd = core::json::AfterValue::WhiteSpaceOnly;

// The body as a JSON value of the wanted kind: the "jsonrpc" error 5 for
// text that is not one value, 9 for a value of another kind (null included).
// Memory running out while it is read is the monitor's failure, not the
// peer's: logged, and an error that setResponse answers 500.
core::Error parseJsonBody(const std::string& body, core::json::ValueType wantedType,
                          core::json::Value* pValue);

// Success gives 200 with an empty body; "jsonrpc" codes 5, 8 and 9 give 400
// with kInvalidJsonParameterMessage; every other error 500 with the message
// of its code.
void setResponse(const core::Error& error, core::http::Response* pResponse);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
