#include <monitor/rrd/RRDToolSession.hpp>

#include <algorithm>
#include <utility>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/SearchPath.hpp>
#include <core/system/ShellUtils.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;
using core::system::ProcessOperations;

namespace {

std::string countText(std::size_t count)
{
   return core::safe_convert::numberToString(count);
}

} // anonymous namespace

RRDToolSession::RRDToolSession(const std::string& rrdtoolPath, const core::FilePath& directory,
                               const Clock& clock)
    : rrdtoolPath_(rrdtoolPath), directory_(directory),
      clock_(clock ? clock : Clock([] { return std::chrono::steady_clock::now(); }))
{}

Error RRDToolSession::start()
{
   Error error = startChild();
   if (error)
      return error;
   started_ = true;
   return Success();
}

Error RRDToolSession::startChild()
{
   // Resolved as the chart export resolves it, so that writing and charts
   // run the same program; the absolute path is quoted for the shell.
   core::FilePath rrdtool;
   Error error = core::system::resolveProgramPath(rrdtoolPath_, &rrdtool);
   if (error)
      return error;
   core::shell_utils::ShellCommand command(rrdtool.absolutePath());
   command << std::string("-");

   core::system::ProcessCallbacks callbacks;
   callbacks.onContinue = [this](ProcessOperations& operations) {
      return onContinue(operations);
   };
   callbacks.onStdout = [this](ProcessOperations&, const std::string& output) {
      onStdout(output);
   };
   callbacks.onStderr = [this](ProcessOperations&, const std::string& output) {
      onStderr(output);
   };
   callbacks.onExit = [this](int status) {
      onExit(status);
   };

   error = supervisor_.runCommand(command.string(), core::system::ProcessOptions(), callbacks);
   if (error)
      return error;

   childRunning_ = true;
   childStartedAt_ = clock_();
   // A new child starts in the monitor's own working directory: nothing but
   // "cd" may reach it until rrdtool has answered that it is in the RRD
   // directory, or a relative "create" would land in the wrong place.
   if (directoryState_ != DirectoryState::Failed)
   {
      directoryState_ = DirectoryState::Entering;
      cdDue_ = true;
   }
   return Success();
}

void RRDToolSession::submitCommand(const Command& command, const ResponseCallback& callback)
{
   if (directoryState_ == DirectoryState::Failed)
   {
      // The failure was logged when the "cd" failed.
      if (callback)
         callback(CommandResponse{command, "The RRD directory cannot be entered", {}, {}, false});
      return;
   }

   if (pendingCommands_.size() >= kMaxPendingCommands)
   {
      QueuedCommand oldest = std::move(pendingCommands_.front());
      pendingCommands_.pop_front();
      ++droppedCommands_;
      if (oldest.callback)
      {
         oldest.callback(
             CommandResponse{oldest.command, "Dropped from the full rrdtool queue", {}, {}, false});
      }
   }
   pendingCommands_.push_back(QueuedCommand{command, callback});
}

void RRDToolSession::poll()
{
   if (started_)
   {
      restartIfDue();
      retryDirectoryIfDue();
      supervisor_.poll();
   }
   reportDroppedCommands();
}

void RRDToolSession::restartIfDue()
{
   if (childRunning_ || clock_() < restartAt_)
      return;

   LOG_WARNING_MESSAGE("Restarting rrdtool");
   Error error = startChild();
   if (error)
   {
      LOG_ERROR(error);
      restartAt_ = clock_() + restartDelay_;
      restartDelay_ = std::min<std::chrono::seconds>(restartDelay_ * 2, kMaxRestartDelay);
   }
}

void RRDToolSession::retryDirectoryIfDue()
{
   // While the directory has failed nothing but a "cd" is ever written, so
   // an awaited command is the last try.
   if (!childRunning_ || directoryState_ != DirectoryState::Failed || cdDue_ ||
       !awaitingCommands_.empty())
      return;
   if (clock_() - lastCdAttempt_ >= kDirectoryRetryInterval)
      cdDue_ = true;
}

bool RRDToolSession::onContinue(ProcessOperations& operations)
{
   if (cdDue_)
   {
      cdDue_ = false;
      lastCdAttempt_ = clock_();
      const std::string path = directory_.absolutePath();
      Command cd;
      if (cdCommand(path, &cd))
      {
         writeCommand(operations, QueuedCommand{cd, [this](CommandResponse response) {
                                                   onDirectoryResponse(response);
                                                }});
      }
      else
      {
         onDirectoryResponse(CommandResponse{
             Command{"cd", {path}}, "The path cannot be written on an rrdtool line", {}, {}, true});
      }
   }

   if (directoryState_ != DirectoryState::Entered)
      return true;

   while (!pendingCommands_.empty() && awaitingCommands_.size() < kMaxAwaitingCommands)
   {
      QueuedCommand queued = std::move(pendingCommands_.front());
      pendingCommands_.pop_front();
      writeCommand(operations, std::move(queued));
   }
   return true;
}

void RRDToolSession::writeCommand(ProcessOperations& operations, QueuedCommand queued)
{
   // The write never blocks: what the pipe does not take now the child
   // keeps and writes at the next polls. A failure (the child has gone)
   // needs no report of its own: the command is lost with its child, and
   // that is logged when the exit is noticed.
   Error error = operations.writeToStdin(commandText(queued.command) + "\n", false);
   (void)error;
   awaitingCommands_.push_back(std::move(queued));
}

void RRDToolSession::onStdout(const std::string& output)
{
   // A reply may arrive in pieces, so the start of a line is kept until its
   // newline comes; matching a piece to a command would shift every later
   // reply onto the wrong command.
   std::size_t begin = 0;
   for (;;)
   {
      const std::size_t newline = output.find('\n', begin);
      const std::size_t end = newline == std::string::npos ? output.size() : newline;
      if (!skippingLongLine_)
      {
         const std::size_t room = kMaxReplyLineLength - partialLine_.size();
         const std::size_t length = std::min(end - begin, room);
         partialLine_.append(output, begin, length);
         skippingLongLine_ = length < end - begin;
      }
      if (newline == std::string::npos)
         return;

      std::string line;
      line.swap(partialLine_);
      skippingLongLine_ = false;
      handleLine(line);
      begin = newline + 1;
   }
}

void RRDToolSession::handleLine(const std::string& line)
{
   if (awaitingCommands_.empty())
   {
      LOG_WARNING_MESSAGE("Unexpected output line from rrdtool: " + line);
      return;
   }

   QueuedCommand queued = std::move(awaitingCommands_.front());
   awaitingCommands_.pop_front();
   if (!queued.callback)
      return;

   CommandResponse response{queued.command, std::string(), {}, {}, true};
   readReplyLine(line, &response);
   queued.callback(response);
}

void RRDToolSession::onStderr(const std::string& output)
{
   LOG_ERROR_MESSAGE(output);
}

void RRDToolSession::onExit(int status)
{
   LOG_WARNING_MESSAGE("rrdtool exited with status: " + core::safe_convert::numberToString(status));

   // The child is gone, so an unfinished last line is all it will say.
   if (!partialLine_.empty())
   {
      std::string line;
      line.swap(partialLine_);
      handleLine(line);
   }
   skippingLongLine_ = false;

   std::deque<QueuedCommand> lost;
   lost.swap(awaitingCommands_);
   if (!lost.empty())
   {
      LOG_ERROR_MESSAGE("rrdtool exited before answering " + countText(lost.size()) +
                        " commands, which are lost; the first: [" +
                        commandText(lost.front().command) + "]");
   }
   for (QueuedCommand& queued : lost)
   {
      if (queued.callback)
      {
         queued.callback(
             CommandResponse{queued.command, "Lost when rrdtool exited", {}, {}, false});
      }
   }

   childRunning_ = false;
   cdDue_ = false;
   if (directoryState_ == DirectoryState::Entered)
      directoryState_ = DirectoryState::Entering;

   const std::chrono::steady_clock::time_point now = clock_();
   if (now - childStartedAt_ >= kMaxRestartDelay)
      restartDelay_ = kFirstRestartDelay;
   restartAt_ = now + restartDelay_;
   restartDelay_ = std::min<std::chrono::seconds>(restartDelay_ * 2, kMaxRestartDelay);
}

void RRDToolSession::onDirectoryResponse(const CommandResponse& response)
{
   // Lost with its child: the next child is sent there again.
   if (!response.answered)
      return;

   const std::string path = directory_.absolutePath();
   if (response.error.empty())
   {
      if (directoryFailureLogged_)
         LOG_WARNING_MESSAGE("rrdtool entered the RRD directory again: " + path);
      directoryFailureLogged_ = false;
      directoryState_ = DirectoryState::Entered;
      return;
   }

   directoryState_ = DirectoryState::Failed;
   std::deque<QueuedCommand> dropped;
   dropped.swap(pendingCommands_);
   if (!directoryFailureLogged_)
   {
      LOG_ERROR_MESSAGE("rrdtool cannot enter the RRD directory " + path + " (" + response.error +
                        "); RRD files are not written until it can, " + countText(dropped.size()) +
                        " queued commands dropped");
      directoryFailureLogged_ = true;
   }
   for (QueuedCommand& queued : dropped)
   {
      if (queued.callback)
      {
         queued.callback(
             CommandResponse{queued.command, "The RRD directory cannot be entered", {}, {}, false});
      }
   }
}

void RRDToolSession::reportDroppedCommands()
{
   if (droppedCommands_ == 0)
      return;
   LOG_ERROR_MESSAGE("The rrdtool queue was full (" + countText(kMaxPendingCommands) +
                     " commands): dropped the " + countText(droppedCommands_) + " oldest");
   droppedCommands_ = 0;
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
