// One connection of the lean server, as an object: it reads its request
// (decided from its header block before a byte of the body is read), hands
// it to its handler, writes the reply and waits for its peer through the
// loop while the peer is slow. It reaches the server only through
// ConnectionHost and what the server's connections share
// (ConnectionContext); its phase changes only through moveTo(), which tells
// PlaceAdmission what the place now waits for, and its deadline is its own
// entry in the server's ConnectionDeadlines. Pooled by the server and
// reused, so that a request costs no allocation of its own beyond what its
// peer sends. One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_CONNECTION_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_CONNECTION_HPP

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/LogThrottle.hpp>
#include <core/http/Handlers.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/Response.hpp>

#include "ConnectionDeadlines.hpp"
#include "PlaceAdmission.hpp"
#include "Refusals.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

struct LocalStreamConnection;
struct ConnectionContext;

// One read takes at most this much of a request's head.
constexpr std::size_t kHeadReadBytes = 16 * 1024;

// The phases of a connection, in the order it goes through them.
enum class ConnectionPhase : std::uint8_t
{
   Free,     // in the pool
   Silent,   // accepted; nothing of a request has come yet, so a drain closes it
   Head,     // reading the request line and headers
   Body,     // reading the announced body
   Handling, // the handler has the request; the answer is due
   Writing,  // the reply is being written; the place is still the handler's
   // The reply waits for the peer to take it: the peer's grace runs.
   Delivering,
   Answered, // written without closing; held open by its handler
   Closed    // descriptor closed, still held by a deferred handler or a wait
};

// What a connection asks of its server: a handful of calls, the seam at
// which a test drives a connection alone.
class ConnectionHost
{
public:
   using Clock = std::chrono::steady_clock;

   // The route of a request whose header block is complete; null with the
   // status that refuses it (no route, a failed guard).
   virtual const Route* route(const Request& request, int* pRefusal) = 0;
   // A body of length bytes on route: drawn on the bodies' budget, held
   // until closed() (budgetDrawn), or refused.
   virtual BudgetAdmission admitBody(const Route& route, std::int64_t length) = 0;
   // A reply body of length bytes: drawn on the replies' budget (closing
   // replies that made no progress to make room), or refused.
   virtual BudgetAdmission admitReply(const LocalStreamConnection& c, std::int64_t length) = 0;
   // A place began to wait for its peer (the peer's grace runs).
   virtual void waitsForPeer() = 0;
   // The server drains: deferred handlers have the deadline too.
   virtual bool draining() const = 0;
   // The connection of place, another one's.
   virtual LocalStreamConnection& connection(std::uint32_t place) = 0;
   // The descriptor of c was closed: its body budget is given back.
   virtual void closed(LocalStreamConnection& c) noexcept = 0;
   // Nothing refers to c any longer: back to the pool. c may be destroyed.
   virtual void unused(LocalStreamConnection& c) noexcept = 0;

protected:
   ~ConnectionHost() = default;
};

// A struct, as Request names it a friend: the phase and the waits are
// private all the same.
struct LocalStreamConnection : DeadlineEntry
{
   using Clock = std::chrono::steady_clock;
   using Watch = boost::asio::posix::stream_descriptor;
   using WaitType = Watch::wait_type;
   // What ends a deferred handler's work early (AsyncConnection::endsWith).
   using Ending = std::function<void(bool peerLeft)>;

   LocalStreamConnection(std::uint32_t index, ConnectionContext& context)
       : index(index), context_(context)
   {}

   // The peer accepted at now on fd, of user when it is known already: its
   // request is read at once, and waited for only when it is not all there.
   void start(int fd, Clock::time_point now, int user);
   // The server drains: a connection that has sent nothing is closed (its
   // first bytes, if they have come, are read now), and one with its
   // handler gets its deadline as reads and writes have.
   void drain();
   // The handler's answer: the reply is written (when the request is still
   // the handler's), and the connection closes after it or stays open.
   void writeReply(bool closeAfter);
   // Closes the connection without an answer (and gives it back to the
   // pool unless something still holds it). Throws nothing, so that no
   // caller's catch ever sees a connection that has gone back already.
   void close() noexcept;
   // Its deadline passed: closed, as a peer that is too slow is its own
   // business.
   void deadlinePassed() noexcept override { close(); }
   // Its place, overdue, goes to a waiting peer: a peer that has not sent
   // its whole request is told so if its socket takes it at once (a reply
   // that is being delivered cannot get a second status line); then closed.
   void giveUpPlace() noexcept;
   // Asks the peer's user (it is overdue, and places run short).
   void learnUserNow();

   // A deferred handler holds it, and lets go.
   void hold() { ++holds_; }
   void release() noexcept;
   // A deferred handler says how its work ends early: from now on its peer
   // is watched for a hang-up.
   void endsWith(Ending end);
   // A deferred handler waits its turn, and its turn comes.
   bool beginWaiting(const std::string& key);
   void endWaiting() noexcept;
   // Tells its waiting handler to give way (its place is back with it).
   void giveWay();

   ConnectionPhase phase() const { return phase_; }
   // The descriptor is open.
   bool open() const
   {
      return phase_ != ConnectionPhase::Free && phase_ != ConnectionPhase::Closed;
   }
   // Nothing refers to it any longer: it may go back to the pool.
   bool unused() const
   {
      return phase_ == ConnectionPhase::Closed && holds_ == 0 && !readAwaited_ && !writeAwaited_ &&
             !errorAwaited_;
   }
   // Its buffers grew large: better made afresh than reused, so that their
   // memory goes back at once.
   bool grewLarge() const
   {
      constexpr std::size_t kReusedCapacityBytes = 64 * 1024;
      return request_.body().capacity() > kReusedCapacityBytes ||
             response_.body().capacity() > kReusedCapacityBytes ||
             head_.capacity() > kReusedCapacityBytes;
   }
   // Emptied for the next peer.
   void freed() noexcept;

   const Request& request() const { return request_; }
   Response& response() { return response_; }
   boost::asio::io_context& ioContext() const;
   std::int64_t bodyBudgetHeld() const { return bodyBudgetHeld_; }

   // Its place among the server's connections, and in PlaceAdmission.
   const std::uint32_t index;

private:
   // The one way the phase changes: the step is checked against the
   // phases' table, and PlaceAdmission learns what the place now waits for.
   void moveTo(ConnectionPhase next, Clock::time_point now = Clock::time_point());

   bool reading() const
   {
      return phase_ == ConnectionPhase::Silent || phase_ == ConnectionPhase::Head ||
             phase_ == ConnectionPhase::Body;
   }
   bool writing() const
   {
      return phase_ == ConnectionPhase::Writing || phase_ == ConnectionPhase::Delivering;
   }
   void read();
   ssize_t receiveHead();
   ssize_t receiveBody();
   void learnUser(int user);
   bool takeHead(std::size_t bytes);
   bool takeHeaderBlock(const char* pRest, std::size_t restBytes);
   bool takeBody(const char* pBytes, std::size_t bytes);
   void refuse(int status);
   void logRefusal(int status);
   void dispatch();
   void handOver(const AsyncUriHandlerFunction& handler);
   void continueWrite();
   // After a read or write failed: true to try again at once; otherwise
   // the connection now waits, or has ended.
   bool retryAfterFailure(WaitType wait);
   // Waits for the peer to send or to take more, within the deadline.
   void waitFor(WaitType wait);
   // The loop's wait for the socket (made once); false when it cannot be
   // made, and the connection has ended.
   bool await(WaitType wait);
   void handleReady(WaitType wait, const boost::system::error_code& ec);
   // The loop reported a hang-up while the handler works: when the socket
   // bears it out, the connection ends, and so does the handler's work.
   void hungUpOrNot();
   void peerLeft();
   void recycleIfUnused() noexcept;
   // Only inside a catch block: ends the connection after what was caught,
   // logged. Memory running out is the daemon's failure: answered 500 when
   // nothing of a reply has gone out yet.
   void failed() noexcept;

   bool& awaited(WaitType wait)
   {
      return wait == Watch::wait_read    ? readAwaited_
             : wait == Watch::wait_write ? writeAwaited_
                                         : errorAwaited_;
   }

   ConnectionContext& context_;
   ConnectionPhase phase_ = ConnectionPhase::Free;
   int fd_ = -1;
   // Registered with the loop once the connection first had to wait; owns
   // the descriptor from then on.
   std::optional<Watch> watch_;
   // The waits of the loop for the connection whose completions are still
   // to run: it goes back to the pool only after they have, so that none
   // finds a later use of it. A drain reads a connection whose read wait may
   // be outstanding, and the reply may then have to wait as well: both at
   // once; the watch for a hang-up lasts from the handler's endsWith to the
   // close.
   bool readAwaited_ = false;
   bool writeAwaited_ = false;
   bool errorAwaited_ = false;
   // Deferred replies that a handler still holds.
   std::size_t holds_ = 0;

   RequestParser parser_;
   Request request_;
   Response response_;
   const Route* pRoute_ = nullptr;
   // From its deferred handler's endsWith until the answer: how the handler
   // is told that its work ends early.
   Ending end_;
   // What the request's body holds of its budget (PlaceAdmission keeps
   // what the reply holds of its own).
   std::int64_t bodyBudgetHeld_ = 0;

   // The reply's status line and headers, and how much of them and the body
   // went out; whether the connection closes after it.
   std::string head_;
   std::size_t written_ = 0;
   bool closeAfter_ = true;
};

// What the connections of one server and its listener share, owned by the
// server.
struct ConnectionContext
{
   ConnectionContext(ConnectionHost& host, boost::asio::io_context& ioContext,
                     const std::string& serverName)
       : host(host), ioContext(ioContext), serverName(serverName),
         // Refusals of one kind: at most one entry per interval, with the
         // count of those held back since.
         refusalLog(kLogThrottleInterval, tellRefusalsHeldBack), atOnce(serverName)
   {}

   ConnectionHost& host;
   // Completions of the loop run only while the host exists, and a
   // deferred handler keeps it.
   std::weak_ptr<ConnectionHost> pHost;
   boost::asio::io_context& ioContext;
   const std::string serverName;
   // What each connection's place waits for, and for whom, and what its
   // reply holds of the replies' budget.
   PlaceAdmission places;
   LogThrottle refusalLog;
   AtOnceReplies atOnce;
   ConnectionDeadlines deadlines;
   // The head is read here, one connection at a time.
   std::array<char, kHeadReadBytes> readBuffer;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
