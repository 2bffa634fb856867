// What a deferred handler of the lean server answers through.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_DEFERRED_REPLY_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_DEFERRED_REPLY_HPP

#include <memory>

namespace vexmoor {
namespace core {
namespace http {

class AsyncConnection;
struct LocalStreamConnection;

// Holds the connection, and through pServer whatever owns it, until the
// handler lets go of it; calls after the connection has ended go nowhere.
std::shared_ptr<AsyncConnection> makeDeferredReply(std::shared_ptr<void> pServer,
                                                   LocalStreamConnection& connection);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
