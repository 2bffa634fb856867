#include "PlaceAdmission.hpp"

#include <utility>

namespace vexmoor {
namespace core {
namespace http {

void PlaceAdmission::follow(std::uint32_t place, PlaceWait wait, Clock::time_point now,
                            Clock::duration grace)
{
   // The record of a connection comes with its accept (one that failed
   // before it has none).
   if (place >= places_.size())
   {
      if (wait != PlaceWait::Peer)
         return;
      places_.resize(place + 1);
   }
   Place& record = places_[place];
   if (record.wait == PlaceWait::Queued)
   {
      --waitingHandlers_;
      record.waitKey.clear();
   }
   if (wait == PlaceWait::Free)
   {
      // The request is over: what its reply drew is given back.
      replyBytesHeld_ -= record.replyBytes;
      record = Place();
      return;
   }
   record.wait = wait;
   record.due = wait == PlaceWait::Peer ? now + grace : Clock::time_point::max();
}

void PlaceAdmission::progressed(std::uint32_t place, std::int64_t bytes, Clock::time_point now)
{
   Place& record = places_[place];
   if (record.wait != PlaceWait::Peer)
      return;
   const auto bought = std::chrono::duration_cast<Clock::duration>(
       std::chrono::nanoseconds(bytes * 1000000000 / kMinPeerBytesPerSecond));
   record.due = std::min(record.due + bought, now + kPeerGrace);
}

void PlaceAdmission::userLearned(std::uint32_t place, int user)
{
   Place& record = places_[place];
   record.userKnown = true;
   record.user = user;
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
   if (waitingHandlers_ >= handlerBound())
   {
      // Only at the bound: who gives way among the waiting handlers' users,
      // and then among the keys of that user.
      Tally users;
      for (const Place& other : places_)
      {
         if (other.wait == PlaceWait::Queued)
            ++users[other.user];
      }
      const int user = givesWay(users, record.user, 1, handlerBound()).key;
      std::map<std::string, std::int64_t> keys;
      for (const Place& other : places_)
      {
         if (other.wait == PlaceWait::Queued && other.user == user)
            ++keys[other.waitKey];
      }
      const std::string giver = user == record.user
                                    ? givesWay(keys, key, 1, users[user]).key
                                    : heaviest(keys)->first;
      if (user == record.user && giver == key)
      {
         decision.kind = WaitDecision::Refuse;
         return decision;
      }
      decision.kind = WaitDecision::Displace;
      decision.place = newestWaiting(user, giver);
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
   if (place < places_.size() && places_[place].wait == PlaceWait::Queued)
      follow(place, PlaceWait::Handler);
}

std::uint32_t PlaceAdmission::newestWaiting(int user, const std::string& key) const
{
   std::uint32_t newest = 0;
   std::uint64_t serial = 0;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      if (place.wait == PlaceWait::Queued && place.user == user && place.waitKey == key &&
          place.waitSerial > serial)
      {
         newest = index;
         serial = place.waitSerial;
      }
   }
   return newest;
}

PlaceAdmission::Clock::time_point PlaceAdmission::overdueFrom() const
{
   Clock::time_point earliest = Clock::time_point::max();
   for (const Place& place : places_)
      earliest = std::min(earliest, place.due);
   return earliest;
}

void PlaceAdmission::unknownUsers(std::vector<std::uint32_t>* pPlaces) const
{
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      if (places_[index].wait != PlaceWait::Free && !places_[index].userKnown)
         pPlaces->push_back(index);
   }
}

PlaceAdmission::Tally PlaceAdmission::placesHeld(const std::vector<int>& wanting) const
{
   Tally held;
   for (const int user : wanting)
      held.try_emplace(user, 0);
   for (const Place& place : places_)
   {
      if (place.wait != PlaceWait::Free)
         ++held[place.user];
   }
   return held;
}

template <typename Accept>
std::uint32_t PlaceAdmission::leastProgressed(int user, Clock::time_point dueBy,
                                              Accept accept) const
{
   const auto none = static_cast<std::uint32_t>(places_.size());
   std::uint32_t least = none;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      if (place.wait == PlaceWait::Peer && place.user == user && place.due <= dueBy &&
          accept(index) && (least == none || place.due < places_[least].due))
         least = index;
   }
   return least;
}

PlaceDecision PlaceAdmission::decide(int newcomerUser, const std::vector<int>& wanting,
                                     Clock::time_point now) const
{
   const GiveWay<int> giver = givesWay(placesHeld(wanting), newcomerUser, 1,
                                       static_cast<std::int64_t>(cap_));
   PlaceDecision decision;
   decision.placeUser = giver.key;
   decision.own = giver.key == newcomerUser;
   decision.share = giver.share;
   // Another user above its share gives up its peer that progressed least,
   // however it progresses; the newcomer's own user only an overdue one.
   decision.place = leastProgressed(giver.key, decision.own ? now : Clock::time_point::max(),
                                    [](std::uint32_t) { return true; });
   if (decision.place < places_.size())
      decision.kind = PlaceDecision::GiveUp;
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
   Tally held;
   for (const Place& place : places_)
   {
      if (place.replyBytes > 0)
         held[place.user] += place.replyBytes;
   }
   std::vector<bool> closed(places_.size());
   std::vector<ReplyReclaim> reclaims;
   while (missing > 0)
   {
      // Asked again after each: a user gives way only while it stays above
      // its share.
      const GiveWay<int> giver = givesWay(held, newcomerUser, bytes, budget);
      const int user = giver.key;
      const bool own = user == newcomerUser;
      const std::uint32_t place =
          leastProgressed(user, own ? now : Clock::time_point::max(), [&](std::uint32_t index) {
             return places_[index].replyBytes > 0 && !closed[index];
          });
      // None is closed in vain.
      if (place == places_.size())
         return;
      closed[place] = true;
      reclaims.push_back({place, user, own, giver.share});
      missing -= places_[place].replyBytes;
      if ((held[user] -= places_[place].replyBytes) == 0)
         held.erase(user);
   }
   pReclaims->swap(reclaims);
}

} // namespace http
} // namespace core
} // namespace vexmoor
