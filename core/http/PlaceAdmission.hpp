// Who holds the lean server's connection places, what each place waits for
// and what its reply holds of the replies' budget, and the one rule by which
// a user gives way when places, the turns of waiting handlers or that budget
// run short (givesWay): a user within its share never gives way to another;
// the user furthest above it does, what progressed least first. The server
// tells it every transition of a place, the bytes its peer moves and the
// time; it makes no system call. One thread, the server's.
#ifndef VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP
#define VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor {
namespace core {
namespace http {

// Progress is a rate. A place that waits for its peer is overdue once the
// peer has moved fewer bytes than kMinPeerBytesPerSecond beyond a grace:
// kFirstBytesGrace from the accept for a request (a local peer writes it as
// it connects), kPeerGrace from the first wait for a reply. What a peer moves
// buys time at that rate, never more than kPeerGrace ahead: a byte now and
// then buys nothing, and a peer that moved much at once and then stalls is
// overdue a grace later.
constexpr std::chrono::milliseconds kFirstBytesGrace(250);
constexpr std::chrono::seconds kPeerGrace(1);
constexpr std::int64_t kMinPeerBytesPerSecond = 64 * 1024;

// A place whose user is not known (yet, or at all).
constexpr int kUnknownUser = -1;

// The one rule. Of a resource of capacity, held as held says (what each
// holds that holds or wants some), who gives way to a newcomer of key that
// needs amount more: the one who holds the most (of two, the first), when it
// holds more than its share (the capacity divided among them all, the
// newcomer counted) and the newcomer would stay within its own; otherwise the
// newcomer's key itself: only what it holds may make room, or it is refused.
template <typename Key> struct GiveWay
{
   Key key;
   std::int64_t share;
};

template <typename Key>
typename std::map<Key, std::int64_t>::const_iterator
heaviest(const std::map<Key, std::int64_t>& held)
{
   return std::max_element(held.begin(), held.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
}

template <typename Key>
GiveWay<Key> givesWay(std::map<Key, std::int64_t> held, const Key& newcomer, std::int64_t amount,
                      std::int64_t capacity)
{
   const std::int64_t newcomerHolds = held[newcomer];
   const std::int64_t share =
       std::max<std::int64_t>(1, capacity / static_cast<std::int64_t>(held.size()));
   const auto most = heaviest(held);
   if (newcomerHolds + amount <= share && most->second > share)
      return {most->first, share};
   return {newcomer, share};
}

// What a place waits for.
enum class PlaceWait : std::uint8_t
{
   Free,
   Peer,    // the peer, to send its request or to take its reply
   Handler, // the handler, to answer (or to let go of an answered one)
   // The handler, which waits its turn behind work that others hold (it
   // said so; counted against the handlers' bound).
   Queued
};

// A place given up for a newcomer, or a reply closed for its reply: the peer
// of user there progressed least (own: of the newcomer's own user, overdue);
// share: a user's share as it was weighed.
struct GivenUp
{
   std::uint32_t place = 0;
   int user = kUnknownUser;
   bool own = false;
   std::int64_t share = 0;
};

// What becomes of a deferred handler that would wait its turn.
struct WaitDecision
{
   enum Kind
   {
      // Below the bound: it waits.
      Wait,
      // At the bound, its own user (and within it its key) gives way: it is
      // refused (its owner answers 503) and nothing changes.
      Refuse,
      // It waits, and the newest waiting one of the user (and within it the
      // key) that gives way, at place, is back with its handler, whose owner
      // answers it 503 and forgets it.
      Displace
   };
   Kind kind = Wait;
   std::uint32_t place = 0;
};

class PlaceAdmission
{
public:
   using Clock = std::chrono::steady_clock;
   using Tally = std::map<int, std::int64_t>;

   explicit PlaceAdmission(std::size_t cap = 1) { setCap(cap); }

   void setCap(std::size_t cap) { cap_ = cap; }
   // Places whose deferred handlers may wait their turn together (a chart
   // export for a slot, a console action behind a locked log): half, so that
   // the others always keep places for the peers.
   std::size_t handlerBound() const { return std::max<std::size_t>(1, cap_ / 2); }

   // The place with the connection's index now waits for wait: Free ends it
   // (what its reply drew is given back), Peer from now with grace.
   void follow(std::uint32_t place, PlaceWait wait, Clock::time_point now = Clock::time_point(),
               Clock::duration grace = kFirstBytesGrace);
   // The peer of a place that waits for it moved bytes.
   void progressed(std::uint32_t place, std::int64_t bytes, Clock::time_point now);
   void userLearned(std::uint32_t place, int user);
   bool userKnown(std::uint32_t place) const { return places_[place].user != kUnknownUser; }
   // The connections end below places: the records of those beyond, all
   // free, go.
   void trim(std::size_t places)
   {
      if (places < places_.size())
         places_.resize(places);
   }

   // The handler of place (it has the place) would wait its turn under key,
   // what it waits for: below handlerBound() it waits; at it, the user who
   // gives way (givesWay, among the waiting handlers' users), and within it
   // the key, gives its newest waiting turn to this one, or this one is
   // refused when that is its own. Applied at once. A place that waits
   // already keeps its turn; one whose handler has answered is refused.
   WaitDecision handlerWaits(std::uint32_t place, const std::string& key);
   // Its turn came (or it was answered): the place is with its handler.
   void handlerGoesOn(std::uint32_t place);
   std::size_t waitingHandlers() const
   {
      return static_cast<std::size_t>(total(&Holdings::waiting));
   }

   // When the first place is or can become overdue; time_point::max() while
   // no place waits for its peer.
   Clock::time_point overdueFrom() const;
   // The places held whose user is not known, for the caller to learn before
   // it decides.
   void unknownUsers(std::vector<std::uint32_t>* pPlaces) const;
   // The places each user holds, with every user of wanting (newcomers that
   // wait for one) holding at least nothing.
   Tally placesHeld(const std::vector<int>& wanting) const;
   // For a newcomer of newcomerUser while no place is free (wanting: the
   // users of the newcomers that wait already): the place given up for it,
   // or none, and it waits or is refused.
   std::optional<GivenUp> decide(int newcomerUser, const std::vector<int>& wanting,
                                 Clock::time_point now) const;

   // The replies' budget: a large reply draws its bytes from the moment it
   // is to be written until its place is closed (or used again).
   void replyDraws(std::uint32_t place, std::int64_t bytes);
   std::int64_t replyBytesHeld() const { return total(&Holdings::replyBytes); }
   // For a reply of newcomerUser of bytes that does not fit what is left of
   // budget: the replies to close so that it fits, in the order to close
   // them, each given up as a place is; none when they would not make room
   // enough.
   std::vector<GivenUp> replyReclaims(int newcomerUser, std::int64_t bytes, std::int64_t budget,
                                      Clock::time_point now) const;

private:
   struct Place
   {
      PlaceWait wait = PlaceWait::Free;
      int user = kUnknownUser;
      // When it is overdue unless its peer moves more; max() while it does
      // not wait for its peer.
      Clock::time_point due = Clock::time_point::max();
      // What a Queued handler waits for, and when it began to, in the
      // order of all such waits.
      std::string waitKey;
      std::uint64_t waitSerial = 0;
      // What its reply draws on the replies' budget (0 for a small one).
      std::int64_t replyBytes = 0;
   };

   // What gives way to a newcomer of newcomerUser that needs amount of what
   // held tallies, of the places that wait for their peer and pass accept:
   // the one that progressed least (due first) of a user above its share, or
   // else the overdue one that progressed least of the newcomer's own user
   // or of one who holds at least what the newcomer would.
   template <typename Accept>
   std::optional<GivenUp> givenUp(const Tally& held, int newcomerUser, std::int64_t amount,
                                  std::int64_t capacity, Clock::time_point now,
                                  Accept accept) const;

   // What one user holds: the one accounting that each rule asks.
   struct Holdings
   {
      std::int64_t places = 0;
      std::int64_t waiting = 0;
      std::int64_t replyBytes = 0;
   };
   Tally tally(std::int64_t Holdings::*what) const;
   // What all users hold together.
   std::int64_t total(std::int64_t Holdings::*what) const;
   // The one way a place's record changes: what it holds is taken from its
   // user's holdings, change applied, and what it holds then added to those
   // of user (its user from now on); a user who holds nothing any more is
   // forgotten.
   template <typename Change> void update(std::uint32_t place, int user, Change change);

   std::vector<Place> places_;
   std::map<int, Holdings> users_;
   std::size_t cap_ = 1;
   std::uint64_t waitSerial_ = 0;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
