#include <monitor/rrd/RRDToolSession.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/LoopChildProcess.hpp>
#include <core/system/SearchPath.hpp>
#include <core/system/ShellUtils.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;
using Clock = std::chrono::steady_clock;

namespace {

std::string countText(std::size_t count)
{
   return core::safe_convert::numberToString(count);
}

// Which directory a path names now: a directory removed and made again under
// the same path is another one, which rrdtool does not follow by itself.
struct DirectoryIdentity
{
   dev_t device;
   ino_t inode;

   bool operator==(const DirectoryIdentity& other) const
   {
      return device == other.device && inode == other.inode;
   }
};

std::optional<DirectoryIdentity> directoryIdentity(const std::string& path)
{
   struct stat status = {};
   if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
      return std::nullopt;
   return DirectoryIdentity{status.st_dev, status.st_ino};
}

CommandResponse unanswered(const Command& command, const std::string& why)
{
   return CommandResponse{command, why, {}, {}, false};
}

// A response callback is the submitter's code: what it throws is logged
// here, so that the session's own steps after it (letting the file's next
// command go, matching the next reply) still happen.
void answer(const ResponseCallback& callback, CommandResponse response)
{
   if (!callback)
      return;
   try
   {
      callback(std::move(response));
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
   }
}

// A command on its way through rrdtool: written and awaiting its reply,
// refused for a locked file and waiting for its next try, or one value of a
// refused joined update waiting to be sent again.
struct Attempt
{
   Attempt(QueuedCommand queued, bool fromQueue) : queued(std::move(queued)), fromQueue(fromQueue)
   {}

   QueuedCommand queued;
   // Taken from the queue, which holds its file until it is done.
   bool fromQueue = false;
   unsigned tries = 0;
   // The values of a refused joined update to be sent again after this one,
   // in order, one at a time; the file stays held until the last is done.
   std::deque<Update> resends;
   // The line as it was written last.
   Command written;
};

std::size_t valueCount(const Attempt& attempt)
{
   std::size_t values = attempt.queued.valueCount();
   for (const Update& update : attempt.resends)
      values += update.values.size();
   return values;
}

// What was lost: the values, which are what a peer posted, and the commands
// that carried them.
struct Loss
{
   std::size_t commands = 0;
   std::size_t values = 0;

   void add(std::size_t commandValues)
   {
      ++commands;
      values += commandValues;
   }
   std::string text() const
   {
      return countText(values) + (values == 1 ? " value" : " values") + " (" + countText(commands) +
             (commands == 1 ? " command)" : " commands)");
   }
};

} // anonymous namespace

struct RRDToolSession::Impl : std::enable_shared_from_this<Impl>
{
   enum class DirectoryState
   {
      // A "cd" is due or awaits its reply: commands are queued, not written.
      Entering,
      Entered,
      // Commands are dropped; the "cd" is tried again now and then.
      Failed
   };

   Impl(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
        const core::FilePath& directory, const Settings& settings)
       : ioContext(ioContext), rrdtoolPath(rrdtoolPath), directory(directory.absolutePath()),
         settings(settings), restartDelay(settings.firstRestartDelay), restartTimer(ioContext),
         watchTimer(ioContext), lockTimer(ioContext)
   {}

   // The edge of each completion of the loop that reaches the session (the
   // child's output, diagnostics and exit, the timers, a posted write).
   template <typename Function> auto guarded(Function function)
   {
      return core::guardedCompletion(shared_from_this(), std::move(function));
   }

   Error startChild();
   void restart();
   void scheduleRestart();
   void scheduleWatch();
   void scheduleWrite();

   void submit(QueuedCommand queued);
   void writeCommands();
   void sendCd();
   void checkDirectory();
   void onDirectoryResponse(const CommandResponse& response);
   void reportDrops(bool now);

   void onStdout(const std::string& output);
   void handleLine(const std::string& line);
   void finish(Attempt attempt, const CommandResponse& response);
   void drop(const Attempt& attempt, const std::string& why);
   bool resendJoinedValues(Attempt* pAttempt, const CommandResponse& response);
   void waitForLock(Attempt attempt);
   void scheduleLockTimer();
   void onLockTimer();
   std::deque<Attempt> takeHeldBackCommands();
   void onExit(int status);
   void drain(std::function<void()> done);
   void checkDrained();
   void stop();
   void shutdown();

   bool childRunning() const { return static_cast<bool>(pChild); }
   std::size_t lockedCount() const { return lockWaits.size() + lockRetriesDue.size(); }
   std::size_t heldBackCount() const { return lockedCount() + resendsDue.size(); }
   // Nothing queued, held back or awaiting a reply.
   bool idle() const { return pending.empty() && awaiting.empty() && heldBackCount() == 0; }

   boost::asio::io_context& ioContext;
   const std::string rrdtoolPath;
   const std::string directory;
   const Settings settings;

   RRDToolQueue pending;
   std::deque<Attempt> awaiting;
   // Refused for a locked file: by the time of their next try, and those
   // whose time has come, written before anything from the queue.
   std::multimap<Clock::time_point, Attempt> lockWaits;
   std::deque<Attempt> lockRetriesDue;
   // Values of refused joined updates, written before anything from the
   // queue.
   std::deque<Attempt> resendsDue;
   // The start of a reply line whose newline has not arrived yet.
   std::string partialLine;
   bool skippingLongLine = false;
   bool writeScheduled = false;

   DirectoryState directoryState = DirectoryState::Entering;
   bool cdInFlight = false;
   // The directory as it was when the "cd" in flight was sent, and as it was
   // when the one rrdtool answered last was sent.
   std::optional<DirectoryIdentity> cdIdentity;
   std::optional<DirectoryIdentity> enteredIdentity;
   bool directoryFailureLogged = false;
   Clock::time_point lastCdAttempt;

   std::shared_ptr<core::system::LoopChildProcess> pChild;
   Clock::time_point childStartedAt;
   std::chrono::milliseconds restartDelay;
   boost::asio::steady_timer restartTimer;
   boost::asio::steady_timer watchTimer;
   // Set for the earliest of lockWaits.
   boost::asio::steady_timer lockTimer;

   // Dropped from the full queue since the last report, counted from the
   // first of them.
   Loss dropped;
   Clock::time_point firstDropTime;

   // Set by drain until it is done; the child's input is closed once nothing
   // is left, and nothing more is written to it.
   std::function<void()> drainDone;
   bool inputClosed = false;
   // Drained or stopped: nothing is written any more.
   bool stopped = false;
};

Error RRDToolSession::Impl::startChild()
{
   // Resolved as the chart export resolves it, so that writing and charts
   // run the same program; the absolute path is quoted for the shell.
   core::FilePath rrdtool;
   Error error = core::system::resolveProgramPath(rrdtoolPath, &rrdtool);
   if (error)
      return error;
   core::shell_utils::ShellCommand command(rrdtool.absolutePath());
   command << std::string("-");

   // The child may outlive the session for as long as it takes to reap it.
   core::system::LoopChildCallbacks callbacks;
   callbacks.onStdout =
       guarded([](Impl& self, const std::string& output) { self.onStdout(output); });
   callbacks.onStderr =
       guarded([](Impl&, const std::string& output) { LOG_ERROR_MESSAGE(output); });
   callbacks.onError = guarded([](Impl&, const Error& error) {
      // A child that has gone takes its commands with it, which is reported
      // when its exit is noticed.
      if (error.code().value() != EPIPE)
         LOG_ERROR(error);
   });
   callbacks.onExit = guarded([](Impl& self, int status) { self.onExit(status); });

   // A service manager that signals every process of the service on a stop,
   // and a terminal's Ctrl-C or hang-up, would end rrdtool with commands unanswered
   // while the daemon still drains into it: rrdtool ends when its input
   // closes instead, which also happens when the daemon is gone. Ignored
   // dispositions survive the shell and exec; only async-signal-safe calls
   // are made between the fork and exec.
   core::system::ProcessOptions options;
   options.ownProcessGroup = true;
   options.afterForkHook = [] {
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
   };
   error = core::system::LoopChildProcess::runCommand(ioContext, command.string(), options,
                                                      callbacks, &pChild);
   if (error)
      return error;

   childStartedAt = Clock::now();
   inputClosed = false;
   // A new child starts in the monitor's own working directory: nothing but
   // "cd" may reach it until rrdtool has answered that it is in the RRD
   // directory, or a relative "create" would land in the wrong place.
   if (directoryState != DirectoryState::Failed)
   {
      directoryState = DirectoryState::Entering;
      sendCd();
   }
   return Success();
}

void RRDToolSession::Impl::restart()
{
   // A wait that had ended before the stop cancelled it still comes here.
   if (stopped || childRunning())
      return;
   LOG_WARNING_MESSAGE("Restarting rrdtool");
   Error error = startChild();
   if (error)
   {
      LOG_ERROR(error);
      scheduleRestart();
   }
}

void RRDToolSession::Impl::scheduleRestart()
{
   restartTimer.expires_after(restartDelay);
   restartTimer.async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
      if (!ec)
         self.restart();
   }));
   restartDelay = std::min(restartDelay * 2, settings.maxRestartDelay);
}

void RRDToolSession::Impl::scheduleWatch()
{
   watchTimer.expires_after(settings.directoryCheckInterval);
   watchTimer.async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
      // A wait that had ended before the stop cancelled it still comes here.
      if (ec || self.stopped)
         return;
      self.scheduleWatch();
      self.checkDirectory();
      self.reportDrops(false);
   }));
}

void RRDToolSession::Impl::scheduleWrite()
{
   // Once the handler that submits has returned: the commands of one request
   // (a create and an update per metric) then go out in one write.
   if (writeScheduled)
      return;
   writeScheduled = true;
   boost::asio::post(ioContext, guarded([](Impl& self) {
                        self.writeScheduled = false;
                        self.writeCommands();
                     }));
}

void RRDToolSession::Impl::submit(QueuedCommand queued)
{
   if (stopped || inputClosed)
   {
      LOG_ERROR_MESSAGE("An RRD command came after rrdtool was stopped, and is lost: [" +
                        commandText(queued.line()) + "]");
      return;
   }
   if (directoryState == DirectoryState::Failed)
   {
      // The failure was logged when the "cd" failed.
      answer(queued.callback, unanswered(queued.line(), "The RRD directory cannot be entered"));
      return;
   }

   for (QueuedCommand& gone : pending.push(std::move(queued)))
   {
      if (dropped.commands == 0)
         firstDropTime = Clock::now();
      dropped.add(gone.valueCount());
      answer(gone.callback, unanswered(gone.line(), "Dropped from the full rrdtool queue"));
   }
   scheduleWrite();
}

void RRDToolSession::Impl::writeCommands()
{
   if (stopped || !childRunning() || directoryState != DirectoryState::Entered)
      return;
   std::string lines;
   auto write = [&](Attempt attempt) {
      attempt.written = attempt.queued.line();
      lines += commandText(attempt.written);
      lines += '\n';
      awaiting.push_back(std::move(attempt));
   };
   // The oldest first: each holds back the rest of its file.
   for (std::deque<Attempt>* pDue : {&lockRetriesDue, &resendsDue})
   {
      while (!pDue->empty() && awaiting.size() < kMaxAwaitingCommands)
      {
         write(std::move(pDue->front()));
         pDue->pop_front();
      }
   }
   while (pending.ready() && awaiting.size() < kMaxAwaitingCommands)
      write(Attempt(pending.pop(), true));
   // A failure needs no report of its own: the commands are lost with their
   // child, and that is logged when its exit is noticed.
   if (!lines.empty())
      (void)pChild->writeToStdin(lines, false);
}

void RRDToolSession::Impl::sendCd()
{
   lastCdAttempt = Clock::now();
   Command cd;
   if (!cdCommand(directory, &cd))
   {
      onDirectoryResponse(CommandResponse{Command{"cd", {directory}},
                                          "The path cannot be written on an rrdtool line",
                                          {},
                                          {},
                                          true});
      return;
   }
   cdInFlight = true;
   // Taken before rrdtool moves: should the directory be replaced in between,
   // the next look finds it changed and sends rrdtool there again.
   cdIdentity = directoryIdentity(directory);
   (void)pChild->writeToStdin(commandText(cd) + "\n", false);
   Attempt attempt(QueuedCommand{cd, std::nullopt,
                                 [this](CommandResponse response) {
                                    onDirectoryResponse(response);
                                 }},
                   false);
   attempt.written = cd;
   awaiting.push_back(std::move(attempt));
}

void RRDToolSession::Impl::checkDirectory()
{
   if (!childRunning() || cdInFlight || inputClosed)
      return;
   switch (directoryState)
   {
   case DirectoryState::Entered:
   {
      const std::optional<DirectoryIdentity> now = directoryIdentity(directory);
      if (now && enteredIdentity && *now == *enteredIdentity)
         return;
      LOG_WARNING_MESSAGE(
          "The RRD directory " + directory +
          " was removed or replaced: rrdtool is sent into it again once it is there");
      directoryState = DirectoryState::Entering;
      enteredIdentity.reset();
      if (now)
         sendCd();
      return;
   }
   case DirectoryState::Entering:
      // Waiting for the directory to be there again.
      if (directoryIdentity(directory))
         sendCd();
      return;
   case DirectoryState::Failed:
      // While the directory has failed nothing but a "cd" is ever written, so
      // an awaited command is the last try.
      if (awaiting.empty() && Clock::now() - lastCdAttempt >= settings.directoryRetryInterval)
         sendCd();
      return;
   }
}

void RRDToolSession::Impl::onDirectoryResponse(const CommandResponse& response)
{
   // Lost with its child: the next child is sent there again.
   if (!response.answered)
      return;
   cdInFlight = false;

   if (response.error.empty())
   {
      if (directoryFailureLogged)
         LOG_WARNING_MESSAGE("rrdtool entered the RRD directory again: " + directory);
      directoryFailureLogged = false;
      directoryState = DirectoryState::Entered;
      enteredIdentity = cdIdentity;
      writeCommands();
      return;
   }

   directoryState = DirectoryState::Failed;
   enteredIdentity.reset();
   std::deque<Attempt> gone = takeHeldBackCommands();
   for (QueuedCommand& queued : pending.takeAll())
      gone.push_back(Attempt(std::move(queued), false));
   Loss loss;
   for (const Attempt& attempt : gone)
      loss.add(valueCount(attempt));
   if (!directoryFailureLogged)
   {
      LOG_ERROR_MESSAGE("rrdtool cannot enter the RRD directory " + directory + " (" +
                        response.error + "); RRD files are not written until it can, " +
                        loss.text() + " queued dropped");
      directoryFailureLogged = true;
   }
   for (const Attempt& attempt : gone)
      drop(attempt, "The RRD directory cannot be entered");
   checkDrained();
}

void RRDToolSession::Impl::reportDrops(bool now)
{
   if (dropped.commands == 0)
      return;
   // Once the queue has room again, or now and then while it stays full.
   const bool drained = pending.weight() <= pending.maxValues() / 2;
   if (!now && !drained && Clock::now() - firstDropTime < settings.dropReportInterval)
      return;
   LOG_ERROR_MESSAGE("The rrdtool queue was full (" + countText(pending.maxValues()) +
                     " values): dropped " + dropped.text() + ", the oldest updates first");
   dropped = Loss();
}

void RRDToolSession::Impl::onStdout(const std::string& output)
{
   // A reply may arrive in pieces, so the start of a line is kept until its
   // newline comes; matching a piece to a command would shift every later
   // reply onto the wrong command.
   std::size_t begin = 0;
   for (;;)
   {
      const std::size_t newline = output.find('\n', begin);
      const std::size_t end = newline == std::string::npos ? output.size() : newline;
      if (!skippingLongLine)
      {
         const std::size_t room = kMaxReplyLineLength - partialLine.size();
         const std::size_t length = std::min(end - begin, room);
         partialLine.append(output, begin, length);
         skippingLongLine = length < end - begin;
      }
      if (newline == std::string::npos)
         break;

      std::string line;
      line.swap(partialLine);
      skippingLongLine = false;
      // Each line answers one command: one that fails must not cost the
      // chunk's later lines, or every later reply would answer the wrong
      // command.
      try
      {
         handleLine(line);
      }
      catch (...)
      {
         core::log::logCurrentException(ERROR_LOCATION);
      }
      begin = newline + 1;
   }
   // Answered commands made room in the pipe.
   writeCommands();
   checkDrained();
}

void RRDToolSession::Impl::handleLine(const std::string& line)
{
   if (awaiting.empty())
   {
      LOG_WARNING_MESSAGE("Unexpected output line from rrdtool: " + line);
      return;
   }

   Attempt attempt = std::move(awaiting.front());
   awaiting.pop_front();
   CommandResponse response{attempt.written, std::string(), {}, {}, true};
   readReplyLine(line, &response);
   // A refusal may come from a directory that is no longer the RRD
   // directory: look before anything more is written there.
   if (!response.error.empty() && directoryState == DirectoryState::Entered)
      checkDirectory();

   // Its file stays held meanwhile, so nothing later of the file overtakes
   // it; rrdtool changed nothing, so the whole line may go again.
   if (attempt.fromQueue && response.error == kLockRefusal)
   {
      ++attempt.tries;
      if (attempt.tries < kMaxLockTries && lockedCount() < kMaxLockedCommands)
      {
         waitForLock(std::move(attempt));
         return;
      }
      response.error +=
          "; given up after " + countText(attempt.tries) + (attempt.tries == 1 ? " try" : " tries");
   }
   else if (attempt.fromQueue && resendJoinedValues(&attempt, response))
   {
      return;
   }
   finish(std::move(attempt), response);
}

bool RRDToolSession::Impl::resendJoinedValues(Attempt* pAttempt, const CommandResponse& response)
{
   // rrdtool applied the values before the one it refused and dropped those
   // after it. Sent again alone, each before anything later of its file,
   // those applied are skipped, the refused one is refused (and logged)
   // alone, and the rest land.
   const std::optional<Update>& update = pAttempt->queued.update;
   if (response.error.empty() || !update || update->values.size() < 2)
      return false;
   std::vector<Update> values = splitUpdate(*update);
   pAttempt->queued.update = values.front();
   pAttempt->resends.insert(pAttempt->resends.begin(), values.begin() + 1, values.end());
   pAttempt->tries = 0;
   resendsDue.push_back(std::move(*pAttempt));
   return true;
}

void RRDToolSession::Impl::finish(Attempt attempt, const CommandResponse& response)
{
   answer(attempt.queued.callback, response);
   if (!attempt.resends.empty())
   {
      // The file stays held for the next value.
      attempt.queued.update = std::move(attempt.resends.front());
      attempt.resends.pop_front();
      attempt.tries = 0;
      resendsDue.push_back(std::move(attempt));
      return;
   }
   if (attempt.fromQueue)
      pending.release(attempt.queued.file());
}

void RRDToolSession::Impl::drop(const Attempt& attempt, const std::string& why)
{
   if (attempt.fromQueue)
      pending.release(attempt.queued.file());
   answer(attempt.queued.callback, unanswered(attempt.queued.line(), why));
}

void RRDToolSession::Impl::waitForLock(Attempt attempt)
{
   const std::chrono::milliseconds delay =
       lockRetryDelay(attempt.tries, settings.firstLockRetryDelay, settings.maxLockRetryDelay);
   const auto waiting = lockWaits.emplace(Clock::now() + delay, std::move(attempt));
   if (waiting == lockWaits.begin())
      scheduleLockTimer();
}

void RRDToolSession::Impl::scheduleLockTimer()
{
   // Setting the timer again cancels the wait for a later time.
   lockTimer.expires_at(lockWaits.begin()->first);
   lockTimer.async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
      if (!ec)
         self.onLockTimer();
   }));
}

void RRDToolSession::Impl::onLockTimer()
{
   // A wait that had ended before the stop cancelled it still comes here.
   if (stopped)
      return;
   const Clock::time_point now = Clock::now();
   while (!lockWaits.empty() && lockWaits.begin()->first <= now)
   {
      lockRetriesDue.push_back(std::move(lockWaits.begin()->second));
      lockWaits.erase(lockWaits.begin());
   }
   if (!lockWaits.empty())
      scheduleLockTimer();
   writeCommands();
}

std::deque<Attempt> RRDToolSession::Impl::takeHeldBackCommands()
{
   std::deque<Attempt> taken;
   taken.swap(lockRetriesDue);
   for (auto& waiting : lockWaits)
      taken.push_back(std::move(waiting.second));
   lockWaits.clear();
   for (Attempt& resend : resendsDue)
      taken.push_back(std::move(resend));
   resendsDue.clear();
   lockTimer.cancel();
   return taken;
}

void RRDToolSession::Impl::onExit(int status)
{
   // The end of its input after a drain is the one expected exit.
   if (!inputClosed || status != 0)
      LOG_WARNING_MESSAGE("rrdtool exited with status: " +
                          core::safe_convert::numberToString(status));

   // The child is gone, so an unfinished last line is all it will say.
   if (!partialLine.empty())
   {
      std::string line;
      line.swap(partialLine);
      handleLine(line);
   }
   skippingLongLine = false;

   // Commands waiting out a lock or to be sent again are not lost: the next
   // child writes them.
   std::deque<Attempt> lost;
   lost.swap(awaiting);
   pChild.reset();
   inputClosed = false;
   cdInFlight = false;
   enteredIdentity.reset();
   if (directoryState == DirectoryState::Entered)
      directoryState = DirectoryState::Entering;

   // A "cd" lost with its child goes to the next one; the rest is lost.
   Loss loss;
   std::string first;
   for (const Attempt& attempt : lost)
   {
      if (!attempt.fromQueue)
         continue;
      if (loss.commands == 0)
         first = commandText(attempt.written);
      loss.add(attempt.queued.valueCount());
   }
   if (loss.commands > 0)
   {
      LOG_ERROR_MESSAGE("rrdtool exited before answering " + loss.text() +
                        ", which are lost; the first: [" + first + "]");
   }
   for (Attempt& attempt : lost)
   {
      const CommandResponse response = unanswered(attempt.written, "Lost when rrdtool exited");
      finish(std::move(attempt), response);
   }

   if (drainDone && idle())
   {
      checkDrained();
      return;
   }
   if (Clock::now() - childStartedAt >= settings.maxRestartDelay)
      restartDelay = settings.firstRestartDelay;
   scheduleRestart();
}

void RRDToolSession::Impl::drain(std::function<void()> done)
{
   drainDone = std::move(done);
   // The pause before a restart may be longer than the stop may take: the
   // drain starts rrdtool at once, and should that fail, the pauses go on
   // from there.
   if (!childRunning() && !idle())
   {
      restartTimer.cancel();
      restart();
   }
   checkDrained();
}

void RRDToolSession::Impl::checkDrained()
{
   if (!drainDone || !idle())
      return;
   if (childRunning())
   {
      // rrdtool ends once it has read everything; its exit completes the
      // drain.
      if (!inputClosed)
      {
         inputClosed = true;
         (void)pChild->writeToStdin(std::string(), true);
      }
      return;
   }
   std::function<void()> done;
   done.swap(drainDone);
   shutdown();
   done();
}

void RRDToolSession::Impl::stop()
{
   if (stopped)
      return;
   Loss loss;
   for (const Attempt& attempt : awaiting)
   {
      if (attempt.fromQueue)
         loss.add(valueCount(attempt));
   }
   for (const Attempt& attempt : takeHeldBackCommands())
      loss.add(valueCount(attempt));
   loss.commands += pending.size();
   loss.values += pending.valueCount();
   if (loss.commands > 0)
   {
      LOG_ERROR_MESSAGE("The stop's deadline came before rrdtool had answered " + loss.text() +
                        ", which may be lost");
   }
   drainDone = nullptr;
   shutdown();
}

void RRDToolSession::Impl::shutdown()
{
   if (stopped)
      return;
   stopped = true;
   restartTimer.cancel();
   watchTimer.cancel();
   lockTimer.cancel();
   if (pChild)
      pChild->detach();
   reportDrops(true);
}

RRDToolSession::RRDToolSession(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
                               const core::FilePath& directory, const Settings& settings)
    : pImpl_(std::make_shared<Impl>(ioContext, rrdtoolPath, directory, settings))
{}

RRDToolSession::~RRDToolSession()
{
   pImpl_->shutdown();
}

Error RRDToolSession::start()
{
   Error error = pImpl_->startChild();
   if (error)
      return error;
   pImpl_->scheduleWatch();
   return Success();
}

void RRDToolSession::submitCommand(const Command& command, const ResponseCallback& callback)
{
   pImpl_->submit(QueuedCommand{command, std::nullopt, callback});
}

void RRDToolSession::submitUpdate(const Update& update, const ResponseCallback& callback)
{
   pImpl_->submit(QueuedCommand{Command(), update, callback});
}

void RRDToolSession::drain(std::function<void()> done)
{
   pImpl_->drain(std::move(done));
}

void RRDToolSession::stop()
{
   pImpl_->stop();
}

bool RRDToolSession::directoryFailed() const
{
   return pImpl_->directoryState == Impl::DirectoryState::Failed;
}

bool RRDToolSession::directoryEntered() const
{
   return pImpl_->directoryState == Impl::DirectoryState::Entered;
}

bool RRDToolSession::childRunning() const
{
   return pImpl_->childRunning();
}

std::size_t RRDToolSession::pendingCommandCount() const
{
   return pImpl_->pending.size() + pImpl_->heldBackCount();
}

std::size_t RRDToolSession::queuedWeight() const
{
   return pImpl_->pending.weight();
}

std::size_t RRDToolSession::awaitingCommandCount() const
{
   return pImpl_->awaiting.size();
}

std::size_t RRDToolSession::lockedCommandCount() const
{
   return pImpl_->lockedCount();
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
