// The lean HTTP server on a Unix-domain socket file: one request per
// connection, routed by URI prefix as soon as its header block is complete,
// so that a request to be refused (no route, a failed guard, its framing,
// its size, the body budget) is answered before a byte of its body is read.
// It runs on the caller's io_context and thread, through Asio's public
// waits, takes no lock, and makes only the system calls that a request
// needs. Configure it before start(); its handlers run on the loop's thread.
// Destroy it before the io_context.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_SERVER_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/http/Handlers.hpp>
#include <core/system/FileMode.hpp>

namespace vexmoor {
namespace core {
namespace http {

// Descriptors left free below the process's limit for its own files,
// children and sockets, and for the sanitizers' own checks in test builds:
// connections are capped so that they never take these.
constexpr std::size_t kDescriptorReserve = 32;

class LocalStreamServer
{
public:
   // The server name goes into every reply's "Server" header, the mode to
   // the socket file.
   LocalStreamServer(boost::asio::io_context& ioContext, const std::string& serverName,
                     system::FileMode fileMode);
   // Closes every connection and removes the socket file while it is still
   // the one bound here.
   ~LocalStreamServer();
   LocalStreamServer(const LocalStreamServer&) = delete;
   LocalStreamServer& operator=(const LocalStreamServer&) = delete;

   // Takes the socket path over as LocalStreamSocketFile does; once, before
   // start().
   [[nodiscard]] Error init(const FilePath& socketPath);

   void addRoute(Route route);
   void setGuard(RequestGuard guard);
   // From the first wait for the request (a request read whole at its
   // accept never waits) to its end, and again from the first write of the
   // reply that has to wait to its end.
   void setConnectionDeadline(std::chrono::steady_clock::duration deadline);
   // At most this many connections are open at once; the limit on
   // descriptors, less kDescriptorReserve, may lower it further. While none
   // is free, places are shared by the peers' users: a user within its share
   // (the places divided among the users who hold or want one) takes the
   // place of a user above it, that user's peer that progressed least; any
   // user's newcomer takes the place of its own overdue peer; the others wait
   // for a place, as many as there are descriptors beyond the places (at
   // least a few, at most as many again), beyond which the newest of the
   // user with the most of them is answered 503. Progress is a rate
   // (PlaceAdmission.hpp). Deferred handlers that wait their turn
   // (AsyncConnection::beginWaiting) hold at most half of the places, shared
   // by user and then by what they wait for in the same way; one whose peer
   // hangs up stops waiting at once. A reply that does not fit the replies'
   // budget is given room in the same way, or answered 503 without its body.
   void setMaxConnections(std::size_t maxConnections);
   void setBodyBudget(std::int64_t bytes);
   void setReplyBudget(std::int64_t bytes);

   // Starts accepting; the caller runs the io_context. Fails when the
   // listener cannot be waited for, when no descriptors can be set aside for
   // a shortage, or when not one connection fits beside kDescriptorReserve
   // under the limit on open files.
   [[nodiscard]] Error start();
   // An ordinary stop: accepting ends at once (the listener is closed and its
   // socket file removed), connections that have sent nothing yet are
   // closed (those whose first bytes have come, unread so far, are read
   // now), and every request already begun is read, handled and answered
   // within the connection deadline, which from now on bounds deferred
   // handlers too. onIdle is called from the loop once no connection is
   // left open, soon after this call when none is.
   void drain(std::function<void()> onIdle);
   // Stops accepting and closes every connection without an answer; a
   // drain's onIdle is then no longer called.
   void stop();
   // Connections whose descriptor is still open, answered ones that a
   // deferred handler keeps open included.
   std::size_t openConnections() const;

private:
   struct Impl;
   std::shared_ptr<Impl> pImpl_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
