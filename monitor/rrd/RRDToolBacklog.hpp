// What the rrdtool session holds for rrdtool: the queue of commands not yet
// taken (RRDToolQueue), and every command taken from it until it is done, in
// one list with its state: written and awaiting its reply, waiting out a
// file's lock until a time, or due to be written again (its next try after
// the lock, or a value of a refused joined update sent again alone). A taken
// command holds its file in the queue, so that nothing later of the file
// overtakes it; replies are matched to written commands first in, first out.
// Every response goes to the one handler, with the reaction its command was
// submitted with. A plain value without the loop, owned by the session,
// which writes the lines, reads the replies and keeps the timer of the lock
// waits; on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_BACKLOG_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_BACKLOG_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/LogThrottle.hpp>

#include <monitor/rrd/RRDToolCommands.hpp>
#include <monitor/rrd/RRDToolQueue.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

class RRDToolBacklog : boost::noncopyable
{
public:
   using Clock = std::chrono::steady_clock;

   // Tries of a command whose file stays locked, the first one included;
   // after the last its refusal is its answer.
   static constexpr unsigned kMaxLockTries = 10;
   // Commands that wait out a lock at once (each one file's); a refusal
   // beyond them is answered at once.
   static constexpr std::size_t kMaxLockedCommands = 1000;

   // What was lost: the values, which are what a peer posted, and the
   // commands that carried them.
   struct Loss
   {
      std::size_t commands = 0;
      std::size_t values = 0;

      void add(std::size_t commandValues)
      {
         ++commands;
         values += commandValues;
      }
      // "<n> values (<m> commands)".
      std::string text() const;
   };

   // The pause before a command refused for a locked file is tried again:
   // the first, doubled at each refusal up to the maximum.
   RRDToolBacklog(ResponseHandler handler, std::chrono::milliseconds firstLockRetryDelay,
                  std::chrono::milliseconds maxLockRetryDelay);

   // Queues the command. What the full queue drops to make room is answered
   // unanswered, and logged in values, within the one log interval.
   void push(QueuedCommand queued);
   // Answers the command unanswered at once, for why; it is not queued.
   void refuse(const QueuedCommand& queued, const std::string& why);

   // Takes up to room commands to be written: first those due again (tries
   // after a lock, then values sent again), then the oldest queued of files
   // not held. Their lines are appended to *pLines, each with its newline,
   // and each awaits its reply from now on.
   void takeLines(std::size_t room, std::string* pLines);
   // Settles the oldest written command (awaitingCount() > 0) with the
   // response read from its reply line; the command of the response is set
   // here, to the line as written. A refusal for a locked file makes it wait
   // out the lock (given up after kMaxLockTries, or at once beyond
   // kMaxLockedCommands waiting); a joined update refused for another reason
   // is sent again value by value; anything else is its answer. When a lock
   // wait began that ends before every other, its end: the timer is to be
   // set again, for it.
   std::optional<Clock::time_point> settle(CommandResponse response, Clock::time_point now);

   // The lock waits that have ended at now are due to be written. Returns
   // the end of the earliest of the rest, for the timer.
   std::optional<Clock::time_point> endLockWaits(Clock::time_point now);

   // rrdtool exited before answering what was written: each is answered
   // unanswered, and the next value of a refused joined update is due in
   // its place. Returns the loss, and the first line lost in *pFirst.
   Loss loseWritten(std::string* pFirst);
   // Everything not written (queued, waiting out a lock or due again) is
   // answered unanswered, for why; returns what that was.
   Loss dropUnwritten(const std::string& why);
   // Everything held: queued, or taken and not done.
   Loss held() const;

   // Drops held back by the one log interval are logged once it has passed
   // (for a look now and then), or whatever the time (at the stop), so that
   // the count is never lost.
   void reportHeldBackDrops(Clock::time_point now);
   void reportDropsAtStop();

   // Nothing queued or taken.
   bool idle() const { return queue_.empty() && taken_.empty(); }
   std::size_t queuedWeight() const { return queue_.weight(); }
   // Queued, waiting out a lock, or due again.
   std::size_t unwrittenCount() const;
   std::size_t awaitingCount() const { return count(State::Awaiting); }
   // Refused for a locked file: waiting out the lock, or due to be tried.
   std::size_t lockedCount() const { return count(State::WaitingOutLock) + count(State::RetryDue); }

private:
   enum class State
   {
      Awaiting,
      WaitingOutLock,
      RetryDue,
      ResendDue,
      Count
   };
   // A command taken from the queue: its file stays held until it is done.
   struct Taken
   {
      explicit Taken(QueuedCommand queued) : queued(std::move(queued)) {}

      QueuedCommand queued;
      State state = State::Awaiting;
      // When waiting out a lock: the time of its next try.
      Clock::time_point lockWaitEnds;
      unsigned tries = 0;
      // The values of a refused joined update still to be sent again after
      // this one, one at a time, the next one last.
      std::vector<Update> resends;
      // The line as it was written last.
      Command written;
   };
   using Position = std::list<Taken>::iterator;

   std::size_t count(State state) const { return counts_[static_cast<std::size_t>(state)]; }
   void setState(Position taken, State state);
   Position forget(Position taken);
   void write(Position taken, std::string* pLines);
   std::optional<Clock::time_point> waitOutLock(Position taken, Clock::time_point now);
   bool resendJoinedValues(Position taken, const CommandResponse& response);
   void finish(Position taken, const CommandResponse& response);
   static std::size_t heldValues(const Taken& taken);
   void logDrops(const Loss& dropped) const;

   const ResponseHandler handler_;
   const std::chrono::milliseconds firstLockRetryDelay_;
   const std::chrono::milliseconds maxLockRetryDelay_;
   RRDToolQueue queue_;
   // First those not written (waiting out a lock or due again), then from
   // firstAwaiting_ on those written, in the order they were written: the
   // order of the replies.
   std::list<Taken> taken_;
   Position firstAwaiting_;
   std::array<std::size_t, static_cast<std::size_t>(State::Count)> counts_{};
   // Dropped from the full queue: one entry at once, then at most one per
   // interval with the count of the rest.
   core::LogThrottle dropLog_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
