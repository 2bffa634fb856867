// One connection of the lean server: its phase, the waits of the loop that
// still refer to it, and its request and reply. Pooled by the server and
// reused, so that a request costs no allocation of its own beyond what its
// peer sends. Its phase changes only through the transitions declared here.
// One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_CONNECTION_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_CONNECTION_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/Response.hpp>

namespace vexmoor {
namespace core {
namespace http {

struct Route;

// The phases of a connection, in the order it goes through them.
enum class ConnectionPhase : std::uint8_t
{
   Free,     // in the pool
   Silent,   // accepted; nothing of a request has come yet, so a drain closes it
   Head,     // reading the request line and headers
   Body,     // reading the announced body
   Handling, // the handler has the request; the answer is due
   // The reply waits for the peer to take it; then the connection closes.
   Writing,
   // The same, but the connection stays open afterwards while a deferred
   // handler holds it.
   WritingKept,
   Answered, // written without closing; held open by its handler
   Closed    // descriptor closed, still held by a deferred handler or a wait
};

// A struct, as Request names it a friend: the phase and the waits are
// private all the same.
struct LocalStreamConnection
{
   using Clock = std::chrono::steady_clock;
   using Watch = boost::asio::posix::stream_descriptor;
   using WaitType = Watch::wait_type;

   explicit LocalStreamConnection(std::uint32_t index) : index(index) {}

   ConnectionPhase phase() const { return phase_; }
   // The descriptor is open.
   bool open() const
   {
      return phase_ != ConnectionPhase::Free && phase_ != ConnectionPhase::Closed;
   }
   // Its request is still being read: nobody will answer it.
   bool reading() const
   {
      return phase_ == ConnectionPhase::Silent || phase_ == ConnectionPhase::Head ||
             phase_ == ConnectionPhase::Body;
   }
   bool writing() const
   {
      return phase_ == ConnectionPhase::Writing || phase_ == ConnectionPhase::WritingKept;
   }
   // Nothing refers to it any longer: it may go back to the pool.
   bool unused() const
   {
      return phase_ == ConnectionPhase::Closed && holds == 0 && !readAwaited_ && !writeAwaited_;
   }

   // The transitions of the phase, the only places that change it.
   // Free to Silent, with the accepted descriptor.
   void accepted(int descriptor);
   // Bytes of the request came: from Silent to Head, a drain then lets the
   // request finish.
   void heard();
   // The header block announced a body: Head to Body.
   void bodyFollows();
   // Head or Body to Handling: the request goes to its handler, or its
   // refusal is due.
   void handled();
   // Handling to Writing, or to WritingKept for a reply that leaves the
   // connection open.
   void replying(bool close);
   // The reply is written: true (WritingKept to Answered) when a deferred
   // handler still holds the connection and the reply left it open; false
   // when the connection is to be closed.
   bool answered();
   // Any phase to Closed. Closes the descriptor (through the watch, which
   // owns it once made, and so cancels its waits); true when it was open.
   bool close() noexcept;
   // Closed to Free, the request and reply emptied for the next peer.
   void freed() noexcept;

   bool awaits(WaitType wait) const
   {
      return wait == Watch::wait_read ? readAwaited_ : writeAwaited_;
   }
   void awaitBegins(WaitType wait) { awaited(wait) = true; }
   void awaitEnds(WaitType wait) { awaited(wait) = false; }

   std::string& body() { return request.body_; }

   // Its place among the server's connections, and in PlaceAdmission.
   const std::uint32_t index;
   int fd = -1;
   // Deferred replies that a handler still holds.
   std::size_t holds = 0;
   // Registered with the loop once the connection first had to wait.
   std::optional<Watch> watch;

   RequestParser parser;
   Request request;
   Response response;
   const Route* pRoute = nullptr;
   // While its deferred handler waits its turn: how the handler is told
   // that it is to give way.
   std::function<void()> onDisplaced;
   // What the request's body holds of its budget (PlaceAdmission keeps
   // what the reply holds of its own).
   std::int64_t bodyBudgetHeld = 0;

   // The reply's status line and headers, and how much of them and the body
   // went out.
   std::string head;
   std::size_t written = 0;

   // The server's list of connections with a deadline (ConnectionDeadlines).
   Clock::time_point deadline;
   LocalStreamConnection* pPrev = nullptr;
   LocalStreamConnection* pNext = nullptr;

private:
   bool& awaited(WaitType wait) { return wait == Watch::wait_read ? readAwaited_ : writeAwaited_; }

   ConnectionPhase phase_ = ConnectionPhase::Free;
   // The waits of the loop for the connection whose completions are still
   // to run: it goes back to the pool only after they have, so that none
   // finds a later use of it. A drain reads a connection whose read wait may
   // be outstanding, and the reply may then have to wait as well: both at
   // once.
   bool readAwaited_ = false;
   bool writeAwaited_ = false;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
