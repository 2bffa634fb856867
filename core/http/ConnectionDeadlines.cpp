#include "ConnectionDeadlines.hpp"

#include <core/GuardedCompletion.hpp>

namespace vexmoor {
namespace core {
namespace http {

void ConnectionDeadlines::start(boost::asio::io_context& ioContext,
                                std::weak_ptr<ConnectionHost> pHost)
{
   timer_.emplace(ioContext);
   pHost_ = std::move(pHost);
}

void ConnectionDeadlines::join(DeadlineEntry& c)
{
   if (runs(c))
      return;
   c.deadline_ = Clock::now() + length_;
   list_.push_back(c);
   if (!waiting_)
      waitFor(c.deadline_);
}

void ConnectionDeadlines::waitFor(Clock::time_point when)
{
   if (!timer_)
      return;
   timer_->expires_at(when);
   timer_->async_wait(guardedCompletion(
       pHost_.lock(), [this](ConnectionHost&, const boost::system::error_code& ec) {
          waiting_ = false;
          if (!ec)
             expire();
       }));
   // Only once the wait is there: a wait that could not be made leaves the
   // next connection to wait to try again.
   waiting_ = true;
}

void ConnectionDeadlines::expire()
{
   const Clock::time_point now = Clock::now();
   // A connection leaves the list as it closes.
   while (!list_.empty() && list_.front().deadline_ <= now)
      list_.front().deadlinePassed();
   if (!list_.empty())
      waitFor(list_.front().deadline_);
}

} // namespace http
} // namespace core
} // namespace vexmoor
