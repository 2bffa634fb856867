// Keeps whatever repeats from flooding a log: of the entries of one kind, at
// most one is let through per interval, and the one let through learns how
// many of its kind were held back since the previous one. The caller passes
// the time, so a test drives it without a clock. One thread at a time.
#ifndef VEXMOOR_CORE_LOG_THROTTLE_HPP
#define VEXMOOR_CORE_LOG_THROTTLE_HPP

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vexmoor {
namespace core {

// Entries that a peer can make repeat (refusals of every kind) are let
// through at most once per this interval and kind, everywhere in the
// program, so that one reading of the log tells the same span for all.
constexpr std::chrono::seconds kLogThrottleInterval(60);

class LogThrottle
{
public:
   using Clock = std::chrono::steady_clock;

   explicit LogThrottle(Clock::duration interval);

   // True when an entry of the kind may be logged at now: the first of its
   // kind, or the first once the interval since the last one let through has
   // passed. *pHeldBack then holds how many were held back in between.
   bool admit(int kind, Clock::time_point now, std::size_t* pHeldBack);

private:
   struct Kind
   {
      Clock::time_point lastAdmitted;
      std::size_t heldBack = 0;
   };

   Clock::duration interval_;
   // One entry per kind that the caller names; callers use a fixed few.
   std::map<int, Kind> kinds_;
};

// The message, followed by how many entries like it were not logged when
// there were any.
std::string withHeldBackCount(const std::string& message, std::size_t heldBack);

} // namespace core
} // namespace vexmoor

#endif
