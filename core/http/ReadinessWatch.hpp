// Calls a function from the io_context's loop each time a descriptor turns
// readable. The descriptor is registered with the loop's reactor once,
// edge-triggered, and its operation is queued again after each call without
// a system call: Asio's own waits cost an epoll_ctl each time they are armed,
// one call more per request than a request needs. The function must take
// what is ready until the kernel says it would block, or the next edge may
// never come. Loop thread only; destroy it before the io_context, and before
// closing the descriptor.
#ifndef VEXMOOR_CORE_HTTP_READINESS_WATCH_HPP
#define VEXMOOR_CORE_HTTP_READINESS_WATCH_HPP

#include <functional>
#include <memory>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace http {

class ReadinessWatch
{
public:
   ReadinessWatch(boost::asio::io_context& ioContext, std::function<void()> onReadable);
   // Stops watching (the descriptor stays open).
   ~ReadinessWatch();
   ReadinessWatch(const ReadinessWatch&) = delete;
   ReadinessWatch& operator=(const ReadinessWatch&) = delete;

   // Once; the descriptor must be non-blocking and stay open while watched.
   [[nodiscard]] Error watch(int fd);

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
