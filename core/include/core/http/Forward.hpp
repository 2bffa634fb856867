// Declarations of the HTTP types that handlers and their headers name only
// by reference or pointer, so that such a header need not pull in the
// definitions (and through them the date and Asio headers). Nothing else.
#ifndef VEXMOOR_CORE_HTTP_FORWARD_HPP
#define VEXMOOR_CORE_HTTP_FORWARD_HPP

namespace vexmoor {
namespace core {
namespace http {

class AsyncConnection;
class Request;
class Response;

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
