// The edge of a completion of the event loop: what the completion throws is
// logged and never reaches the loop, and a completion of an object held by a
// shared pointer runs only while the object exists. One thread, the loop's.
#ifndef VEXMOOR_CORE_GUARDED_COMPLETION_HPP
#define VEXMOOR_CORE_GUARDED_COMPLETION_HPP

#include <memory>
#include <utility>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {

// Called with the object after a completion of it has thrown and the
// exception was logged; does nothing by default.
struct NothingAfterThrow
{
   template <typename Object> void operator()(Object&) const {}
};

// Wraps function(args...) so that what it throws is logged.
template <typename Function> auto guardedCompletion(Function function)
{
   return [function = std::move(function)](auto&&... args) mutable {
      try
      {
         function(std::forward<decltype(args)>(args)...);
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
      }
   };
}

// Wraps function(object, args...): nothing runs once the object is gone;
// what it throws is logged, and then afterThrow(object) runs, at this edge
// too: what it throws in turn is logged as well.
template <typename Object, typename Function, typename AfterThrow = NothingAfterThrow>
auto guardedCompletion(const std::shared_ptr<Object>& pObject, Function function,
                       AfterThrow afterThrow = AfterThrow())
{
   return [pWeak = std::weak_ptr<Object>(pObject), function = std::move(function),
           afterThrow = std::move(afterThrow)](auto&&... args) mutable {
      const std::shared_ptr<Object> pAlive = pWeak.lock();
      if (!pAlive)
         return;
      try
      {
         function(*pAlive, std::forward<decltype(args)>(args)...);
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
         guardedCompletion([&afterThrow, &pAlive] { afterThrow(*pAlive); })();
      }
   };
}

} // namespace core
} // namespace vexmoor

#endif
