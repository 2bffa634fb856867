// A connection's deadline runs from the first wait for its request to its
// end, and again from the first write of its reply that has to wait; while
// the server drains, from its hand-over to its handler too. One timer serves
// them all: it wakes up for the first, and a peer that is too slow is the
// peer's business: closed, not logged.
#include "LocalStreamDeadlines.hpp"

namespace vexmoor {
namespace core {
namespace http {

void ConnectionDeadlines::start(LocalStreamConnection* c,
                                LocalStreamConnection::Clock::time_point deadline)
{
   c->deadline = deadline;
   c->pPrev = pLast_;
   c->pNext = nullptr;
   if (pLast_)
      pLast_->pNext = c;
   else
      pFirst_ = c;
   pLast_ = c;
}

void ConnectionDeadlines::end(LocalStreamConnection* c)
{
   if (c->pPrev)
      c->pPrev->pNext = c->pNext;
   else
      pFirst_ = c->pNext;
   if (c->pNext)
      c->pNext->pPrev = c->pPrev;
   else
      pLast_ = c->pPrev;
   c->pPrev = nullptr;
   c->pNext = nullptr;
}

} // namespace http
} // namespace core
} // namespace vexmoor
