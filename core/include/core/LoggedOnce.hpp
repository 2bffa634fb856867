// Remembers which faults (keyed by a name, a file, a scope) have already been
// logged, so that a fault that repeats with every metric is logged once. The
// keys come from peers, so the set is bounded: when it is full it forgets
// everything and starts over, and a fault then logs once more. A plain value
// used by one thread.
#ifndef VEXMOOR_CORE_LOGGED_ONCE_HPP
#define VEXMOOR_CORE_LOGGED_ONCE_HPP

#include <cstddef>
#include <string>
#include <unordered_set>

namespace vexmoor {
namespace core {

class LoggedOnce
{
public:
   // Enough for every name a machine's own peers use; a peer that keeps
   // making up names costs a log entry per name and no more memory.
   static constexpr std::size_t kMaxRemembered = 1000;

   explicit LoggedOnce(std::size_t maxRemembered = kMaxRemembered);

   // True the first time the key is given since the set last started over:
   // the caller logs then.
   bool first(const std::string& key);

   std::size_t size() const { return keys_.size(); }

private:
   std::size_t maxRemembered_;
   std::unordered_set<std::string> keys_;
};

} // namespace core
} // namespace vexmoor

#endif
