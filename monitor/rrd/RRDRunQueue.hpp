// Which of the chart runner's runs holds one of its few slots, and which
// waits: a run that finds every slot taken waits in a queue served in turn by
// user (the next slot goes to the waiting user whose last run started the
// longest ago, or never), so that one user alone gets every slot and another
// user's run takes the next slot that frees, however many the first has
// queued. Each user has a bounded number waiting, and a run waits a bounded
// time. Pure: the runner tells it every run that comes, ends or is given up,
// and the time; it holds tickets and nothing else. One thread, the runner's.
#ifndef VEXMOOR_MONITOR_RRD_RRD_RUN_QUEUE_HPP
#define VEXMOOR_MONITOR_RRD_RRD_RUN_QUEUE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vexmoor {
namespace monitor {
namespace rrd {

class RRDRunQueue
{
public:
   using Clock = std::chrono::steady_clock;
   // The runner's name for a run, in the order the runs came.
   using Ticket = std::uint64_t;

   struct Limits
   {
      std::size_t slots = 1;
      std::size_t waitingPerUser = 1;
      Clock::duration longestWait = Clock::duration::zero();
   };

   enum class Admission
   {
      // It holds a free slot from now on.
      Start,
      // Every slot is taken: it waits for one.
      Wait,
      // Every slot is taken, and its user has waitingPerUser waiting.
      Refuse
   };

   explicit RRDRunQueue(const Limits& limits) : limits_(limits) {}

   Admission add(Ticket ticket, int user, Clock::time_point now);
   // Whether a run of user that came now would be refused.
   bool refuses(int user) const;
   // A run of user that held a slot has ended: the waiting run that holds it
   // from now on, if any waits.
   std::optional<Ticket> slotFreed(int user);
   // A waiting run given up; false when it does not wait (any longer).
   bool remove(Ticket ticket);
   // The waiting runs that have waited longestWait by now, oldest first;
   // they wait no longer.
   std::vector<Ticket> expire(Clock::time_point now);
   // When the first waiting run will have waited its longest;
   // time_point::max() while none waits.
   Clock::time_point nextExpiry() const;

   std::size_t running() const { return running_; }
   std::size_t waiting() const { return waiting_; }

private:
   struct Waiting
   {
      Ticket ticket;
      Clock::time_point since;
   };
   // A user with runs that hold slots or wait for one; forgotten when it has
   // neither, so that a user who has just had a slot cannot come back as
   // one who never had.
   struct User
   {
      std::size_t running = 0;
      // Oldest first.
      std::deque<Waiting> waiting;
      // The count of starts when its latest run started; 0: none started
      // since it was last forgotten.
      std::uint64_t lastStart = 0;
   };
   using Users = std::map<int, User>;

   void start(User& user);
   void forgetIfIdle(Users::iterator user);

   Limits limits_;
   Users users_;
   std::size_t running_ = 0;
   std::size_t waiting_ = 0;
   std::uint64_t starts_ = 0;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
