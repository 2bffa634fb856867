// Who holds the lean server's connection places and what each place waits
// for, and the decisions that follow while places run short (a newcomer
// waits, takes a free place or that of one that made no progress, or is
// refused), when the handlers that wait their turn hold their bound
// and another would wait too, and, as for places, which replies that made no
// progress give up their room in the replies' budget to a reply that does
// not fit. The server tells it every transition of a place, every draw on
// the budget and the time; it makes no system call. One thread, the server's.
#ifndef VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP
#define VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexmoor {
namespace core {
namespace http {

// A place whose peer makes no progress is overdue, and may be given to
// another peer while places run short: one whose peer has sent nothing this
// long from its accept (a local peer writes its request as it connects)...
constexpr std::chrono::milliseconds kFirstBytesGrace(250);
// ... or nothing more for this long since its last bytes, or has not taken
// its whole reply this long from the moment the reply first waits for it. A
// request whose bytes keep coming is progress, however long it takes.
constexpr std::chrono::seconds kPeerGrace(1);

// A newcomer that has sent nothing yet, of a user who holds its share of
// overdue places, is looked at again this long after it was weighed, before it
// is refused: a peer that means well writes its request as it connects, and
// has written it by then.
constexpr std::chrono::milliseconds kSecondLook(5);

// A user's share of the places: while places run short, a peer that has sent
// nothing yet, of a user who holds this many overdue places, is refused after
// its second look (its user's backlog drains fast and never stands before
// another user's), and the whole requests of such a user take the places of
// its own oldest overdue ones (its leak costs its idle connections, never its
// whole requests).
constexpr std::size_t kPlacesPerUserShare = 8;
constexpr std::size_t userShareOfPlaces(std::size_t cap)
{
   return std::max<std::size_t>(1, cap / kPlacesPerUserShare);
}

// Places whose deferred handlers may wait their turn together (a chart
// export for a slot, a console action behind a locked log), so that the
// others always keep places for the peers. At the bound a further one
// waits only in the place of the newest of the user, and within it of the
// key, that holds the most (PlaceAdmission::handlerWaits); handlers that do
// not wait (a console action written at once, a running export) are not
// counted.
constexpr std::size_t kPlacesPerHandlerPlace = 2;
constexpr std::size_t handlerPlaceBound(std::size_t cap)
{
   return std::max<std::size_t>(1, cap / kPlacesPerHandlerPlace);
}

// A place whose user is not known (yet, or at all).
constexpr int kUnknownUser = -1;

// A large reply to be closed to make room in the replies' budget, and its
// user.
struct ReplyReclaim
{
   std::uint32_t place = 0;
   int user = kUnknownUser;
};

// What a place waits for.
enum class PlaceWait : std::uint8_t
{
   Free,
   FirstBytes, // the peer, to begin its request
   Request,    // the peer, to send the rest of its request
   Handler,    // the handler, to answer (or to let go of an answered one)
   Reply,      // the peer, to take its whole reply
   // The handler, which waits its turn behind work that others hold (it
   // said so; counted against the handlers' bound).
   Queued
};

// What to do with a newcomer while places run short: a place is overdue, or
// every place is taken and another peer waits.
struct PlaceDecision
{
   enum Kind
   {
      // No place is free or overdue: the peer waits in the backlog until one
      // can be (PlaceAdmission::overdueFrom()), or until a place is freed.
      Wait,
      // Takes the free place.
      Admit,
      // Gets the place of the oldest overdue peer of the user who holds the
      // most overdue places.
      Reclaim,
      // Its user holds its share of overdue places: it gets the place of
      // the oldest of them.
      ReclaimOwn,
      // It has sent nothing yet, and its user holds its share of overdue
      // places: refused (after its second look).
      Refuse
   };
   Kind kind = Wait;
   std::uint32_t place = 0;
   int placeUser = kUnknownUser;
};

// What becomes of a deferred handler that would wait its turn.
struct WaitDecision
{
   enum Kind
   {
      // Below the bound: it waits.
      Wait,
      // At the bound, it would itself be the newest waiting handler of the
      // user, and of the key within that user, that holds the most: it is
      // refused (its owner answers 503) and nothing changes.
      Refuse,
      // It waits, and that newest one (at place) gives way: its place is
      // back with its handler, whose owner answers it 503 and forgets it.
      Displace
   };
   Kind kind = Wait;
   std::uint32_t place = 0;
};

class PlaceAdmission
{
public:
   using Clock = std::chrono::steady_clock;

   explicit PlaceAdmission(std::size_t cap = 1) { setCap(cap); }

   void setCap(std::size_t cap);
   std::size_t userShare() const { return userShare_; }
   std::size_t handlerBound() const { return handlerBound_; }

   // The place with the connection's index now waits for wait, from now:
   // FirstBytes begins it anew (its peer was accepted), Free ends it, and a
   // reply that waits again keeps its grace. Queued is the handlers' own
   // (handlerWaits).
   void follow(std::uint32_t place, PlaceWait wait, Clock::time_point now = Clock::time_point());
   // The peer of a place that waits for the rest of its request sent more
   // (the place waits again from now).
   void progressed(std::uint32_t place, Clock::time_point now);
   void userLearned(std::uint32_t place, int user);
   // The connections end below places: the records of those beyond, all
   // free, go.
   void trim(std::size_t places)
   {
      if (places < places_.size())
         places_.resize(places);
   }

   bool userKnown(std::uint32_t place) const { return places_[place].userKnown; }

   // The handler of place (it has the place) would wait its turn under key,
   // what it waits for (a log, the chart slots): below handlerBound() it
   // waits; at it, of the waiting handlers and this one, the newest of the
   // user with the most, and within that user of the key with the most,
   // gives way (of two with as many, the one whose newest is newer): this
   // one is refused when it is that one, else it takes that one's turn.
   // Applied at once. A place that waits already keeps its turn; one whose
   // handler has answered is refused.
   WaitDecision handlerWaits(std::uint32_t place, const std::string& key);
   // Its turn came (or it was answered): the place is with its handler.
   void handlerGoesOn(std::uint32_t place);
   std::size_t waitingHandlers() const { return waitingHandlers_; }

   // When the first place is or can become overdue: at or before now while
   // one is; time_point::max() while no place waits for its peer.
   Clock::time_point overdueFrom() const;
   // The overdue places whose user is not known, for the caller to learn
   // before it decides.
   void overdueOfUnknownUser(Clock::time_point now, std::vector<std::uint32_t>* pPlaces) const;
   // For a newcomer of newcomerUser, who sent its first bytes or not, while
   // places run short; placeFree: a place is free for it.
   PlaceDecision decide(int newcomerUser, bool sentBytes, bool placeFree,
                        Clock::time_point now) const;

   // The replies' budget: a large reply draws its bytes from the moment it
   // is to be written until its place is closed (or used again).
   void replyDraws(std::uint32_t place, std::int64_t bytes);
   std::int64_t replyBytesHeld() const { return replyBytesHeld_; }
   // For a reply of newcomerUser of bytes that does not fit what is left of
   // budget: the replies to close so that it fits, in the order to close
   // them. Only overdue ones (their peer has not taken them within its
   // grace), of the user who holds the most of the budget (the new reply
   // counted for its user) first, oldest first, the user chosen again after
   // each; none when closing every overdue reply would still leave too little
   // room.
   void replyReclaims(int newcomerUser, std::int64_t bytes, std::int64_t budget,
                      Clock::time_point now, std::vector<ReplyReclaim>* pReclaims) const;

private:
   struct Place
   {
      PlaceWait wait = PlaceWait::Free;
      bool userKnown = false;
      int user = kUnknownUser;
      // Since when the place has waited for its peer (for FirstBytes,
      // Request and Reply).
      Clock::time_point since;
      // What a Queued handler waits for, and when it began to, in the
      // order of all such waits.
      std::string waitKey;
      std::uint64_t waitSerial = 0;
      // What its reply draws on the replies' budget (0 for a small one).
      std::int64_t replyBytes = 0;
   };

   // When the place is overdue if nothing changes; max() for never.
   static Clock::time_point dueAt(const Place& place);
   bool overdue(const Place& place, Clock::time_point now) const { return dueAt(place) <= now; }
   void leave(Place& place);
   // At the bound: who gives way to a newcomer of place that would wait
   // under key.
   WaitDecision giveWay(std::uint32_t place, const std::string& key) const;

   std::vector<Place> places_;
   std::size_t userShare_ = 1;
   std::size_t handlerBound_ = 1;
   std::size_t waitingHandlers_ = 0;
   std::uint64_t waitSerial_ = 0;

   // What every place's reply draws on the replies' budget.
   std::int64_t replyBytesHeld_ = 0;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
