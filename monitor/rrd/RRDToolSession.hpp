// The one long-running rrdtool child in pipe mode that keeps the RRD files:
// commands are queued as metrics arrive, written, and their reply lines
// matched first in, first out, only during a poll. The session owns its
// supervisor and so the child; the RRD backend owns the session. The
// service thread alone calls it, and every callback runs inside poll.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_SESSION_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_SESSION_HPP

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/ProcessSupervisor.hpp>

#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

class RRDToolSession : boost::noncopyable
{
public:
   using Clock = std::function<std::chrono::steady_clock::time_point()>;

   // Commands queued and not yet written; beyond it the oldest are dropped.
   static constexpr std::size_t kMaxPendingCommands = 100000;
   // Commands written and not yet answered. Bounds what sits in the pipes
   // and in the child's input buffer, so that writing never blocks and a
   // full queue still drops the oldest commands.
   static constexpr std::size_t kMaxAwaitingCommands = 1000;
   // Pause before starting a new child after one has exited, doubled at
   // each exit up to the maximum; back to the first after a child that ran
   // at least the maximum pause.
   static constexpr std::chrono::seconds kFirstRestartDelay{1};
   static constexpr std::chrono::seconds kMaxRestartDelay{60};
   // Least time between two attempts to enter a directory that failed.
   static constexpr std::chrono::seconds kDirectoryRetryInterval{60};
   // Longest reply line kept; the rest of a longer line is skipped.
   static constexpr std::size_t kMaxReplyLineLength = 65536;

   // The child runs rrdtoolPath ("-" for pipe mode) through the shell, in
   // the monitor's working directory, and is sent into directory before any
   // other command. An empty clock reads the steady clock.
   RRDToolSession(const std::string& rrdtoolPath, const core::FilePath& directory,
                  const Clock& clock = Clock());

   // Starts the child; nothing is written before the first poll. A failure
   // is returned and no restart follows.
   [[nodiscard]] core::Error start();

   // Every callback is called exactly once: with the reply, or unanswered
   // (dropped or lost). While the directory cannot be entered the command
   // is dropped at once.
   void submitCommand(const Command& command, const ResponseCallback& callback);

   // Starts a new child when one is due, writes what may be written, reads
   // replies and diagnostics, and notices the child's exit.
   void poll();

   // True from a failed "cd" until a later one succeeds.
   bool directoryFailed() const { return directoryState_ == DirectoryState::Failed; }
   bool childRunning() const { return childRunning_; }
   std::size_t pendingCommandCount() const { return pendingCommands_.size(); }
   std::size_t awaitingCommandCount() const { return awaitingCommands_.size(); }

private:
   struct QueuedCommand
   {
      Command command;
      ResponseCallback callback;
   };

   enum class DirectoryState
   {
      // A "cd" is due or awaits its reply: commands are queued, not written.
      Entering,
      Entered,
      // Commands are dropped; the "cd" is tried again now and then.
      Failed
   };

   core::Error startChild();
   void restartIfDue();
   void retryDirectoryIfDue();

   bool onContinue(core::system::ProcessOperations& operations);
   void onStdout(const std::string& output);
   void onStderr(const std::string& output);
   void onExit(int status);

   void writeCommand(core::system::ProcessOperations& operations, QueuedCommand queued);
   void handleLine(const std::string& line);
   void onDirectoryResponse(const CommandResponse& response);
   void reportDroppedCommands();

   std::string rrdtoolPath_;
   core::FilePath directory_;
   Clock clock_;

   std::deque<QueuedCommand> pendingCommands_;
   std::deque<QueuedCommand> awaitingCommands_;
   // The start of a reply line whose newline has not arrived yet.
   std::string partialLine_;
   bool skippingLongLine_ = false;

   DirectoryState directoryState_ = DirectoryState::Entering;
   bool cdDue_ = false;
   bool directoryFailureLogged_ = false;
   std::chrono::steady_clock::time_point lastCdAttempt_;

   bool started_ = false;
   bool childRunning_ = false;
   std::chrono::steady_clock::time_point childStartedAt_;
   std::chrono::steady_clock::time_point restartAt_;
   std::chrono::seconds restartDelay_ = kFirstRestartDelay;

   // Dropped from the full queue since the last report.
   std::size_t droppedCommands_ = 0;

   core::system::ProcessSupervisor supervisor_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
