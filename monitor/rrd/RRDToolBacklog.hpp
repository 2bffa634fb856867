// What the rrdtool session holds for rrdtool: the queue of commands not yet
// taken (RRDToolQueue, which also holds those waiting out a file's lock),
// and every command taken from it until it is done, written and awaiting its
// reply or due to be written again. Replies are matched to written commands
// first in, first out, and settled here (settle). What it gives up it counts,
// and logs by kind, at most once an interval per kind with the count of the
// rest, never in the budget of peers' refusals. A plain value without the
// loop, owned by the session, which writes the lines, reads the replies and
// keeps the timer of the lock waits; on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_BACKLOG_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_BACKLOG_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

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

   // A file locked longer than this is logged as a failure (a chart's reader
   // holds the lock for milliseconds).
   static constexpr std::chrono::milliseconds kLockReportAfter{10000};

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
   // the first, doubled at each refusal up to the maximum. The files are in
   // directory, and new ones are made apart in it (prepareNewFiles).
   RRDToolBacklog(ResponseHandler handler, std::chrono::milliseconds firstLockRetryDelay,
                  std::chrono::milliseconds maxLockRetryDelay,
                  std::chrono::milliseconds lockReportAfter = kLockReportAfter,
                  std::string directory = ".");

   // rrdtool entered the directory: new files are made in its
   // kNewFileDirectory, made (or set) 0700, when that is missing or a
   // directory of the daemon's own; what else stands there (a link, a file,
   // another user's directory) is neither followed, used nor changed, but
   // logged at WARNING once, and a directory of a fresh name is made instead.
   // Returns why none can be had (a "create" that then fails names it), or
   // empty text.
   std::string prepareNewFiles();
   // The stop: a directory of a fresh name is removed when it is empty, so
   // that none piles up from one start to the next.
   void releaseNewFiles();

   // Queues the command. What the full queue drops to make room is given up.
   void push(QueuedCommand queued);
   // Gives the command up at once, for why; it is not queued.
   void refuse(const QueuedCommand& queued, const std::string& why);

   // Takes up to room commands to be written: first those due again, then
   // the oldest queued of files neither held nor waiting out a lock. Their
   // lines are appended to *pLines, each with its newline, and each awaits
   // its reply from now on. A "create" begins before the values queued for
   // its file now (createStart).
   void takeLines(std::size_t room, std::string* pLines);
   // rrdtool did what the command asked, and answered it in an OK of an
   // unexpected form (the error): logged with the command, the first at
   // once, then at most once an interval with the count of the rest.
   void tellOddOk(const Command& command, const std::string& error, std::size_t values,
                  Clock::time_point now);

   // Settles the oldest written command (awaitingCount() > 0) with the
   // response read from its reply line; the command of the response is set
   // here, to the line as written, and its fault from its error. A refusal
   // for a locked file puts it back in the queue to wait out the lock, for
   // as long as it lasts; an OK of an unexpected form is logged, and taken
   // as an OK; a "create" answered OK that made no file, or refused (its
   // cause found by making a file where rrdtool would have, when its text
   // names none), gives up what is queued for its file; one that made its
   // file is made again, unanswered, when values queued since it was
   // written are not later than its start; an update that failed for the
   // system gives its values up (a joined one first sent again value by
   // value when its cause is not known); a joined update refused for what
   // was posted is sent again value by value.
   // When a lock wait began that ends before every other, its end: the timer
   // is to be set again, for it.
   std::optional<Clock::time_point> settle(CommandResponse response, Clock::time_point now);

   // The lock waits that have ended at now let their files' commands go.
   // Returns the end of the earliest of the rest, for the timer.
   std::optional<Clock::time_point> endLockWaits(Clock::time_point now);

   // rrdtool exited before answering what was written: each is given up,
   // and the next value of a refused joined update is due in its place.
   // Returns the loss, and the first line lost in *pFirst.
   Loss loseWritten(std::string* pFirst);
   // Everything not written (queued, waiting out a lock or due again) is
   // given up, for why; returns what that was.
   Loss dropUnwritten(const std::string& why);
   // Everything held: queued, or taken and not done.
   Loss held() const;
   // The stop's deadline: everything held is given up (the session lets its
   // child go); returns what that was.
   Loss giveUpHeld();

   // For a look now and then: a file locked longer than lockReportAfter is
   // logged, at most once an interval while it lasts.
   void reportLocks(Clock::time_point now);

   // The values given up since the backlog was made.
   std::uint64_t givenUpValues() const { return givenUp_; }

   // Nothing queued or taken.
   bool idle() const { return queue_.empty() && taken_.empty(); }
   std::size_t queuedWeight() const { return queue_.weight(); }
   // Queued (waiting out a lock among them), or due again.
   std::size_t unwrittenCount() const { return queue_.size() + taken_.size() - awaiting_; }
   std::size_t awaitingCount() const { return awaiting_; }
   // Files waiting out a lock.
   std::size_t lockedCount() const { return queue_.lockedFileCount(); }

private:
   // A command taken from the queue: its file stays held until it is done.
   struct Taken
   {
      Taken(std::uint64_t sequence, QueuedCommand queued)
          : sequence(sequence), queued(std::move(queued))
      {}

      // Its place in the queue's order, kept should it go back there.
      std::uint64_t sequence;
      QueuedCommand queued;
      // The values of a refused joined update still to be sent again after
      // this one, one at a time, the next one last.
      std::vector<Update> resends;
      // The line as it was written last.
      Command written;
   };
   using Position = std::list<Taken>::iterator;

   void write(Position taken, std::string* pLines);
   std::optional<Clock::time_point> waitOutLock(Position taken, Clock::time_point now);
   bool settleCreate(Position taken, CommandResponse* pResponse, Clock::time_point now);
   bool resendJoinedValues(Position taken, const CommandResponse& response);
   void giveUpFailed(Position taken, CommandResponse* pResponse, Clock::time_point now);
   void finish(Position taken, const CommandResponse& response);
   static std::size_t heldValues(const Taken& taken);
   std::string newFileFailure();

   // Counts the loss as given up, and logs message() under the kind.
   template <typename MakeMessage>
   void giveUp(int kind, const Loss& loss, Clock::time_point now, MakeMessage message);
   // Logs message() under the kind: the first at once, then at most once an
   // interval with the count of the rest.
   template <typename MakeMessage>
   void logOnceAnInterval(int kind, const Loss& loss, Clock::time_point now, MakeMessage message);
   void logHeldBack(int kind, const Loss& heldBack) const;

   const ResponseHandler handler_;
   const std::chrono::milliseconds lockReportAfter_;
   const std::string directory_;
   // Where new files are made, a name within directory_; and what stood in
   // the way of kNewFileDirectory when it was last logged.
   std::string newFiles_ = kNewFileDirectory;
   std::string inTheWay_;
   RRDToolQueue queue_;
   // First those not written (due again), then from firstAwaiting_ on those
   // written, in the order they were written: the order of the replies. A
   // command's place tells its state.
   std::list<Taken> taken_;
   Position firstAwaiting_;
   // Those from firstAwaiting_ on.
   std::size_t awaiting_ = 0;
   // What is given up and what fails, each of its own kind: one entry at
   // once, then at most one per interval with the count of the rest, told
   // on its own when no later entry tells it. After what its teller uses.
   core::LogThrottle log_;
   std::uint64_t givenUp_ = 0;
};

// How the log names the owner of what the daemon found: "user nobody (uid
// 65534)", or the uid alone when it has no account.
std::string ownerText(uid_t user);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
