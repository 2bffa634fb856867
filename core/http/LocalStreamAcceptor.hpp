// The lean server's listener: it accepts peers in bounded turns, weighs each
// newcomer while a place is overdue (PlaceAdmission decides whether it takes
// a place, an overdue one, or is refused), pauses while every place is taken
// and none is overdue, and backs off while descriptors or memory run short.
// A peer it cannot serve is answered 503 before it is closed. It reaches the
// server only through AcceptorHost. One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_ACCEPTOR_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_ACCEPTOR_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/Error.hpp>
#include <core/LogThrottle.hpp>
#include <core/ScopedDescriptor.hpp>

#include "PlaceAdmission.hpp"
#include "Refusals.hpp"

namespace vexmoor {
namespace core {
namespace http {

struct ConnectionContext;
struct LocalStreamConnection;

// Peers accepted in one turn before any of them is read; the loop's other
// ready work runs before the next turn.
constexpr std::size_t kAcceptBatch = 64;

// At most this many newcomers wait for their second look (kSecondLook) at
// once, outside the places: their descriptors come from the daemon's
// reserve. Beyond them, a user floods the backlog with silent peers.
constexpr std::size_t kSecondLookPeers = 8;

// How many peers one wake-up of the listener accepts: while they come in
// bursts, a batch; while they come one at a time, one, since finding the
// queue empty costs a call, with a look for a second one every few wake-ups
// to learn that they come faster now.
class AcceptRhythm
{
public:
   // How many this turn of accepting takes.
   std::size_t batch();
   // After a turn took accepted, and found the queue empty or not.
   void turnDone(std::size_t accepted, bool emptied);

private:
   enum class Pace : std::uint8_t
   {
      Bursts,
      OneAtATime
   };
   Pace pace_ = Pace::Bursts;
   unsigned singleWakeups_ = 0;
};

// What the listener asks of its server.
class AcceptorHost
{
public:
   using Clock = std::chrono::steady_clock;

   // How many more connections may be open.
   virtual std::size_t placesLeft() const = 0;
   // A peer accepted at now on fd, of user when it is known already.
   virtual void startConnection(int fd, Clock::time_point now, int user) = 0;

protected:
   ~AcceptorHost() = default;
};

class PeerAcceptor
{
public:
   using Clock = std::chrono::steady_clock;

   // What the server's connections share: the loop, their places and the
   // log of refusals among it.
   PeerAcceptor(ConnectionContext& context, AcceptorHost& host) : context_(context), host_(host) {}

   // Listens on the bound socket fd (taken over, closed on failure) and
   // sets descriptors aside for a shortage; its completions run only while
   // the context's host exists.
   [[nodiscard]] Error open(int fd);
   // Accepts a turn of what is queued, and goes on as peers come.
   void acceptPending();
   // A place was freed: accepting resumes when it paused for want of one.
   void resumeAccepting() noexcept;
   // A place began to wait for its peer at since: while accepting waits for
   // a place, it looks again once this one can be overdue.
   void placeWaitsForPeer(Clock::time_point since);
   // Accepts no more, and lets go of everything registered with the loop.
   void stop();

   // What accepting waits for while it is not under way. acceptPending()
   // begins at Nothing and ends in one of the others, or backs off; while the
   // listener is waited for, nothing else resumes accepting (the wait reports
   // any peer that comes), so that it is never waited for twice.
   enum class AcceptWait : std::uint8_t
   {
      // Nothing: accepting is under way, or has not begun, or has ended, or
      // backs off after descriptors or memory ran short (only the retry timer
      // resumes it then).
      Nothing,
      // The listener's wait: a peer coming resumes it.
      Peers,
      // Every place is taken: the next connection that closes resumes it, or
      // the retry timer when a place can become overdue first.
      Place,
      // Newcomers wait for their second look: the retry timer resumes it.
      SecondLook
   };

private:
   using Listener = boost::asio::local::stream_protocol::acceptor;

   // The one way acceptWait_ changes, checked against the table of its
   // steps.
   void moveTo(AcceptWait next);
   void acceptFailed(int error);
   void waitForPeers();
   void handleShortage(int error);
   // acceptWait_ stays as the caller set it: Place while a place can become
   // overdue, Nothing while backing off.
   void acceptAfter(Clock::duration pause);
   int takeSpare();
   void giveUpSpare();
   // While every place is taken and none may be given up yet.
   void pauseForPlace(Clock::time_point overdueFrom, Clock::time_point now);
   // While a place is overdue: each newcomer is weighed before it is read.
   void acceptWhileShort(Clock::time_point now);
   void admitWhileShort(int fd, Clock::time_point now, bool lookedBefore);
   // The newcomers whose second look is due are weighed again.
   void lookAgain(Clock::time_point now);
   // The listener's wait, unless newcomers wait for their second look.
   void waitForPeersOrSecondLook();
   void learnOverdueUsers(Clock::time_point now);

   ConnectionContext& context_;
   AcceptorHost& host_;

   // Every object registered with the loop is let go by stop(), so that
   // none of them outlives the io_context even when a deferred reply keeps
   // the server. There from open() to stop(): peers are accepted while it
   // is.
   std::optional<Listener> listener_;
   // There from open() to stop().
   std::optional<boost::asio::steady_timer> acceptRetryTimer_;
   // Two descriptors (a pipe) held in reserve and given up while
   // descriptors run out: the excess peer can then be accepted and closed
   // instead of waiting unanswered, and the process keeps two free through
   // the back-off, which is what the test build's sanitizers take at any
   // moment for their own checks.
   ScopedDescriptor spareRead_;
   ScopedDescriptor spareWrite_;

   // Newcomers that wait for their second look, in the order they were
   // weighed.
   struct Newcomer
   {
      int fd;
      int user;
      Clock::time_point weighed;
   };
   std::array<Newcomer, kSecondLookPeers> secondLook_;
   std::size_t secondLookCount_ = 0;

   AcceptWait acceptWait_ = AcceptWait::Nothing;
   AcceptRhythm acceptRhythm_;
   Clock::duration acceptBackoff_ = Clock::duration::zero();
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
