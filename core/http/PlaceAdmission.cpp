#include "PlaceAdmission.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// A large reply, as the reclaim of the replies' budget weighs it.
struct HeldReply
{
   int user;
   std::chrono::steady_clock::time_point since;
   std::uint32_t place;
   std::int64_t bytes;
   bool overdue;
};

// One user's large replies, a range of them sorted oldest first: what they
// hold of the budget, and the next overdue one to close (end when none is
// left).
struct ReplyHolder
{
   int user = kUnknownUser;
   std::int64_t bytes = 0;
   std::size_t next = 0;
   std::size_t end = 0;
};

std::size_t nextOverdue(const std::vector<HeldReply>& held, std::size_t from, std::size_t end)
{
   while (from != end && !held[from].overdue)
      ++from;
   return from;
}

// The users among held (sorted by user) who have an overdue reply.
std::vector<ReplyHolder> holdersOfOverdue(const std::vector<HeldReply>& held)
{
   std::vector<ReplyHolder> holders;
   for (std::size_t first = 0; first < held.size();)
   {
      ReplyHolder holder;
      holder.user = held[first].user;
      holder.end = first;
      while (holder.end < held.size() && held[holder.end].user == held[first].user)
         holder.bytes += held[holder.end++].bytes;
      holder.next = nextOverdue(held, first, holder.end);
      if (holder.next != holder.end)
         holders.push_back(holder);
      first = holder.end;
   }
   return holders;
}

} // anonymous namespace

void PlaceAdmission::setCap(std::size_t cap)
{
   userShare_ = userShareOfPlaces(cap);
   handlerBound_ = handlerPlaceBound(cap);
}

void PlaceAdmission::follow(std::uint32_t place, PlaceWait wait, Clock::time_point now)
{
   const bool anew = wait == PlaceWait::FirstBytes || wait == PlaceWait::Free;
   // The record of a connection comes with its first accept (one that failed
   // before it has none).
   if (place >= places_.size())
   {
      if (wait != PlaceWait::FirstBytes)
         return;
      places_.resize(place + 1);
   }
   Place& record = places_[place];
   if (record.wait == wait && !anew)
      return;
   leave(record);
   if (anew)
   {
      // A new request, or none: what the last reply drew is given back.
      replyBytesHeld_ -= record.replyBytes;
      record = Place();
   }
   record.wait = wait;
   if (dueAt(record) != Clock::time_point::max())
      record.since = now;
}

void PlaceAdmission::progressed(std::uint32_t place, Clock::time_point now)
{
   if (places_[place].wait == PlaceWait::Request)
      places_[place].since = now;
}

void PlaceAdmission::userLearned(std::uint32_t place, int user)
{
   Place& record = places_[place];
   record.userKnown = true;
   record.user = user;
}

void PlaceAdmission::leave(Place& place)
{
   if (place.wait == PlaceWait::Queued)
   {
      --waitingHandlers_;
      place.waitKey.clear();
   }
}

WaitDecision PlaceAdmission::handlerWaits(std::uint32_t place, const std::string& key)
{
   Place& record = places_[place];
   WaitDecision decision;
   if (record.wait == PlaceWait::Queued)
      return decision;
   if (record.wait != PlaceWait::Handler)
   {
      decision.kind = WaitDecision::Refuse;
      return decision;
   }
   // Copied before anything changes, so that running short of memory
   // leaves every place as it was.
   std::string waitKey = key;
   if (waitingHandlers_ >= handlerBound_)
   {
      decision = giveWay(place, key);
      if (decision.kind == WaitDecision::Refuse)
         return decision;
      handlerGoesOn(decision.place);
   }
   record.wait = PlaceWait::Queued;
   record.waitKey = std::move(waitKey);
   record.waitSerial = ++waitSerial_;
   ++waitingHandlers_;
   return decision;
}

void PlaceAdmission::handlerGoesOn(std::uint32_t place)
{
   // A connection that ended has its record reset already.
   if (place >= places_.size() || places_[place].wait != PlaceWait::Queued)
      return;
   follow(place, PlaceWait::Handler);
}

WaitDecision PlaceAdmission::giveWay(std::uint32_t place, const std::string& key) const
{
   // Only at the bound, over at most the bound and the newcomer.
   struct Tally
   {
      std::size_t count = 0;
      std::uint64_t newest = 0;
      std::uint32_t newestPlace = 0;

      void add(std::uint64_t serial, std::uint32_t index)
      {
         ++count;
         if (serial > newest)
         {
            newest = serial;
            newestPlace = index;
         }
      }
      bool holdsMoreThan(const Tally& other) const
      {
         return std::tie(count, newest) > std::tie(other.count, other.newest);
      }
   };
   // The newcomer is the newest of all.
   const std::uint64_t newcomer = waitSerial_ + 1;
   const int newcomerUser = places_[place].user;

   std::map<int, Tally> users;
   users[newcomerUser].add(newcomer, place);
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      if (places_[index].wait == PlaceWait::Queued)
         users[places_[index].user].add(places_[index].waitSerial, index);
   }
   // Of those that hold as much, the first.
   const auto holdsLess = [](const auto& a, const auto& b) {
      return b.second.holdsMoreThan(a.second);
   };
   const auto most = std::max_element(users.begin(), users.end(), holdsLess);

   std::map<std::string_view, Tally> keys;
   if (most->first == newcomerUser)
      keys[key].add(newcomer, place);
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& record = places_[index];
      if (record.wait == PlaceWait::Queued && record.user == most->first)
         keys[record.waitKey].add(record.waitSerial, index);
   }
   const auto mostKey = std::max_element(keys.begin(), keys.end(), holdsLess);

   WaitDecision decision;
   if (mostKey->second.newest == newcomer)
      decision.kind = WaitDecision::Refuse;
   else
   {
      decision.kind = WaitDecision::Displace;
      decision.place = mostKey->second.newestPlace;
   }
   return decision;
}

PlaceAdmission::Clock::time_point PlaceAdmission::dueAt(const Place& place)
{
   switch (place.wait)
   {
   case PlaceWait::FirstBytes:
      return place.since + kFirstBytesGrace;
   case PlaceWait::Request:
   case PlaceWait::Reply:
      return place.since + kPeerGrace;
   default:
      return Clock::time_point::max();
   }
}

PlaceAdmission::Clock::time_point PlaceAdmission::overdueFrom() const
{
   Clock::time_point earliest = Clock::time_point::max();
   for (const Place& place : places_)
      earliest = std::min(earliest, dueAt(place));
   return earliest;
}

void PlaceAdmission::overdueOfUnknownUser(Clock::time_point now,
                                          std::vector<std::uint32_t>* pPlaces) const
{
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      if (!places_[index].userKnown && overdue(places_[index], now))
         pPlaces->push_back(index);
   }
}

PlaceDecision PlaceAdmission::decide(int newcomerUser, bool sentBytes, bool placeFree,
                                     Clock::time_point now) const
{
   PlaceDecision decision;
   // Only while places run short, at most a batch of peers per turn: the
   // overdue places, grouped by user and oldest first within each.
   struct Overdue
   {
      int user;
      Clock::time_point since;
      std::uint32_t place;
   };
   std::vector<Overdue> overdueOnes;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      if (overdue(place, now))
         overdueOnes.push_back({place.user, place.since, index});
   }
   std::sort(overdueOnes.begin(), overdueOnes.end(), [](const Overdue& a, const Overdue& b) {
      return std::tie(a.user, a.since, a.place) < std::tie(b.user, b.since, b.place);
   });

   // The user with the most overdue places (of two with as many, the one
   // whose oldest is older), and the newcomer's own.
   std::size_t mostCount = 0;
   const Overdue* pMost = nullptr;
   const Overdue* pOwn = nullptr;
   for (std::size_t first = 0; first < overdueOnes.size();)
   {
      std::size_t end = first;
      while (end < overdueOnes.size() && overdueOnes[end].user == overdueOnes[first].user)
         ++end;
      const std::size_t count = end - first;
      if (overdueOnes[first].user == newcomerUser && count >= userShare_)
         pOwn = &overdueOnes[first];
      if (count > mostCount || (count == mostCount && overdueOnes[first].since < pMost->since))
      {
         mostCount = count;
         pMost = &overdueOnes[first];
      }
      first = end;
   }
   if (pOwn && !sentBytes)
      decision.kind = PlaceDecision::Refuse;
   else if (placeFree)
      decision.kind = PlaceDecision::Admit;
   else if (pOwn || pMost)
   {
      decision.kind = pOwn ? PlaceDecision::ReclaimOwn : PlaceDecision::Reclaim;
      decision.place = (pOwn ? pOwn : pMost)->place;
      decision.placeUser = (pOwn ? pOwn : pMost)->user;
   }
   return decision;
}

void PlaceAdmission::replyDraws(std::uint32_t place, std::int64_t bytes)
{
   places_.at(place).replyBytes += bytes;
   replyBytesHeld_ += bytes;
}

void PlaceAdmission::replyReclaims(int newcomerUser, std::int64_t bytes, std::int64_t budget,
                                   Clock::time_point now,
                                   std::vector<ReplyReclaim>* pReclaims) const
{
   std::int64_t missing = bytes - (budget - replyBytesHeld_);
   if (missing <= 0)
      return;
   // Only while the budget runs short: every large reply, grouped by user
   // and oldest first within each.
   std::vector<HeldReply> held;
   std::int64_t overdueBytes = 0;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      if (place.replyBytes == 0)
         continue;
      // A reply written whole and kept open by its handler has been taken.
      const bool overdueOne = place.wait == PlaceWait::Reply && overdue(place, now);
      held.push_back({place.user, place.since, index, place.replyBytes, overdueOne});
      if (overdueOne)
         overdueBytes += place.replyBytes;
   }
   // Replies within their grace are never closed: when what they hold
   // leaves too little room, none is closed in vain.
   if (overdueBytes < missing)
      return;
   std::sort(held.begin(), held.end(), [](const HeldReply& a, const HeldReply& b) {
      return std::tie(a.user, a.since, a.place) < std::tie(b.user, b.since, b.place);
   });

   // The new reply counts for its user: nobody takes the room of another
   // user's replies only to hold more than that user then.
   std::vector<ReplyHolder> holders = holdersOfOverdue(held);
   for (ReplyHolder& holder : holders)
   {
      if (holder.user == newcomerUser)
         holder.bytes += bytes;
   }
   while (missing > 0)
   {
      // The user who holds the most of the budget; of two who hold as much,
      // the one whose next overdue reply is older. What is overdue covers
      // what is missing, so there is one.
      ReplyHolder* pMost = nullptr;
      for (ReplyHolder& holder : holders)
      {
         if (holder.next == holder.end)
            continue;
         if (!pMost || holder.bytes > pMost->bytes ||
             (holder.bytes == pMost->bytes && held[holder.next].since < held[pMost->next].since))
            pMost = &holder;
      }
      const HeldReply& closed = held[pMost->next];
      pReclaims->push_back({closed.place, closed.user});
      pMost->bytes -= closed.bytes;
      missing -= closed.bytes;
      pMost->next = nextOverdue(held, pMost->next + 1, pMost->end);
   }
}

} // namespace http
} // namespace core
} // namespace vexmoor
