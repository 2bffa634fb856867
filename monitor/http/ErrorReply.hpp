// The one mapping from a handler's error to the reply a peer gets: malformed
// or mistyped JSON is the peer's fault (400), anything else the monitor's
// (500). A stateless function, called on the service thread.
#ifndef VEXMOOR_MONITOR_HTTP_ERROR_REPLY_HPP
#define VEXMOOR_MONITOR_HTTP_ERROR_REPLY_HPP

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace http {
class Response;
} // namespace http
} // namespace core

namespace monitor {
namespace http {

extern const char* const kInvalidJsonParameterMessage;

// "jsonrpc" codes 5, 8 and 9 give 400 with kInvalidJsonParameterMessage;
// every other error 500 with the message of its code.
void setResponse(const core::Error& error, core::http::Response* pResponse);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
