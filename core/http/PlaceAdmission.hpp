// Who holds the lean server's connection places and what each place waits
// for, and the decision that follows when every place is taken and another
// peer waits: the peer waits, is turned away, or takes the place of one that
// made no progress; and, the same way, which replies that made no progress
// give up their room in the replies' budget to a reply that does not fit.
// The server tells it every transition of a place, every draw on the budget
// and the time; it makes no system call. One thread, the server's.
#ifndef VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP
#define VEXMOOR_CORE_HTTP_PLACE_ADMISSION_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexmoor {
namespace core {
namespace http {

// A peer has this long to send its whole request from its accept, and to
// take its whole reply from the moment the reply first waits for it; a place
// whose peer took longer is overdue, and may be given to another peer while
// places run short. A local peer that means well needs a fraction of it.
constexpr std::chrono::seconds kPeerGrace(1);

// A user's share of the places: one user holding this many overdue places
// has its further peers turned away at once while places run short, so that
// its backlog drains fast and never stands before another user's.
constexpr std::size_t kPlacesPerUserShare = 8;
constexpr std::size_t userShareOfPlaces(std::size_t cap)
{
   return std::max<std::size_t>(1, cap / kPlacesPerUserShare);
}

// Places that may wait for deferred handlers together (a chart export, a
// console action behind a locked log): a further deferred request is
// answered 503, so that the others always keep places for the peers.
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
   Request, // the peer, to send its whole request
   Handler, // the handler, to answer (or to let go of an answered one)
   Reply    // the peer, to take its whole reply
};

// What to do with a peer that waits while every place is taken.
struct PlaceDecision
{
   enum Kind
   {
      // No place is overdue: the peer waits in the backlog until one can be
      // (PlaceAdmission::overdueFrom()), or until a place is freed.
      Wait,
      // Its user holds its share of overdue places: closed at once.
      TurnAway,
      // Gets the place of the oldest overdue peer of the user who holds the
      // most overdue places.
      Reclaim
   };
   Kind kind = Wait;
   std::uint32_t place = 0;
   int placeUser = kUnknownUser;
};

class PlaceAdmission
{
public:
   using Clock = std::chrono::steady_clock;

   explicit PlaceAdmission(std::size_t cap = 1) { setCap(cap); }

   void setCap(std::size_t cap);
   std::size_t userShare() const { return userShare_; }
   std::size_t handlerBound() const { return handlerBound_; }

   // Transitions of the place with the connection's index.
   void accepted(std::uint32_t place, Clock::time_point now);
   void userLearned(std::uint32_t place, int user);
   void handlerHas(std::uint32_t place);
   // The first wait of a reply starts its grace; later ones keep it.
   void replyWaits(std::uint32_t place, Clock::time_point now);
   void closed(std::uint32_t place);

   bool userKnown(std::uint32_t place) const { return places_[place].userKnown; }
   // Another deferred handler would exceed handlerBound().
   bool handlersAtBound() const { return handlerPlaces_ >= handlerBound_; }

   // When the first place is or can become overdue: at or before now while
   // one is; time_point::max() while no place waits for its peer.
   Clock::time_point overdueFrom() const;
   // The overdue places whose user is not known, for the caller to learn
   // before it decides.
   void overdueOfUnknownUser(Clock::time_point now, std::vector<std::uint32_t>* pPlaces) const;
   // For a peer of newcomerUser that waits while every place is taken.
   PlaceDecision decide(int newcomerUser, Clock::time_point now) const;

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
      // Since when the peer has had it (for Request and Reply).
      Clock::time_point since;
   };

   bool overdue(const Place& place, Clock::time_point now) const;
   void leave(Place& place);

   std::vector<Place> places_;
   std::size_t userShare_ = 1;
   std::size_t handlerBound_ = 1;
   std::size_t handlerPlaces_ = 0;

   void giveBackReply(std::uint32_t place);

   // What each place's reply draws on the replies' budget (0 for a small
   // one), and their sum.
   std::vector<std::int64_t> replyBytes_;
   std::int64_t replyBytesHeld_ = 0;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
