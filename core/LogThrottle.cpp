#include <core/LogThrottle.hpp>

#include <iterator>
#include <utility>

namespace vexmoor {
namespace core {

LogThrottle::LogThrottle(Clock::duration interval, std::size_t maxEntries, std::size_t maxKeys)
    : interval_(interval), maxEntries_(maxEntries), maxKeys_(maxKeys)
{}

namespace {

void add(LogThrottle::HeldBack* pTotal, const LogThrottle::HeldBack& more)
{
   pTotal->entries += more.entries;
   pTotal->weight += more.weight;
}

} // anonymous namespace

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitCounting(Key(kind), now, pHeldBack);
}

bool LogThrottle::admit(const std::string& key, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitCounting(Key(key.substr(0, kMaxKeyBytes)), now, pHeldBack);
}

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t weight, HeldBack* pHeldBack)
{
   return admitKey(Key(kind), now, weight, pHeldBack);
}

bool LogThrottle::admitHeldBack(int kind, Clock::time_point now, HeldBack* pHeldBack)
{
   const Key key(kind);
   const auto found = index_.find(key);
   if (found == index_.end() || found->second->heldBack.entries == 0 ||
       now - found->second->lastAdmitted < interval_ || !totalBoundAllows(now))
      return false;
   *pHeldBack = letThrough(found->second, key, now);
   return true;
}

LogThrottle::HeldBack LogThrottle::takeHeldBack(int kind)
{
   const auto found = index_.find(Key(kind));
   if (found == index_.end())
      return HeldBack();
   HeldBack taken;
   std::swap(taken, found->second->heldBack);
   return taken;
}

bool LogThrottle::admitKey(const Key& key, Clock::time_point now, std::size_t weight,
                           HeldBack* pHeldBack)
{
   const HeldBack entry{1, weight};
   const auto found = index_.find(key);
   if (found != index_.end() && now - found->second->lastAdmitted < interval_)
   {
      add(&found->second->heldBack, entry);
      return false;
   }
   if (!totalBoundAllows(now))
   {
      add(&unreported_, entry);
      return false;
   }
   *pHeldBack = letThrough(found == index_.end() ? keys_.end() : found->second, key, now);
   return true;
}

bool LogThrottle::admitCounting(const Key& key, Clock::time_point now, std::size_t* pHeldBack)
{
   HeldBack heldBack;
   const bool admitted = admitKey(key, now, 1, &heldBack);
   if (admitted)
      *pHeldBack = heldBack.entries;
   return admitted;
}

LogThrottle::HeldBack LogThrottle::letThrough(KeyPosition found, const Key& key,
                                              Clock::time_point now)
{
   HeldBack told;
   if (found != keys_.end())
   {
      std::swap(told, found->heldBack);
      found->lastAdmitted = now;
      keys_.splice(keys_.end(), keys_, found);
   }
   else
   {
      remember(key, now);
   }
   add(&told, unreported_);
   unreported_ = HeldBack();
   return told;
}

bool LogThrottle::totalBoundAllows(Clock::time_point now)
{
   if (maxEntries_ == kNoTotalBound)
      return true;
   while (!admissions_.empty() && now - admissions_.front() >= interval_)
      admissions_.pop_front();
   if (admissions_.size() >= maxEntries_)
      return false;
   admissions_.push_back(now);
   return true;
}

void LogThrottle::remember(const Key& key, Clock::time_point now)
{
   // A key whose interval has passed would let its next entry through
   // anyway: it goes, and what it held back is told with the next entry.
   while (keys_.size() >= maxKeys_ && !keys_.empty() &&
          now - keys_.front().lastAdmitted >= interval_)
   {
      add(&unreported_, keys_.front().heldBack);
      index_.erase(keys_.front().key);
      keys_.pop_front();
   }
   if (keys_.size() >= maxKeys_)
      return;
   keys_.push_back(KeyState{key, now, HeldBack()});
   index_.emplace(key, std::prev(keys_.end()));
}

void LogThrottle::reset()
{
   keys_.clear();
   index_.clear();
   admissions_.clear();
   unreported_ = HeldBack();
}

LogThrottle& peerRefusalLog()
{
   // Never destroyed: an entry may be logged while the process ends.
   static LogThrottle* s_pThrottle = new LogThrottle(kLogThrottleInterval, kMaxPeerRefusalEntries);
   return *s_pThrottle;
}

std::string withHeldBackCount(const std::string& message, std::size_t heldBack)
{
   if (heldBack == 0)
      return message;
   return message + " (and " + std::to_string(heldBack) +
          " more like it since the last entry, not logged)";
}

} // namespace core
} // namespace vexmoor
