// The lean server's connections whose deadline runs, in deadline order.
// Every deadline is as long, so that is the order in which they began, and
// starting one is appending it; the list is threaded through the
// connections, so that it allocates nothing. One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_DEADLINES_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_DEADLINES_HPP

#include "LocalStreamConnection.hpp"

namespace vexmoor {
namespace core {
namespace http {

class ConnectionDeadlines
{
public:
   bool running(const LocalStreamConnection& c) const { return c.pPrev || pFirst_ == &c; }
   // Starts c's deadline, which ends no earlier than any running one.
   void start(LocalStreamConnection* c, LocalStreamConnection::Clock::time_point deadline);
   void end(LocalStreamConnection* c);
   // The one that ends first; null when none runs.
   LocalStreamConnection* first() const { return pFirst_; }

private:
   LocalStreamConnection* pFirst_ = nullptr;
   LocalStreamConnection* pLast_ = nullptr;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
