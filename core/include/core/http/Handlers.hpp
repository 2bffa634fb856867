// What the servers of this library hand a request to: the handler and filter
// types that both take, and the lean server's routing table entry and guard.
// Values only; they run on the thread of the server's event loop.
#ifndef VEXMOOR_CORE_HTTP_HANDLERS_HPP
#define VEXMOOR_CORE_HTTP_HANDLERS_HPP

#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/http/Forward.hpp>

namespace vexmoor {
namespace core {
namespace http {

using AsyncUriHandlerFunction = std::function<void(std::shared_ptr<AsyncConnection>)>;
using UriHandlerFunction = std::function<void(const Request&, Response*)>;
// Called with null to let the request through to dispatch, or with the
// response to send instead.
using RequestFilterContinuation = std::function<void(std::shared_ptr<Response>)>;
using RequestFilter =
    std::function<void(boost::asio::io_context&, Request*, RequestFilterContinuation)>;
// Gets the request's absolute URI (empty for a request that was refused
// unparsed) and the response about to be written.
using ResponseFilter = std::function<void(const std::string&, Response*)>;

// One entry of the lean server's routing table. The first route whose prefix
// begins the request target (byte for byte, query included) takes the
// request; exactly one of the two handlers is set.
struct Route
{
   std::string prefix;
   // The server's guard decides from the header block whether the request
   // may go on; refused ones get 401.
   bool guarded = false;
   // Fills the response; the reply is written when it returns.
   UriHandlerFunction immediate;
   // Answers later through the connection, from the loop, within the
   // handler's own bound: no connection deadline runs meanwhile, unless the
   // server is draining.
   AsyncUriHandlerFunction deferred;
   // A route that reads its input from the query takes no body: one that is
   // announced is refused with 413 before a byte of it is read.
   bool takesBody = true;
};

// Sees a request's header block (no body yet); true lets it through.
using RequestGuard = std::function<bool(const Request&)>;

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
