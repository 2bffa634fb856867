// The one long-running rrdtool child in pipe mode that keeps the RRD files:
// the session keeps the child (its start, restarts and exit, its pipes, the
// "cd" into the RRD directory and the watch on it) and its own phases; what
// it holds of the commands, and gives up, is its backlog (RRDToolBacklog).
// The RRD backend owns it; all on the service's event loop and thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_SESSION_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_SESSION_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ts/netfwd.hpp>
#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>

#include <monitor/rrd/RRDToolBacklog.hpp>
#include <monitor/rrd/RRDToolCommands.hpp>
#include <monitor/rrd/RRDToolQueue.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// The waits of a session; tests shorten them.
struct RRDToolSessionSettings
{
   // Pause before starting a new child after one has exited, doubled at
   // each exit or failed start up to the maximum; back to the first after a
   // child that ran at least the maximum pause.
   std::chrono::milliseconds firstRestartDelay{std::chrono::seconds(1)};
   std::chrono::milliseconds maxRestartDelay{std::chrono::seconds(60)};
   // Least time between two attempts to enter a directory that failed.
   std::chrono::milliseconds directoryRetryInterval{std::chrono::seconds(60)};
   // How often the directory is looked at: replaced since it was entered,
   // or back after it was gone; and whether a file has been locked long.
   std::chrono::milliseconds directoryCheckInterval{std::chrono::seconds(1)};
   // Pause before a command refused for a locked file is tried again,
   // doubled at each refusal up to the maximum, while the lock lasts.
   std::chrono::milliseconds firstLockRetryDelay{RRDToolQueue::kFirstLockRetryDelay};
   std::chrono::milliseconds maxLockRetryDelay{RRDToolQueue::kMaxLockRetryDelay};
   // A file locked longer than this is logged as a failure, at most once a
   // minute while it lasts.
   std::chrono::milliseconds lockReportAfter{RRDToolBacklog::kLockReportAfter};
};

class RRDToolSession : boost::noncopyable
{
public:
   // Lines written and not yet answered: tens of milliseconds of rrdtool's
   // work, enough that it never waits for the loop, and few enough that new
   // commands stay in the queue, where an update may join another of its
   // file and a full queue drops the oldest.
   static constexpr std::size_t kMaxAwaitingCommands = 250;
   // Longest reply line kept; the rest of a longer line is skipped.
   static constexpr std::size_t kMaxReplyLineLength = 65536;

   using Settings = RRDToolSessionSettings;

   // The child is rrdtoolPath (resolved on the search path as the chart
   // export resolves it) run with "-" (pipe mode) without a shell, in the
   // monitor's working directory, in a process group of its own with
   // SIGTERM, SIGINT and SIGHUP blocked: it ends with its input, not with a
   // stop's or a terminal's signal. It is sent into directory before any
   // other command; every response goes to handler (not empty) with the
   // reaction its command was submitted with. ioContext must outlive it.
   RRDToolSession(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
                  const core::FilePath& directory, ResponseHandler handler,
                  const Settings& settings = Settings());
   // Lets go of the child: it sees the end of its input, and the loop still
   // reaps it.
   ~RRDToolSession();

   // Starts the child and writes it the "cd" into the directory; commands
   // follow once the loop has read its answer. A failure is returned and no
   // restart follows.
   [[nodiscard]] core::Error start();

   // Every command is answered at most once: with the reply (a file locked
   // is waited for), or given up (dropped, lost, or failed for the system:
   // logged and counted here); not at all when the update joined a queued
   // one. While the directory cannot be entered, and once the session is
   // stopped or drained, the command is given up at once. What the handler
   // throws is logged, and costs nothing else.
   void submitCommand(const Command& command, Reaction reaction);
   // The same for an update held as numbers, which may join a queued one of
   // its file. When rrdtool refuses a joined update, it is not answered for
   // it; it is answered once for each of its values, sent again one by one.
   void submitUpdate(Update update, Reaction reaction);
   // The same for a new file, whose start is chosen when its line is
   // written (createStart), and which is made again, unanswered, should
   // values older than that start come for it before its reply.
   void submitCreate(Create create, Reaction reaction);

   // For a stop: everything queued is written (commands waiting out a lock
   // too, at their time) and answered, then rrdtool's input is closed, and
   // done is called once it has exited (at once when nothing is held and no
   // child runs). A child that is not running when the drain begins is
   // started at once, without waiting out its pause; one that exits
   // meanwhile is started again as usual. Nothing should be submitted
   // afterwards. Called at most once, and not after stop.
   void drain(std::function<void()> done);
   // The stop's deadline came first: logs what is still held (in values),
   // gives it up, and lets the child go; done is not called afterwards.
   void stop();

   // The values given up since the session was made: dropped from the full
   // queue, lost with a child, failed for the system, queued for a file that
   // was not made, refused while the directory cannot be entered or after
   // the session was stopped, left at the stop's deadline.
   std::uint64_t givenUpValues() const;

   // True from a failed "cd" until a later one succeeds.
   bool directoryFailed() const;
   // True once rrdtool has answered a "cd" into the directory as it is now;
   // false while it is (re-)entering it.
   bool directoryEntered() const;
   bool childRunning() const;
   // Not yet written: queued, waiting to be tried again, or to be sent again.
   std::size_t pendingCommandCount() const;
   // What the queue's bound counts of what it holds (RRDToolQueue::weight).
   std::size_t queuedWeight() const;
   // Lines written and not yet answered, a "cd" among them.
   std::size_t awaitingCommandCount() const;
   // Files whose command waits out a lock (refused for it, its pause not
   // yet over).
   std::size_t lockedCommandCount() const;

private:
   struct Impl;
   std::shared_ptr<Impl> pImpl_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
