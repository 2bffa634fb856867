// The edge of a completion of the event loop: what it throws is logged and
// never reaches the loop; a completion of an object held by a shared pointer
// runs only while the object exists and waits for it. One thread, the loop's.
#ifndef VEXMOOR_CORE_GUARDED_COMPLETION_HPP
#define VEXMOOR_CORE_GUARDED_COMPLETION_HPP

#include <cstdint>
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

// Wraps function(object, args...) to run only while the object exists, with
// no edge of its own: for a callback that its caller runs at a completion's
// edge already (as a child process runs its owner's callbacks).
template <typename Object, typename Function>
auto whileAlive(const std::shared_ptr<Object>& pObject, Function function)
{
   return [pWeak = std::weak_ptr<Object>(pObject),
           function = std::move(function)](auto&&... args) mutable {
      if (const std::shared_ptr<Object> pAlive = pWeak.lock())
         function(*pAlive, std::forward<decltype(args)>(args)...);
   };
}

// Wraps function(object, args...): nothing runs once the object is gone;
// what it throws is logged, and then afterThrow(object) runs, at this edge
// too: what it throws in turn is logged as well.
template <typename Object, typename Function, typename AfterThrow = NothingAfterThrow>
auto guardedCompletion(const std::shared_ptr<Object>& pObject, Function function,
                       AfterThrow afterThrow = AfterThrow())
{
   return whileAlive(pObject, [function = std::move(function), afterThrow = std::move(afterThrow)](
                                  Object& object, auto&&... args) mutable {
      try
      {
         function(object, std::forward<decltype(args)>(args)...);
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
         guardedCompletion([&afterThrow, &object] { afterThrow(object); })();
      }
   });
}

// Tells a completion its object still waits for from one of a wait it has
// left: a timer cancelled or set again, a socket closed or a state left after
// the completion was queued still delivers it, with success. A wait takes the
// current ticket; renew() makes every ticket taken before stale.
struct CompletionTickets
{
   std::uint64_t current = 0;

   void renew() { ++current; }
};

// As guardedCompletion(pObject, ...), and runs function only while the
// ticket (object.*tickets) holds now is still current.
template <typename Object, typename Function, typename AfterThrow = NothingAfterThrow>
auto ticketedCompletion(const std::shared_ptr<Object>& pObject, CompletionTickets Object::*tickets,
                        Function function, AfterThrow afterThrow = AfterThrow())
{
   const std::uint64_t ticket = ((*pObject).*tickets).current;
   return guardedCompletion(
       pObject,
       [tickets, ticket, function = std::move(function)](Object& object, auto&&... args) mutable {
          if ((object.*tickets).current == ticket)
             function(object, std::forward<decltype(args)>(args)...);
       },
       std::move(afterThrow));
}

} // namespace core
} // namespace vexmoor

#endif
