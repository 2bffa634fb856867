#include <monitor/rrd/RRDToolSession.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/PhaseSteps.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/LoopChildProcess.hpp>
#include <core/system/SearchPath.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;
using Clock = std::chrono::steady_clock;

namespace {

// The session's lifecycle; the child it runs meanwhile is pChild (none
// while it waits out the pause before the next start, on restartTimer).
enum class Phase
{
   // Commands are taken and written; a child that exits is started again
   // after a pause.
   Serving,
   // drain was called: the same, until nothing is held.
   Draining,
   // Drained: rrdtool's input is closed, and its exit completes the drain.
   InputClosed,
   // Drained or stopped: nothing is written, and no child started.
   Stopped
};

// A drain ends with no child running (Stopped) or closes the input of the
// one that runs; the stop's deadline may come in any phase.
constexpr core::PhaseStep<Phase> kPhaseSteps[] = {
    {Phase::Serving, Phase::Draining},     {Phase::Serving, Phase::Stopped},
    {Phase::Draining, Phase::InputClosed}, {Phase::Draining, Phase::Stopped},
    {Phase::InputClosed, Phase::Stopped},
};

// Where rrdtool is. Its reply to a "cd" is the one line after those of the
// commands written before it: nothing else is written while a "cd" awaits
// its reply (Entering, Retrying).
enum class DirectoryState
{
   // Not in the directory, and no "cd" awaits its reply: one is sent once
   // the directory is there (and to each new child). Commands are queued,
   // not written.
   Outside,
   // A "cd" awaits its reply; commands are queued, not written.
   Entering,
   Entered,
   // Commands are dropped; the "cd" is tried again now and then.
   Failed,
   // Failed, and a "cd" that tries again awaits its reply.
   Retrying
};

// A "cd" is sent, or fails before it is (a path that cannot be written on
// a line); its reply enters or fails; the child's exit leaves the
// directory, and a directory removed or replaced is left. Failed is left
// only by a "cd" answered OK.
constexpr core::PhaseStep<DirectoryState> kDirectorySteps[] = {
    {DirectoryState::Outside, DirectoryState::Entering},
    {DirectoryState::Outside, DirectoryState::Failed},
    {DirectoryState::Entering, DirectoryState::Entered},
    {DirectoryState::Entering, DirectoryState::Failed},
    {DirectoryState::Entering, DirectoryState::Outside},
    {DirectoryState::Entered, DirectoryState::Outside},
    {DirectoryState::Failed, DirectoryState::Retrying},
    {DirectoryState::Retrying, DirectoryState::Entered},
    {DirectoryState::Retrying, DirectoryState::Failed},
};

// Which directory a path names now (its device and inode): a directory
// removed and made again under the same path is another one, which rrdtool
// does not follow by itself.
using DirectoryIdentity = std::pair<dev_t, ino_t>;

std::optional<DirectoryIdentity> directoryIdentity(const std::string& path)
{
   struct stat status = {};
   if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
      return std::nullopt;
   return DirectoryIdentity(status.st_dev, status.st_ino);
}

} // anonymous namespace

struct RRDToolSession::Impl : std::enable_shared_from_this<Impl>
{
   Impl(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
        const core::FilePath& directory, ResponseHandler handler, const Settings& settings)
       : ioContext(ioContext), rrdtoolPath(rrdtoolPath), directory(directory.absolutePath()),
         settings(settings),
         backlog(std::move(handler), settings.firstLockRetryDelay, settings.maxLockRetryDelay,
                 settings.lockReportAfter, this->directory),
         restartDelay(settings.firstRestartDelay), restartTimer(ioContext), watchTimer(ioContext),
         lockTimer(ioContext)
   {}

   // Runs step at the time, unless the timer is set again or cancelled
   // first. The edge of each completion that reaches the session but the
   // child's (the timers, a posted write): none runs once the session has
   // stopped, even one already queued then.
   void wait(boost::asio::steady_timer& timer, Clock::time_point at, void (Impl::*step)())
   {
      timer.expires_at(at);
      timer.async_wait(
          core::ticketedCompletion(shared_from_this(), &Impl::waits,
                                   [step](Impl& self, const boost::system::error_code& ec) {
                                      if (!ec)
                                         (self.*step)();
                                   }));
   }

   void moveTo(Phase next);
   void moveTo(DirectoryState next);
   void advanceDrain();
   void drain(std::function<void()> done);
   void stop();

   Error startChild();
   void restart();
   void scheduleRestart();
   void onExit(int status);

   void submit(QueuedCommand queued);
   void postWrite();
   void writeCommands();
   void onStdout(const std::string& output);
   void handleLine(const std::string& line);
   void onLockTimer();

   void scheduleWatch();
   void onWatch();
   void sendCd();
   void checkDirectory();
   void onDirectoryResponse(const CommandResponse& response);

   bool childRunning() const { return static_cast<bool>(pChild); }
   // Commands are written only while serving or draining.
   bool writing() const { return phase == Phase::Serving || phase == Phase::Draining; }
   bool cdAwaited() const
   {
      return directoryState == DirectoryState::Entering ||
             directoryState == DirectoryState::Retrying;
   }
   bool directoryFailed() const
   {
      return directoryState == DirectoryState::Failed || directoryState == DirectoryState::Retrying;
   }
   // Nothing held, and no "cd" awaits its reply.
   bool idle() const { return backlog.idle() && !cdAwaited(); }

   boost::asio::io_context& ioContext;
   const std::string rrdtoolPath;
   const std::string directory;
   const Settings settings;

   RRDToolBacklog backlog;
   Phase phase = Phase::Serving;
   // What drain was given, called once the drain is complete.
   std::function<void()> drainDone;

   DirectoryState directoryState = DirectoryState::Outside;
   // The directory as it was when the last "cd" was sent: the one rrdtool
   // is in once Entered.
   std::optional<DirectoryIdentity> cdIdentity;
   Clock::time_point lastCdAttempt;

   std::shared_ptr<core::system::LoopChildProcess> pChild;
   Clock::time_point childStartedAt;
   std::chrono::milliseconds restartDelay;
   // The start of a reply line whose newline has not arrived yet; at
   // kMaxReplyLineLength the rest of the line is skipped.
   std::string partialLine;
   // A write is posted and has not run yet.
   bool writePosted = false;

   boost::asio::steady_timer restartTimer;
   boost::asio::steady_timer watchTimer;
   // Set for the earliest end of a lock wait.
   boost::asio::steady_timer lockTimer;
   // Renewed at the stop.
   core::CompletionTickets waits;
};

// The transitions of the lifecycle, each with what it does.
void RRDToolSession::Impl::moveTo(Phase next)
{
   if (phase == next)
      return;
   core::checkStep(kPhaseSteps, phase, next, "The rrdtool session");
   phase = next;
   switch (next)
   {
   case Phase::Serving:
      // Where a session begins; it never goes back.
      return;
   case Phase::Draining:
      // The pause before a restart may be longer than the stop may take:
      // the drain starts rrdtool at once, and should that fail, the pauses
      // go on from there.
      if (!childRunning() && !idle())
      {
         restartTimer.cancel();
         restart();
      }
      return;
   case Phase::InputClosed:
      // rrdtool ends once it has read everything.
      (void)pChild->writeToStdin(std::string(), true);
      return;
   case Phase::Stopped:
      waits.renew();
      restartTimer.cancel();
      watchTimer.cancel();
      lockTimer.cancel();
      if (pChild)
         pChild->detach();
      backlog.releaseNewFiles();
      return;
   }
}

void RRDToolSession::Impl::moveTo(DirectoryState next)
{
   if (directoryState == next)
      return;
   core::checkStep(kDirectorySteps, directoryState, next, "The RRD directory's state");
   const DirectoryState before = directoryState;
   directoryState = next;
   if (next != DirectoryState::Entered)
      return;
   if (before == DirectoryState::Retrying)
      LOG_WARNING_MESSAGE("rrdtool entered the RRD directory again: " + directory);
   backlog.prepareNewFiles();
   writeCommands();
}

// Once nothing is held, the drain closes rrdtool's input; once no child
// runs, it is complete.
void RRDToolSession::Impl::advanceDrain()
{
   if ((phase != Phase::Draining && phase != Phase::InputClosed) || !idle())
      return;
   if (childRunning())
   {
      moveTo(Phase::InputClosed);
      return;
   }
   const std::function<void()> done = std::exchange(drainDone, nullptr);
   moveTo(Phase::Stopped);
   done();
}

void RRDToolSession::Impl::drain(std::function<void()> done)
{
   if (phase != Phase::Serving)
      return;
   drainDone = std::move(done);
   moveTo(Phase::Draining);
   advanceDrain();
}

void RRDToolSession::Impl::stop()
{
   if (phase == Phase::Stopped)
      return;
   const RRDToolBacklog::Loss loss = backlog.giveUpHeld();
   if (loss.commands > 0)
   {
      LOG_ERROR_MESSAGE("The stop's deadline came before rrdtool had answered " + loss.text() +
                        ", which may be lost");
   }
   drainDone = nullptr;
   moveTo(Phase::Stopped);
}

Error RRDToolSession::Impl::startChild()
{
   // Resolved as the chart export resolves it, so that writing and charts
   // run the same program. It is run itself, with no shell between: nothing
   // in its path can change what runs.
   core::FilePath rrdtool;
   Error error = core::system::resolveProgramPath(rrdtoolPath, &rrdtool);
   if (error)
      return error;

   // The child may outlive the session for as long as it takes to reap it.
   // It runs these at the edges of its completions, which are the only ones
   // a reply line crosses on its way to the response handler.
   core::system::LoopChildCallbacks callbacks;
   callbacks.onStdout = core::whileAlive(
       shared_from_this(), [](Impl& self, const std::string& output) { self.onStdout(output); });
   callbacks.onStderr = [](const std::string& output) {
      LOG_ERROR_MESSAGE(output);
   };
   callbacks.onError = [](const Error& error) {
      // A child that has gone takes its commands with it, which is reported
      // when its exit is noticed.
      if (error.code().value() != EPIPE)
         LOG_ERROR(error);
   };
   callbacks.onExit =
       core::whileAlive(shared_from_this(), [](Impl& self, int status) { self.onExit(status); });

   // A service manager that signals every process of the service on a stop,
   // and a terminal's Ctrl-C or hang-up, would end rrdtool with commands
   // unanswered while the daemon still drains into it: rrdtool ends when its
   // input closes instead, which also happens when the daemon is gone. Its
   // own process group keeps it from a terminal's signals, and the three
   // start blocked, a mask that exec keeps and rrdtool never changes.
   core::system::ProcessOptions options;
   options.ownProcessGroup = true;
   options.blockedSignals = {core::system::SignalTerminate, core::system::SignalInterrupt,
                             core::system::SignalHangup};
   error = core::system::LoopChildProcess::runProgram(ioContext, rrdtool.absolutePath(), {"-"},
                                                      options, callbacks, &pChild);
   if (error)
      return error;

   childStartedAt = Clock::now();
   // A new child starts in the monitor's own working directory: nothing but
   // "cd" may reach it until rrdtool has answered that it is in the RRD
   // directory, or a relative "create" would land in the wrong place.
   if (!directoryFailed())
      sendCd();
   return Success();
}

void RRDToolSession::Impl::restart()
{
   // A wait that had ended before the drain started a child still comes
   // here.
   if (childRunning())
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
   wait(restartTimer, Clock::now() + restartDelay, &Impl::restart);
   restartDelay = std::min(restartDelay * 2, settings.maxRestartDelay);
}

void RRDToolSession::Impl::onExit(int status)
{
   // The end of its input after a drain is the one expected exit.
   if (phase != Phase::InputClosed || status != 0)
      LOG_WARNING_MESSAGE("rrdtool exited with status: " +
                          core::safe_convert::numberToString(status));

   // The child is gone, so an unfinished last line is all it will say.
   if (!partialLine.empty())
      handleLine(std::exchange(partialLine, std::string()));

   // A "cd" lost with its child goes to the next one.
   pChild.reset();
   moveTo(directoryFailed() ? DirectoryState::Failed : DirectoryState::Outside);

   // Commands waiting out a lock or to be sent again are not lost: the next
   // child writes them. What awaited a reply is.
   std::string first;
   const RRDToolBacklog::Loss lost = backlog.loseWritten(&first);
   if (lost.commands > 0)
   {
      LOG_ERROR_MESSAGE("rrdtool exited before answering " + lost.text() +
                        ", which are lost; the first: [" + first + "]");
   }

   if (phase != Phase::Serving && idle())
   {
      advanceDrain();
      return;
   }
   if (Clock::now() - childStartedAt >= settings.maxRestartDelay)
      restartDelay = settings.firstRestartDelay;
   scheduleRestart();
}

void RRDToolSession::Impl::submit(QueuedCommand queued)
{
   if (!writing())
   {
      backlog.refuse(queued, "An RRD command came after rrdtool was stopped");
      return;
   }
   if (directoryFailed())
   {
      backlog.refuse(queued, "The RRD directory cannot be entered");
      return;
   }
   backlog.push(std::move(queued));
   postWrite();
}

void RRDToolSession::Impl::postWrite()
{
   // Once the handler that submits has returned: the commands of one request
   // (a create and an update per metric) then go out in one write.
   if (writePosted)
      return;
   writePosted = true;
   boost::asio::post(ioContext,
                     core::ticketedCompletion(shared_from_this(), &Impl::waits, [](Impl& self) {
                        self.writePosted = false;
                        self.writeCommands();
                     }));
}

void RRDToolSession::Impl::writeCommands()
{
   if (!writing() || !childRunning() || directoryState != DirectoryState::Entered)
      return;
   std::string lines;
   backlog.takeLines(kMaxAwaitingCommands - std::min(kMaxAwaitingCommands, backlog.awaitingCount()),
                     &lines);
   // A failure needs no report of its own: the commands are lost with their
   // child, and that is logged when its exit is noticed.
   if (!lines.empty())
      (void)pChild->writeToStdin(lines, false);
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
      const std::size_t room = kMaxReplyLineLength - partialLine.size();
      partialLine.append(output, begin, std::min(end - begin, room));
      if (newline == std::string::npos)
         break;
      handleLine(std::exchange(partialLine, std::string()));
      begin = newline + 1;
   }
   // Answered commands made room in the pipe.
   writeCommands();
   advanceDrain();
}

void RRDToolSession::Impl::handleLine(const std::string& line)
{
   if (backlog.awaitingCount() == 0 && !cdAwaited())
   {
      LOG_WARNING_MESSAGE("Unexpected output line from rrdtool: " + line);
      return;
   }
   CommandResponse response;
   readReplyLine(line, &response);
   if (backlog.awaitingCount() == 0)
   {
      onDirectoryResponse(response);
      return;
   }
   // A refusal may come from a directory that is no longer the RRD
   // directory: look before anything more is written there.
   if (!response.error.empty() && directoryState == DirectoryState::Entered)
      checkDirectory();
   const std::optional<Clock::time_point> lockWaitEnd =
       backlog.settle(std::move(response), Clock::now());
   if (lockWaitEnd)
      wait(lockTimer, *lockWaitEnd, &Impl::onLockTimer);
}

void RRDToolSession::Impl::onLockTimer()
{
   const std::optional<Clock::time_point> nextLockWaitEnd = backlog.endLockWaits(Clock::now());
   if (nextLockWaitEnd)
      wait(lockTimer, *nextLockWaitEnd, &Impl::onLockTimer);
   writeCommands();
}

void RRDToolSession::Impl::scheduleWatch()
{
   wait(watchTimer, Clock::now() + settings.directoryCheckInterval, &Impl::onWatch);
}

void RRDToolSession::Impl::onWatch()
{
   scheduleWatch();
   checkDirectory();
   backlog.reportLocks(Clock::now());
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
   moveTo(directoryFailed() ? DirectoryState::Retrying : DirectoryState::Entering);
   // Taken before rrdtool moves: should the directory be replaced in between,
   // the next look finds it changed and sends rrdtool there again.
   cdIdentity = directoryIdentity(directory);
   (void)pChild->writeToStdin(commandText(cd) + "\n", false);
}

void RRDToolSession::Impl::checkDirectory()
{
   if (!writing() || !childRunning() || cdAwaited())
      return;
   switch (directoryState)
   {
   case DirectoryState::Entered:
   {
      const std::optional<DirectoryIdentity> now = directoryIdentity(directory);
      if (now && now == cdIdentity)
         return;
      LOG_WARNING_MESSAGE(
          "The RRD directory " + directory +
          " was removed or replaced: rrdtool is sent into it again once it is there");
      moveTo(DirectoryState::Outside);
      if (now)
         sendCd();
      return;
   }
   case DirectoryState::Outside:
      // Waiting for the directory to be there again.
      if (directoryIdentity(directory))
         sendCd();
      return;
   case DirectoryState::Failed:
      // Nothing awaits a reply here: the state is entered only once nothing
      // does, and nothing but a "cd" is written until the directory is
      // entered again. The next try waits for the interval alone.
      if (Clock::now() - lastCdAttempt >= settings.directoryRetryInterval)
         sendCd();
      return;
   case DirectoryState::Entering:
   case DirectoryState::Retrying:
      return;
   }
}

void RRDToolSession::Impl::onDirectoryResponse(const CommandResponse& response)
{
   // rrdtool is there, whatever the form of its OK: told as an update's is.
   if (isApplied(faultOf(response.error)))
   {
      Command cd;
      if (!response.error.empty() && cdCommand(directory, &cd))
         backlog.tellOddOk(cd, response.error, 0, Clock::now());
      moveTo(DirectoryState::Entered);
      return;
   }

   const bool failedBefore = directoryFailed();
   moveTo(DirectoryState::Failed);
   lockTimer.cancel();
   const RRDToolBacklog::Loss dropped =
       backlog.dropUnwritten("The RRD directory cannot be entered");
   if (!failedBefore)
   {
      LOG_ERROR_MESSAGE("rrdtool cannot enter the RRD directory " + directory + " (" +
                        response.error + "); RRD files are not written until it can, " +
                        dropped.text() + " queued dropped");
   }
   advanceDrain();
}

RRDToolSession::RRDToolSession(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
                               const core::FilePath& directory, ResponseHandler handler,
                               const Settings& settings)
    : pImpl_(
          std::make_shared<Impl>(ioContext, rrdtoolPath, directory, std::move(handler), settings))
{}

RRDToolSession::~RRDToolSession()
{
   // Without the stop's report of what is held: the owner has let it go.
   pImpl_->moveTo(Phase::Stopped);
}

Error RRDToolSession::start()
{
   Error error = pImpl_->startChild();
   if (error)
      return error;
   pImpl_->scheduleWatch();
   return Success();
}

void RRDToolSession::submitCommand(const Command& command, Reaction reaction)
{
   pImpl_->submit(QueuedCommand{command, reaction});
}

void RRDToolSession::submitUpdate(Update update, Reaction reaction)
{
   pImpl_->submit(QueuedCommand{std::move(update), reaction});
}

void RRDToolSession::submitCreate(Create create, Reaction reaction)
{
   pImpl_->submit(QueuedCommand{std::make_shared<Create>(std::move(create)), reaction});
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
   return pImpl_->directoryFailed();
}

bool RRDToolSession::directoryEntered() const
{
   return pImpl_->directoryState == DirectoryState::Entered;
}

bool RRDToolSession::childRunning() const
{
   return pImpl_->childRunning();
}

std::size_t RRDToolSession::pendingCommandCount() const
{
   return pImpl_->backlog.unwrittenCount();
}

std::size_t RRDToolSession::queuedWeight() const
{
   return pImpl_->backlog.queuedWeight();
}

std::size_t RRDToolSession::awaitingCommandCount() const
{
   return pImpl_->backlog.awaitingCount() + (pImpl_->cdAwaited() ? 1 : 0);
}

std::uint64_t RRDToolSession::givenUpValues() const
{
   return pImpl_->backlog.givenUpValues();
}

std::size_t RRDToolSession::lockedCommandCount() const
{
   return pImpl_->backlog.lockedCount();
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
