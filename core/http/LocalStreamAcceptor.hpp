// The lean server's listener: it accepts peers in bounded turns and, while no
// place is free, weighs each newcomer by its user (PlaceAdmission::decide): a
// user within its share takes the place of a user above it, any user that of
// its own overdue peer, and the others wait in a lobby of bounded size for a
// place; beyond it, the newest of the user who holds the most of it is
// answered 503. It backs off while descriptors or memory run short. A peer it
// cannot serve is answered 503 before it is closed. It reaches the server
// only through AcceptorHost. One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_ACCEPTOR_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_ACCEPTOR_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/Error.hpp>
#include <core/ScopedDescriptor.hpp>

namespace vexmoor {
namespace core {
namespace http {

struct ConnectionContext;

// Peers accepted in one turn before any of them is read; the loop's other
// ready work runs before the next turn.
constexpr std::size_t kAcceptBatch = 64;

// Newcomers that may wait for a place at once, outside the places, at the
// least: their descriptors come from the reserve when the limit on open
// files leaves none beyond the places.
constexpr std::size_t kMinLobby = 8;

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
   // Peers come one at a time, rather than in bursts.
   bool oneAtATime_ = false;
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
   // At most this many newcomers wait for a place at once (room for them is
   // taken now).
   void setLobbySize(std::size_t newcomers);
   // Accepts a turn of what is queued, and goes on as peers come.
   void acceptPending();
   // A place was freed, or began to wait for its peer (and so may be given
   // up): the newcomers that wait for one, if any, are weighed again from
   // the loop.
   void placesChanged() noexcept;
   // Accepts no more, answers the newcomers that wait 503, and lets go of
   // everything registered with the loop.
   void stop();

   // What accepting waits for: acceptPending() begins at Nothing and ends in
   // Peers, the listener's wait, which reports any peer that comes (so it is
   // never waited for twice); or it backs off at Nothing after descriptors
   // or memory ran short, until the retry timer resumes it.
   enum class AcceptWait : std::uint8_t
   {
      Nothing,
      Peers
   };

private:
   using Listener = boost::asio::local::stream_protocol::acceptor;

   // A newcomer weighed while no place was free, with its user.
   struct Newcomer
   {
      int fd;
      int user;
   };

   // The one way acceptWait_ changes, checked against the table of its
   // steps.
   void moveTo(AcceptWait next);
   void acceptFailed(int error);
   void waitForPeers();
   void handleShortage(int error);
   void acceptAfter(Clock::duration pause);
   int takeSpare();
   void giveUpSpare();
   // A newcomer while no place is free: it takes a place given up for it,
   // or waits for one.
   void weigh(int fd, Clock::time_point now);
   // Gives the newcomer a free place or one given up for it; false when
   // nothing is given up and it must wait.
   bool place(const Newcomer& newcomer, Clock::time_point now);
   void joinLobby(const Newcomer& newcomer, Clock::time_point now);
   // The newcomers that wait take the places free (those of the users who
   // hold the fewest first) and are weighed again.
   void weighLobby();
   // The lobby is weighed again when the first place can become overdue.
   void armLobbyTimer();
   std::vector<int> lobbyUsers() const;
   void learnUnknownUsers();
   void refuse(int fd) const noexcept;

   ConnectionContext& context_;
   AcceptorHost& host_;

   // Every object registered with the loop is let go by stop(), so that
   // none of them outlives the io_context even when a deferred reply keeps
   // the server. There from open() to stop(): peers are accepted while it
   // is.
   std::optional<Listener> listener_;
   // There from open() to stop(): one for the back-off, one for the lobby.
   std::optional<boost::asio::steady_timer> acceptRetryTimer_;
   std::optional<boost::asio::steady_timer> lobbyTimer_;
   // Two descriptors (a pipe) held in reserve and given up while
   // descriptors run out: the excess peer can then be accepted and closed
   // instead of waiting unanswered, and the process keeps two free through
   // the back-off, which is what the test build's sanitizers take at any
   // moment for their own checks.
   ScopedDescriptor spareRead_;
   ScopedDescriptor spareWrite_;

   // The newcomers that wait for a place, oldest first; its room is taken
   // once, so that joining allocates nothing.
   std::vector<Newcomer> lobby_;
   std::size_t lobbySize_ = kMinLobby;
   // A weighing of the lobby is posted.
   bool lobbyPosted_ = false;

   AcceptWait acceptWait_ = AcceptWait::Nothing;
   AcceptRhythm acceptRhythm_;
   Clock::duration acceptBackoff_ = Clock::duration::zero();
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
