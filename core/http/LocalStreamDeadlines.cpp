// A connection's deadline runs from the first wait for its request to its
// end, and again from the first write of its reply that has to wait; while
// the server drains, from its hand-over to its handler too. One timer serves
// them all: it wakes up for the first, and a peer that is too slow is the
// peer's business: closed, not logged.
#include "LocalStreamDeadlines.hpp"

#include "LocalStreamServerImpl.hpp"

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

void LocalStreamServer::Impl::startDeadline(LocalStreamConnection* c)
{
   // One that runs already keeps running: the deadline bounds the whole
   // request, or the whole reply, not each wait.
   if (deadlines.running(*c))
      return;
   deadlines.start(c, Clock::now() + connectionDeadline);
   if (!deadlineWaiting)
      waitForDeadline(c->deadline);
}

void LocalStreamServer::Impl::endDeadline(LocalStreamConnection* c)
{
   // The timer stays as it is: when it wakes up early it finds nothing due
   // and waits for the new first connection.
   if (deadlines.running(*c))
      deadlines.end(c);
}

void LocalStreamServer::Impl::waitForDeadline(Clock::time_point when)
{
   if (!deadlineTimer)
      return;
   deadlineTimer->expires_at(when);
   deadlineTimer->async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
      self.deadlineWaiting = false;
      if (!ec)
         self.expireDeadlines();
   }));
   // Only once the wait is there: a wait that could not be made leaves the
   // next connection to wait to try again.
   deadlineWaiting = true;
}

void LocalStreamServer::Impl::expireDeadlines()
{
   const Clock::time_point now = Clock::now();
   while (deadlines.first() && deadlines.first()->deadline <= now)
      close(deadlines.first());
   if (deadlines.first())
      waitForDeadline(deadlines.first()->deadline);
}

} // namespace http
} // namespace core
} // namespace vexmoor
