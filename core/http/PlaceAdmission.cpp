#include "PlaceAdmission.hpp"

#include <utility>

namespace vexmoor {
namespace core {
namespace http {

template <typename Change>
void PlaceAdmission::update(std::uint32_t place, int user, Change change)
{
   Place& record = places_[place];
   const auto add = [&record](std::int64_t sign, Holdings& holdings) {
      holdings.places += sign * (record.wait != PlaceWait::Free);
      holdings.waiting += sign * (record.wait == PlaceWait::Queued);
      holdings.replyBytes += sign * record.replyBytes;
   };
   const int formerUser = record.user;
   const auto before = users_.find(formerUser);
   if (before != users_.end())
      add(-1, before->second);
   change(record);
   record.user = user;
   // Only a place that holds something makes a record for its user, which
   // may run short of memory: the place then counts for nobody.
   if (record.wait != PlaceWait::Free)
      add(1, users_[user]);
   for (const int one : {formerUser, user})
   {
      const auto found = users_.find(one);
      if (found != users_.end() && found->second.places == 0 && found->second.replyBytes == 0)
         users_.erase(found);
   }
}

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
   const bool free = wait == PlaceWait::Free;
   update(place, free ? kUnknownUser : places_[place].user, [&](Place& record) {
      if (record.wait == PlaceWait::Queued)
      {
         --waitingHandlers_;
         record.waitKey.clear();
      }
      if (free)
      {
         // The request is over: what its reply drew is given back.
         replyBytesHeld_ -= record.replyBytes;
         record = Place();
         return;
      }
      record.wait = wait;
      record.due = wait == PlaceWait::Peer ? now + grace : Clock::time_point::max();
   });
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
   update(place, user, [](Place& record) { record.userKnown = true; });
}

PlaceAdmission::Tally PlaceAdmission::tally(std::int64_t Holdings::*what) const
{
   Tally held;
   for (const auto& user : users_)
   {
      if (user.second.*what > 0)
         held.emplace_hint(held.end(), user.first, user.second.*what);
   }
   return held;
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
      Tally users = waitingHeld();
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
   update(place, record.user, [&](Place& queued) {
      queued.wait = PlaceWait::Queued;
      queued.waitKey = std::move(waitKey);
      queued.waitSerial = ++waitSerial_;
   });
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
   Tally held = tally(&Holdings::places);
   for (const int user : wanting)
      held.try_emplace(user, 0);
   return held;
}

template <typename Accept>
std::uint32_t PlaceAdmission::givenUp(const Tally& held, int newcomerUser, std::int64_t amount,
                                      int giver, Clock::time_point now, Accept accept) const
{
   const bool aboveShare = giver != newcomerUser;
   const std::int64_t newcomerHolds = held.count(newcomerUser) ? held.at(newcomerUser) : 0;
   const auto gives = [&](int user) {
      if (aboveShare)
         return user == giver;
      const auto found = held.find(user);
      return user == newcomerUser ||
             (found != held.end() && found->second >= newcomerHolds + amount);
   };
   const auto none = static_cast<std::uint32_t>(places_.size());
   std::uint32_t least = none;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      if (place.wait == PlaceWait::Peer && (aboveShare || place.due <= now) && gives(place.user) &&
          accept(index) && (least == none || place.due < places_[least].due))
         least = index;
   }
   return least;
}

PlaceDecision PlaceAdmission::decide(int newcomerUser, const std::vector<int>& wanting,
                                     Clock::time_point now) const
{
   const Tally held = placesHeld(wanting);
   const GiveWay<int> giver = givesWay(held, newcomerUser, 1, static_cast<std::int64_t>(cap_));
   PlaceDecision decision;
   decision.share = giver.share;
   decision.place = givenUp(held, newcomerUser, 1, giver.key, now, [](std::uint32_t) { return true; });
   if (decision.place < places_.size())
   {
      decision.kind = PlaceDecision::GiveUp;
      decision.placeUser = places_[decision.place].user;
      decision.own = decision.placeUser == newcomerUser;
   }
   return decision;
}

void PlaceAdmission::replyDraws(std::uint32_t place, std::int64_t bytes)
{
   update(place, places_.at(place).user, [bytes](Place& record) { record.replyBytes += bytes; });
   replyBytesHeld_ += bytes;
}

void PlaceAdmission::replyReclaims(int newcomerUser, std::int64_t bytes, std::int64_t budget,
                                   Clock::time_point now,
                                   std::vector<ReplyReclaim>* pReclaims) const
{
   std::int64_t missing = bytes - (budget - replyBytesHeld_);
   if (missing <= 0)
      return;
   Tally held = replyBytesHeldBy();
   std::vector<bool> closed(places_.size());
   std::vector<ReplyReclaim> reclaims;
   while (missing > 0)
   {
      // Asked again after each: a user gives way only while it stays above
      // its share.
      const GiveWay<int> giver = givesWay(held, newcomerUser, bytes, budget);
      const std::uint32_t place =
          givenUp(held, newcomerUser, bytes, giver.key, now, [&](std::uint32_t index) {
             return places_[index].replyBytes > 0 && !closed[index];
          });
      // None is closed in vain.
      if (place == places_.size())
         return;
      closed[place] = true;
      const int user = places_[place].user;
      reclaims.push_back({place, user, user == newcomerUser, giver.share});
      missing -= places_[place].replyBytes;
      if ((held[user] -= places_[place].replyBytes) == 0)
         held.erase(user);
   }
   pReclaims->swap(reclaims);
}

} // namespace http
} // namespace core
} // namespace vexmoor
