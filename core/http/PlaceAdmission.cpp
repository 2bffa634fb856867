/*
 * Tracks, for each connection's place, what it waits for (its peer, its handler, a turn in the
 * handlers' queue, or nothing), whose it is, when it is due and what reply bytes it holds. users_
 * keeps each user's sums of these. Every change goes through update, which moves a place's part
 * from its former user's sums to its new one's. From those sums givesWay and givenUp choose who
 * gives way to a newcomer: for places, for the replies' budget, and for queued handlers.
 */
#include "PlaceAdmission.hpp"

#include <numeric>
#include <utility>

namespace vexmoor {
namespace core {
namespace http {

// The place's part is taken out before change runs and put back after, so change may alter wait
// and replyBytes freely. A user left with no places and no reply bytes is erased, so users_ holds
// only users who hold something.
template <typename Change> void PlaceAdmission::update(std::uint32_t place, int user, Change change)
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
      // Only an accept, which waits for the peer, creates a record; any other wait for a place
      // past the end is ignored.
      if (wait != PlaceWait::Peer)
         return;
      places_.resize(place + 1);
   }
   // Freeing also gives the place to kUnknownUser; a Free place counts for nobody.
   const bool free = wait == PlaceWait::Free;
   update(place, free ? kUnknownUser : places_[place].user, [&](Place& record) {
      if (record.wait == PlaceWait::Queued)
         record.waitKey.clear();
      if (free)
      {
         // The request is over: what its reply drew is given back.
         record = Place();
         return;
      }
      record.wait = wait;
      // Only a wait for the peer can become overdue: with now T and grace G it is due at T+G, and
      // any other wait is due never.
      record.due = wait == PlaceWait::Peer ? now + grace : Clock::time_point::max();
   });
}

void PlaceAdmission::progressed(std::uint32_t place, std::int64_t bytes, Clock::time_point now)
{
   Place& record = places_[place];
   if (record.wait != PlaceWait::Peer)
      return;
   // As many bytes as kMinPeerBytesPerSecond moves in one second push due back by one second, but
   // never beyond now plus kPeerGrace.
   const auto bought = std::chrono::duration_cast<Clock::duration>(
       std::chrono::nanoseconds(bytes * 1000000000 / kMinPeerBytesPerSecond));
   record.due = std::min(record.due + bought, now + kPeerGrace);
}

void PlaceAdmission::userLearned(std::uint32_t place, int user)
{
   // The record stays as it is; update only moves its counts from the former user to user.
   update(place, user, [](Place&) {});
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

std::int64_t PlaceAdmission::total(std::int64_t Holdings::*what) const
{
   return std::accumulate(
       users_.begin(), users_.end(), std::int64_t{0},
       [what](std::int64_t sum, const auto& user) { return sum + user.second.*what; });
}

WaitDecision PlaceAdmission::handlerWaits(std::uint32_t place, const std::string& key)
{
   Place& record = places_[place];
   WaitDecision decision;
   // A place already queued gets the decision as constructed and is not queued twice; one not with
   // its handler is refused.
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
   if (waitingHandlers() >= handlerBound())
   {
      // Only at the bound: who gives way among the waiting handlers' users,
      // and then among the keys of that user.
      Tally users = tally(&Holdings::waiting);
      // The user that gives way among the waiting handlers' users; then, among that user's queued
      // places, each key is counted and its place with the highest waitSerial, the newest,
      // remembered.
      const int user = givesWay(users, record.user, 1, handlerBound()).key;
      std::map<std::string, std::int64_t> keys;
      std::map<std::string, std::uint32_t> newest;
      for (std::uint32_t index = 0; index < places_.size(); ++index)
      {
         const Place& other = places_[index];
         if (other.wait != PlaceWait::Queued || other.user != user)
            continue;
         ++keys[other.waitKey];
         const auto found = newest.try_emplace(other.waitKey, index).first;
         if (other.waitSerial > places_[found->second].waitSerial)
            found->second = index;
      }
      // When the newcomer's own user gives way, its keys are weighed against that user's waiting
      // count with the newcomer's key as the one coming; for another user, its most-used key gives
      // way.
      const std::string giver =
          user == record.user ? givesWay(keys, key, 1, users[user]).key : heaviest(keys)->first;
      // When the newcomer's own key gives way, it is refused and no place changes.
      if (user == record.user && giver == key)
      {
         decision.kind = WaitDecision::Refuse;
         return decision;
      }
      // Otherwise the newest place of the giving key leaves the queue and goes back to its
      // handler, and the caller learns which place it was.
      decision.kind = WaitDecision::Displace;
      decision.place = newest.at(giver);
      handlerGoesOn(decision.place);
   }
   update(place, record.user, [&](Place& queued) {
      queued.wait = PlaceWait::Queued;
      queued.waitKey = std::move(waitKey);
      queued.waitSerial = ++waitSerial_;
   });
   return decision;
}

void PlaceAdmission::handlerGoesOn(std::uint32_t place)
{
   // A connection that ended has its record reset already.
   if (place < places_.size() && places_[place].wait == PlaceWait::Queued)
      follow(place, PlaceWait::Handler);
}

PlaceAdmission::Clock::time_point PlaceAdmission::overdueFrom() const
{
   Clock::time_point earliest = Clock::time_point::max();
   // follow gives waits for a handler or in the queue the due time_point::max, so the earliest due
   // comes from places waiting for their peer; max when none is found.
   for (const Place& place : places_)
      earliest = std::min(earliest, place.due);
   return earliest;
}

void PlaceAdmission::unknownUsers(std::vector<std::uint32_t>* pPlaces) const
{
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      if (places_[index].wait != PlaceWait::Free && places_[index].user == kUnknownUser)
         pPlaces->push_back(index);
   }
}

PlaceAdmission::Tally PlaceAdmission::placesHeld(const std::vector<int>& wanting) const
{
   Tally held = tally(&Holdings::places);
   // Users who want a place but hold none get an entry of 0, so givesWay weighs them too.
   for (const int user : wanting)
      held.try_emplace(user, 0);
   return held;
}

template <typename Accept>
std::optional<GivenUp> PlaceAdmission::givenUp(const Tally& held, int newcomerUser,
                                               std::int64_t amount, std::int64_t capacity,
                                               Clock::time_point now, Accept accept) const
{
   const GiveWay<int> giver = givesWay(held, newcomerUser, amount, capacity);
   // When another user gives way, the newcomer is under its share, and any place of that user
   // waiting for its peer may go, overdue or not. Otherwise only overdue places may go: the
   // newcomer's own, or those of users holding at least amount more. Example: newcomer holds 2,
   // amount 1: a user holding 3 may give, one holding 2 not.
   const bool aboveShare = giver.key != newcomerUser;
   const auto holds = [&held](int user) {
      const auto found = held.find(user);
      return found == held.end() ? 0 : found->second;
   };
   const auto gives = [&](int user) {
      return aboveShare ? user == giver.key
                        : user == newcomerUser || holds(user) >= holds(newcomerUser) + amount;
   };
   std::optional<GivenUp> least;
   for (std::uint32_t index = 0; index < places_.size(); ++index)
   {
      const Place& place = places_[index];
      // Among the places that accept admits, the one due soonest is chosen.
      if (place.wait == PlaceWait::Peer && (aboveShare || place.due <= now) && gives(place.user) &&
          accept(index) && (!least || place.due < places_[least->place].due))
         least = GivenUp{index, place.user, place.user == newcomerUser, giver.share};
   }
   return least;
}

std::optional<GivenUp> PlaceAdmission::decide(int newcomerUser, const std::vector<int>& wanting,
                                              Clock::time_point now) const
{
   return givenUp(placesHeld(wanting), newcomerUser, 1, static_cast<std::int64_t>(cap_), now,
                  [](std::uint32_t) { return true; });
}

void PlaceAdmission::replyDraws(std::uint32_t place, std::int64_t bytes)
{
   // at() throws for a place never accepted, before anything changes.
   update(place, places_.at(place).user, [bytes](Place& record) { record.replyBytes += bytes; });
}

std::vector<GivenUp> PlaceAdmission::replyReclaims(int newcomerUser, std::int64_t bytes,
                                                   std::int64_t budget, Clock::time_point now) const
{
   std::vector<GivenUp> reclaims;
   // Example: a budget of 100 with 90 held and bytes 30 leaves 10 free, so 20 are missing.
   std::int64_t missing = bytes - (budget - replyBytesHeld());
   Tally held = tally(&Holdings::replyBytes);
   std::vector<bool> closed(places_.size());
   while (missing > 0)
   {
      // Asked again after each: a user gives way only while it stays above
      // its share.
      const std::optional<GivenUp> reclaim =
          givenUp(held, newcomerUser, bytes, budget, now, [&](std::uint32_t index) {
             // Only places that hold reply bytes and are not already chosen.
             return places_[index].replyBytes > 0 && !closed[index];
          });
      // None is closed in vain.
      if (!reclaim)
         return {};
      // The chosen place's bytes come off both the missing amount and its user's tally, so the
      // next turn sees that user lower.
      closed[reclaim->place] = true;
      reclaims.push_back(*reclaim);
      missing -= places_[reclaim->place].replyBytes;
      if ((held[reclaim->user] -= places_[reclaim->place].replyBytes) == 0)
         held.erase(reclaim->user);
   }
   return reclaims;
}

} // namespace http
} // namespace core
} // namespace vexmoor
