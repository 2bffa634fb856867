// The lean server's connections whose deadline runs, first to end first, and
// the one timer that ends them: a connection joins from its first wait for
// its request, and again from the first wait of its reply (once the server
// drains, from its hand-over to a deferred handler too), and leaves at its
// end. A peer that is too slow is the peer's business: closed, not logged.
// Every deadline is as long, so the list is in the order they began, and it
// allocates nothing. Owned by the server's ConnectionContext; one thread, the
// loop's.
#ifndef VEXMOOR_CORE_HTTP_CONNECTION_DEADLINES_HPP
#define VEXMOOR_CORE_HTTP_CONNECTION_DEADLINES_HPP

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

class ConnectionHost;

// A connection's entry among those whose deadline runs, which it leaves as it
// is destroyed too. Only LocalStreamConnection derives from it.
class DeadlineEntry
{
public:
   // Its deadline passed: the connection ends.
   virtual void deadlinePassed() noexcept = 0;

protected:
   ~DeadlineEntry() = default;

private:
   friend class ConnectionDeadlines;
   std::chrono::steady_clock::time_point deadline_;
   boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
       hook_;
};

class ConnectionDeadlines
{
public:
   using Clock = std::chrono::steady_clock;

   // How long each runs; set while configuring.
   void setLength(Clock::duration length) { length_ = length; }
   // The timer is there from start() to stop(), so that it never outlives
   // the io_context; its completions run only while pHost exists.
   void start(boost::asio::io_context& ioContext, std::weak_ptr<ConnectionHost> pHost);
   void stop() { timer_.reset(); }

   // From now, unless it runs already: a deadline bounds the whole request,
   // or the whole reply, not each wait. A connection whose deadline passes is
   // closed.
   void join(DeadlineEntry& c);
   void leave(DeadlineEntry& c) { c.hook_.unlink(); }
   bool runs(const DeadlineEntry& c) const { return c.hook_.is_linked(); }

private:
   void waitFor(Clock::time_point when);
   void expire();

   boost::intrusive::list<DeadlineEntry,
                          boost::intrusive::member_hook<
                              DeadlineEntry, decltype(DeadlineEntry::hook_), &DeadlineEntry::hook_>,
                          boost::intrusive::constant_time_size<false>>
       list_;
   Clock::duration length_ = std::chrono::seconds(kDefaultConnectionDeadlineSeconds);
   std::optional<boost::asio::steady_timer> timer_;
   std::weak_ptr<ConnectionHost> pHost_;
   // Whether the timer has a wait, which ends at or before the first
   // deadline: one that starts later never ends sooner. Asio does not tell
   // whether a wait is outstanding, and a wait made anew for every
   // connection that begins to wait would cost a system call each.
   bool waiting_ = false;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
