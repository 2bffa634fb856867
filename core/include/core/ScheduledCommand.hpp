// Units of recurring work run by a server's scheduled-command timer on every
// tick; the timer holds them through shared pointers and drops each one after
// the pass in which it reports finished(). No locking: run them on one thread.
#ifndef VEXMOOR_CORE_SCHEDULED_COMMAND_HPP
#define VEXMOOR_CORE_SCHEDULED_COMMAND_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

namespace vexmoor {
namespace core {

class ScheduledCommand : boost::noncopyable
{
public:
   virtual ~ScheduledCommand() = default;

   // Must return promptly: it runs on the event loop. Whatever it throws
   // reaches the timer's handler, which is the edge that catches.
   virtual void execute() = 0;

   bool finished() const { return finished_; }

protected:
   explicit ScheduledCommand(const boost::function<bool()>& command);

   const boost::function<bool()>& command() const { return command_; }

   // Finishing is one-way: nothing brings a finished command back.
   void setFinished() { finished_ = true; }

private:
   boost::function<bool()> command_;
   bool finished_;
};

// Runs its function once its due time has passed, for as long as the function
// returns true. The next due time counts from the end of each run, so runs
// drift later and an overrun is never made up.
class PeriodicCommand : public ScheduledCommand
{
public:
   // The source of the current UTC time; a seam for tests, which advance a
   // fake clock instead of sleeping.
   using Clock = boost::function<boost::posix_time::ptime()>;

   // With immediate the first run happens on the first tick after
   // construction, otherwise on the first tick after one period.
   PeriodicCommand(const boost::function<bool()>& command,
                   const boost::posix_time::time_duration& period, bool immediate,
                   Clock clock = &boost::posix_time::microsec_clock::universal_time);
   ~PeriodicCommand() override = default;

   // An empty function throws boost::bad_function_call, with nothing changed.
   // Finishing leaves the due time alone and execute() does not look at the
   // flag: it is the timer's pass that keeps a finished command from running.
   void execute() override;

   virtual boost::posix_time::time_duration period() const;

private:
   boost::posix_time::time_duration period_;
   boost::posix_time::ptime nextDue_;
   Clock clock_;
};

} // namespace core
} // namespace vexmoor

#endif
