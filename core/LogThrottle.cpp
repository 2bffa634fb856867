#include <core/LogThrottle.hpp>

namespace vexmoor {
namespace core {

LogThrottle::LogThrottle(Clock::duration interval) : interval_(interval) {}

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t* pHeldBack)
{
   auto found = kinds_.find(kind);
   if (found == kinds_.end())
   {
      kinds_[kind].lastAdmitted = now;
      *pHeldBack = 0;
      return true;
   }

   Kind& state = found->second;
   if (now - state.lastAdmitted < interval_)
   {
      ++state.heldBack;
      return false;
   }
   *pHeldBack = state.heldBack;
   state.heldBack = 0;
   state.lastAdmitted = now;
   return true;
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
