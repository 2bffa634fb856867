// One connection of the lean server, as an object: it reads its request
// (decided from its header block before a byte of the body is read), hands
// it to its handler, writes the reply and waits for its peer through the
// loop while the peer is slow. It reaches the server only through
// ConnectionHost, and its phase changes only through moveTo(), which tells
// PlaceAdmission what the place now waits for. Pooled by the server and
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

#include <core/http/AsyncServer.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/Response.hpp>

#include "ServerPolicy.hpp"

struct msghdr;

namespace vexmoor {
namespace core {

class LogThrottle;

namespace http {

class PlaceAdmission;
struct LocalStreamConnection;
struct Route;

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
   // The deadline runs (from now, unless it runs already) or ends.
   virtual void startDeadline(LocalStreamConnection& c) = 0;
   virtual void endDeadline(LocalStreamConnection& c) = 0;
   // The reply of a place began to wait for its peer at since.
   virtual void replyWaits(Clock::time_point since) = 0;
   // The connection of place, another one's.
   virtual LocalStreamConnection& connection(std::uint32_t place) = 0;
   // The descriptor of c was closed: its deadline ends, its body budget is
   // given back, and, when nothing refers to it any longer, it goes back to
   // the pool (c may be destroyed).
   virtual void closed(LocalStreamConnection& c) noexcept = 0;
   // Nothing refers to c any longer: back to the pool. c may be destroyed.
   virtual void unused(LocalStreamConnection& c) noexcept = 0;
   // From drain() on: deferred handlers have the connection deadline too,
   // and a connection that has sent nothing is closed.
   virtual bool draining() const = 0;

protected:
   ~ConnectionHost() = default;
};

// What every connection of one server shares, owned by the server.
struct ConnectionContext
{
   ConnectionHost& host;
   // Completions of the loop run only while the host exists, and a
   // deferred handler keeps it.
   std::weak_ptr<ConnectionHost> pHost;
   boost::asio::io_context& ioContext;
   PlaceAdmission& places;
   const std::string& serverName;
   LogThrottle& refusalLog;
   // The head is read here, one connection at a time.
   std::array<char, kHeadReadBytes>& readBuffer;
};

// A struct, as Request names it a friend: the phase and the waits are
// private all the same.
struct LocalStreamConnection
{
   using Clock = std::chrono::steady_clock;
   using Watch = boost::asio::posix::stream_descriptor;
   using WaitType = Watch::wait_type;

   LocalStreamConnection(std::uint32_t index, const ConnectionContext& context)
       : index(index), context_(context)
   {}

   // The peer accepted at now on fd, of user when it is known already: its
   // request is read at once, and waited for only when it is not all there.
   void start(int fd, Clock::time_point now, int user);
   // Reads what has come of the request (a drain reads a silent one).
   void read();
   // The handler's answer: the reply is written (when the request is still
   // the handler's), and the connection closes after it or stays open.
   void writeReply(bool closeAfter);
   // Closes the connection without an answer (and gives it back to the
   // pool unless something still holds it). Throws nothing, so that no
   // caller's catch ever sees a connection that has gone back already.
   void close() noexcept;
   // Asks the peer's user (it is overdue, and places run short).
   void learnUserNow();
   // The user of the process at the other end of the connected socket fd:
   // from the credentials that came with the bytes that recvmsg read into
   // pMessage, or, when none came (or pMessage is null), as it was at its
   // connect, which costs a call of its own. kUnknownUser when the system
   // does not tell (logged).
   static int peerUser(int fd, const msghdr* pMessage);

   // A deferred handler holds it, and lets go.
   void hold() { ++holds_; }
   void release() noexcept;
   // A deferred handler waits its turn, and its turn comes.
   bool beginWaiting(const std::string& key, std::function<void()> onDisplaced);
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
      return phase_ == ConnectionPhase::Closed && holds_ == 0 && !readAwaited_ && !writeAwaited_;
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
   boost::asio::io_context& ioContext() const { return context_.ioContext; }
   std::int64_t bodyBudgetHeld() const { return bodyBudgetHeld_; }

   // Its place among the server's connections, and in PlaceAdmission.
   const std::uint32_t index;

   // The server's list of connections with a deadline.
   Clock::time_point deadline;
   LocalStreamConnection* pPrev = nullptr;
   LocalStreamConnection* pNext = nullptr;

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
   void waitFor(WaitType wait);
   void handleReady(WaitType wait, const boost::system::error_code& ec);
   void recycleIfUnused() noexcept
   {
      if (unused())
         context_.host.unused(*this);
   }

   bool& awaited(WaitType wait) { return wait == Watch::wait_read ? readAwaited_ : writeAwaited_; }

   const ConnectionContext& context_;
   ConnectionPhase phase_ = ConnectionPhase::Free;
   int fd_ = -1;
   // Registered with the loop once the connection first had to wait; owns
   // the descriptor from then on.
   std::optional<Watch> watch_;
   // The waits of the loop for the connection whose completions are still
   // to run: it goes back to the pool only after they have, so that none
   // finds a later use of it. A drain reads a connection whose read wait may
   // be outstanding, and the reply may then have to wait as well: both at
   // once.
   bool readAwaited_ = false;
   bool writeAwaited_ = false;
   // Deferred replies that a handler still holds.
   std::size_t holds_ = 0;

   RequestParser parser_;
   Request request_;
   Response response_;
   const Route* pRoute_ = nullptr;
   // While its deferred handler waits its turn: how the handler is told
   // that it is to give way.
   std::function<void()> onDisplaced_;
   // What the request's body holds of its budget (PlaceAdmission keeps
   // what the reply holds of its own).
   std::int64_t bodyBudgetHeld_ = 0;

   // The reply's status line and headers, and how much of them and the body
   // went out; whether the connection closes after it.
   std::string head_;
   std::size_t written_ = 0;
   bool closeAfter_ = true;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
