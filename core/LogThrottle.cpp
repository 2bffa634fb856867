#include <core/LogThrottle.hpp>

#include <iterator>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {

LogThrottle::LogThrottle(Clock::duration interval, std::size_t maxEntries, std::size_t maxKeys)
    : interval_(interval), maxEntries_(maxEntries), maxKeys_(maxKeys)
{}

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitKey(Key(kind), now, pHeldBack);
}

bool LogThrottle::admit(const std::string& key, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitKey(Key(key.substr(0, kMaxKeyBytes)), now, pHeldBack);
}

bool LogThrottle::admitKey(const Key& key, Clock::time_point now, std::size_t* pHeldBack)
{
   const auto found = index_.find(key);
   if (found != index_.end() && now - found->second->lastAdmitted < interval_)
   {
      ++found->second->heldBack;
      return false;
   }
   if (!totalBoundAllows(now))
   {
      ++unreported_;
      return false;
   }

   std::size_t heldBack = 0;
   if (found != index_.end())
   {
      KeyState& state = *found->second;
      heldBack = state.heldBack;
      state.heldBack = 0;
      state.lastAdmitted = now;
      keys_.splice(keys_.end(), keys_, found->second);
   }
   else
   {
      remember(key, now);
   }
   *pHeldBack = heldBack + unreported_;
   unreported_ = 0;
   return true;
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
      unreported_ += keys_.front().heldBack;
      index_.erase(keys_.front().key);
      keys_.pop_front();
   }
   if (keys_.size() >= maxKeys_)
      return;
   keys_.push_back(KeyState{key, now, 0});
   index_.emplace(key, std::prev(keys_.end()));
}

void LogThrottle::reset()
{
   keys_.clear();
   index_.clear();
   admissions_.clear();
   unreported_ = 0;
}

LogThrottle& peerRefusalLog()
{
   // Never destroyed: an entry may be logged while the process ends.
   static LogThrottle* s_pThrottle = new LogThrottle(kLogThrottleInterval, kMaxPeerRefusalEntries);
   return *s_pThrottle;
}

void logPeerRefusal(const std::string& key, const std::string& message,
                    const ErrorLocation& location)
{
   std::size_t heldBack = 0;
   if (peerRefusalLog().admit(key, LogThrottle::Clock::now(), &heldBack))
      log::logErrorMessage(withHeldBackCount(message, heldBack), location);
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
