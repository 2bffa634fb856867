#include "PlaceAdmission.hpp"

#include <tuple>

namespace vexmoor {
namespace core {
namespace http {

void PlaceAdmission::setCap(std::size_t cap)
{
   userShare_ = userShareOfPlaces(cap);
   handlerBound_ = handlerPlaceBound(cap);
}

void PlaceAdmission::accepted(std::uint32_t place, Clock::time_point now)
{
   // Connections are made one index at a time: the record of a new one
   // comes with its first accept.
   if (place >= places_.size())
      places_.resize(place + 1);
   Place& record = places_[place];
   leave(record);
   record = Place();
   record.wait = PlaceWait::Request;
   record.since = now;
}

void PlaceAdmission::userLearned(std::uint32_t place, int user)
{
   Place& record = places_[place];
   record.userKnown = true;
   record.user = user;
}

void PlaceAdmission::handlerHas(std::uint32_t place)
{
   Place& record = places_[place];
   if (record.wait == PlaceWait::Handler)
      return;
   record.wait = PlaceWait::Handler;
   ++handlerPlaces_;
}

void PlaceAdmission::replyWaits(std::uint32_t place, Clock::time_point now)
{
   Place& record = places_[place];
   if (record.wait == PlaceWait::Reply)
      return;
   leave(record);
   record.wait = PlaceWait::Reply;
   record.since = now;
}

void PlaceAdmission::closed(std::uint32_t place)
{
   // A connection that failed before its accept was recorded has none.
   if (place >= places_.size())
      return;
   Place& record = places_[place];
   leave(record);
   record = Place();
}

void PlaceAdmission::leave(Place& place)
{
   if (place.wait == PlaceWait::Handler)
      --handlerPlaces_;
}

bool PlaceAdmission::overdue(const Place& place, Clock::time_point now) const
{
   return (place.wait == PlaceWait::Request || place.wait == PlaceWait::Reply) &&
          now - place.since >= kPeerGrace;
}

PlaceAdmission::Clock::time_point PlaceAdmission::overdueFrom() const
{
   Clock::time_point earliest = Clock::time_point::max();
   for (const Place& place : places_)
   {
      if (place.wait == PlaceWait::Request || place.wait == PlaceWait::Reply)
         earliest = std::min(earliest, place.since);
   }
   return earliest == Clock::time_point::max() ? earliest : earliest + kPeerGrace;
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

PlaceDecision PlaceAdmission::decide(int newcomerUser, Clock::time_point now) const
{
   PlaceDecision decision;
   // Only while places run short, at most a batch of peers per wake-up:
   // the overdue places, grouped by user and oldest first within each.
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
   if (overdueOnes.empty())
      return decision;
   std::sort(overdueOnes.begin(), overdueOnes.end(), [](const Overdue& a, const Overdue& b) {
      return std::tie(a.user, a.since, a.place) < std::tie(b.user, b.since, b.place);
   });

   // The user with the most overdue places; of two with as many, the one
   // whose oldest is older.
   std::size_t mostCount = 0;
   const Overdue* pMost = nullptr;
   for (std::size_t first = 0; first < overdueOnes.size();)
   {
      std::size_t end = first;
      while (end < overdueOnes.size() && overdueOnes[end].user == overdueOnes[first].user)
         ++end;
      const std::size_t count = end - first;
      if (overdueOnes[first].user == newcomerUser && count >= userShare_)
      {
         decision.kind = PlaceDecision::TurnAway;
         return decision;
      }
      if (count > mostCount || (count == mostCount && overdueOnes[first].since < pMost->since))
      {
         mostCount = count;
         pMost = &overdueOnes[first];
      }
      first = end;
   }
   decision.kind = PlaceDecision::Reclaim;
   decision.place = pMost->place;
   decision.placeUser = pMost->user;
   return decision;
}

} // namespace http
} // namespace core
} // namespace vexmoor
