#include <core/ScheduledCommand.hpp>

#include <utility>

namespace vexmoor {
namespace core {

ScheduledCommand::ScheduledCommand(const boost::function<bool()>& command)
    : command_(command), finished_(false)
{}

PeriodicCommand::PeriodicCommand(const boost::function<bool()>& command,
                                 const boost::posix_time::time_duration& period, bool immediate,
                                 Clock clock)
    : ScheduledCommand(command), period_(period), clock_(std::move(clock))
{
   const boost::posix_time::ptime now = clock_();
   nextDue_ = immediate ? now : now + period_;
}

void PeriodicCommand::execute()
{
   // Strictly after the due time, so that an immediate command does not run
   // on a tick that reads the same instant as its construction.
   if (nextDue_ >= clock_())
      return;

   if (!command()())
   {
      setFinished();
      return;
   }

   // Read after the run: a slow function pushes its next run later instead of
   // piling runs up behind it.
   nextDue_ = clock_() + period_;
}

boost::posix_time::time_duration PeriodicCommand::period() const
{
   return period_;
}

} // namespace core
} // namespace vexmoor
