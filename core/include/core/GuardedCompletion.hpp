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

// Tells a completion its object still waits for from one of a wait it has
// left: a timer cancelled or set again, a socket closed or a state left after
// the completion was queued still delivers it, with success. A wait takes the
// current ticket; renew() makes every ticket taken before stale.
struct CompletionTickets
{
   std::uint64_t current = 0;

   void renew() { ++current; }
};

// Wraps function(object, args...): nothing runs once the object is gone, nor
// once the ticket taken now from object.*tickets is no longer current; what
// it throws is logged, and then afterThrow(object) runs, at this edge too:
// what it throws in turn is logged as well. One wrapper, so that a
// completion crosses one edge however it is told apart.
template <typename Object, typename Function, typename AfterThrow = NothingAfterThrow>
auto ticketedCompletion(const std::shared_ptr<Object>& pObject, CompletionTickets Object::*tickets,
                        Function function, AfterThrow afterThrow = AfterThrow())
{
   const std::uint64_t ticket = tickets ? ((*pObject).*tickets).current : 0;
   return [pWeak = std::weak_ptr<Object>(pObject), tickets, ticket, function = std::move(function),
           afterThrow = std::move(afterThrow)](auto&&... args) mutable {
      const std::shared_ptr<Object> pAlive = pWeak.lock();
      if (!pAlive || (tickets && ((*pAlive).*tickets).current != ticket))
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

// As ticketedCompletion, for a completion that runs whenever its object
// still exists.
template <typename Object, typename Function, typename AfterThrow = NothingAfterThrow>
auto guardedCompletion(const std::shared_ptr<Object>& pObject, Function function,
                       AfterThrow afterThrow = AfterThrow())
{
   return ticketedCompletion(pObject, static_cast<CompletionTickets Object::*>(nullptr),
                             std::move(function), std::move(afterThrow));
}

} // namespace core
} // namespace vexmoor

#endif
