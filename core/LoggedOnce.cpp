/*
 * Tells whether a key is new. Once maxRemembered keys are held, all of them are forgotten at once,
 * so earlier keys count as new again.
 */
#include <core/LoggedOnce.hpp>

namespace vexmoor {
namespace core {

LoggedOnce::LoggedOnce(std::size_t maxRemembered) : maxRemembered_(maxRemembered) {}

bool LoggedOnce::first(const std::string& key)
{
   if (keys_.count(key) != 0)
      return false;
   if (keys_.size() >= maxRemembered_)
      keys_.clear();
   keys_.insert(key);
   return true;
}

} // namespace core
} // namespace vexmoor
