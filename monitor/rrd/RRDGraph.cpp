#include <monitor/rrd/RRDGraph.hpp>

#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>

#include <core/FilePath.hpp>
#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/system/Allocator.hpp>
#include <core/system/LoopChildProcess.hpp>
#include <core/system/SearchPath.hpp>
#include <monitor/rrd/RRDRunQueue.hpp>
#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;
using core::system::ProcessOptions;
using core::system::ProcessResult;

namespace {

std::string rrdGraphDataArg(const RRDGraphData& data)
{
   return data.kind + ":" + data.vname + "=" + data.rrdName + ".rrd:" + data.dsName + ":" + data.cf;
}

std::string option(const std::string& key, const std::string& value)
{
   return "--" + key + "=" + value;
}

std::string option(const std::string& key, int value)
{
   return option(key, std::to_string(value));
}

std::string flag(const std::string& key)
{
   return "--" + key;
}

std::string durationText(std::chrono::milliseconds duration)
{
   const auto count = duration.count();
   if (count % 1000 == 0)
      return std::to_string(count / 1000) + " seconds";
   return std::to_string(count) + " milliseconds";
}

} // anonymous namespace

const char* const RRDGraph::kStoppedMessage = "rrdtool was stopped as the service stops";

Error RRDGraph::dump(const RRDDumpOptions& options, int ownerUid, const RRDCompletion& onCompleted,
                     const RRDRunWait& wait)
{
   return runRRD(buildDumpArgs(options), ownerUid, onCompleted, wait);
}

Error RRDGraph::render(const RRDGraphOptions& options, int ownerUid,
                       const RRDCompletion& onCompleted, const RRDRunWait& wait)
{
   return runRRD(buildGraphArgs(options), ownerUid, onCompleted, wait);
}

Error RRDGraph::dump(const RRDDumpOptions& options, ProcessResult* pResult)
{
   return runRRD(buildDumpArgs(options), pResult);
}

Error RRDGraph::render(const RRDGraphOptions& options, ProcessResult* pResult)
{
   return runRRD(buildGraphArgs(options), pResult);
}

namespace {
struct Run;
} // anonymous namespace

// The runner's limits; the runs that hold a slot and have not completed
// (those waiting to try again included), and those that wait for a slot, in
// turn. Shared by the runner and its runs, which may outlive it: the run
// that ends gives its slot to the next.
struct RRDGraphRuns : std::enable_shared_from_this<RRDGraphRuns>
{
   RRDGraphRuns(boost::asio::io_context& ioContext, const RRDGraphLimits& limits)
       : limits(limits), timedOutMessage("rrdtool ran longer than " +
                                         durationText(limits.runTimeout) + " and was stopped"),
         queue(RRDRunQueue::Limits{limits.maxConcurrentRuns, limits.maxWaitingPerUser,
                                   limits.maxWait}),
         expiryTimer(ioContext), idleTimer(ioContext)
   {}

   const RRDGraphLimits limits;
   const std::string timedOutMessage;
   std::list<std::weak_ptr<Run>> runs;
   RRDRunQueue queue;
   // The runs that wait, by ticket. Cleared by the runner's end, as each
   // holds this state.
   std::map<RRDRunQueue::Ticket, std::shared_ptr<Run>> waiting;
   RRDRunQueue::Ticket lastTicket = 0;
   // Ends the wait of the run that has waited its longest; armed for the
   // first such moment while runs wait.
   boost::asio::steady_timer expiryTimer;
   RRDRunQueue::Clock::time_point expiryArmed = RRDRunQueue::Clock::time_point::max();
   // Armed by each run that completes with no other to run.
   boost::asio::steady_timer idleTimer;
   // After stop(), nothing waits.
   bool stopped = false;
};

namespace {

// One asynchronous run: its wait for a slot, its child (again, after a lock
// refusal), the limit on its run time, and its place among the runner's runs
// until it completes. Shared by the child's callbacks and the timers; the
// child lets go of its callbacks once it has exited.
struct Run
{
   Run(boost::asio::io_context& ioContext, std::shared_ptr<RRDGraphRuns> pActive)
       : ioContext(ioContext), pActive(std::move(pActive)), deadline(ioContext), retry(ioContext)
   {}
   boost::asio::io_context& ioContext;
   std::shared_ptr<RRDGraphRuns> pActive;
   std::list<std::weak_ptr<Run>>::iterator place;
   int ownerUid = -1;
   RRDRunQueue::Ticket ticket = 0;
   RRDRunWait wait;
   std::string executable;
   std::vector<std::string> args;
   ProcessOptions options;
   RRDCompletion onCompleted;

   ProcessResult result;
   // The run's time limit; once the run is being ended, the grace its child
   // has between SIGTERM and SIGKILL.
   boost::asio::steady_timer deadline;
   boost::asio::steady_timer retry;
   // Set when the run is being ended: nothing starts again, and a child that
   // does not finish cleanly completes with this as its error text.
   std::string endedMessage;
   unsigned tries = 0;
   // Set when its child printed more than its bound: the run fails, whatever
   // the child's exit status.
   bool outputCut = false;
   std::weak_ptr<core::system::LoopChildProcess> pChild;
};

// The error text of a run that its requester ended.
const char* const kEndedForRequester = "rrdtool was stopped: whoever asked for it is gone";

Error busyError(const std::string& description, const core::ErrorLocation& location)
{
   return core::systemError(EBUSY, description, location);
}

Error startRun(const std::shared_ptr<Run>& pRun);

// A run that leaves the queue without running completes with why.
void completeUnrun(const std::shared_ptr<Run>& pRun, const Error& notRun)
{
   pRun->onCompleted(notRun, ProcessResult());
}

// The waiting run of the ticket leaves the waiting ones; null when none
// waits under it.
std::shared_ptr<Run> takeWaiting(RRDGraphRuns& state, RRDRunQueue::Ticket ticket)
{
   const auto found = state.waiting.find(ticket);
   if (found == state.waiting.end())
      return nullptr;
   std::shared_ptr<Run> pRun = std::move(found->second);
   state.waiting.erase(found);
   return pRun;
}

// The slot of a run of user is free: the runs whose turn it is start in it,
// one after the other while a child cannot be started.
void giveSlotOn(RRDGraphRuns& state, int user)
{
   for (std::optional<RRDRunQueue::Ticket> next = state.queue.slotFreed(user); next;)
   {
      // The queue and the waiting runs change together.
      const std::shared_ptr<Run> pRun = takeWaiting(state, *next);
      if (!pRun)
         return;
      if (pRun->wait.starts)
         pRun->wait.starts();
      const Error error = startRun(pRun);
      if (!error)
         return;
      next = state.queue.slotFreed(pRun->ownerUid);
      completeUnrun(pRun, error);
   }
}

void armExpiry(const std::shared_ptr<RRDGraphRuns>& pState);

// The runs that have waited their longest complete with the busy error.
void expireWaiting(RRDGraphRuns& state)
{
   state.expiryArmed = RRDRunQueue::Clock::time_point::max();
   for (RRDRunQueue::Ticket ticket : state.queue.expire(RRDRunQueue::Clock::now()))
   {
      if (const std::shared_ptr<Run> pRun = takeWaiting(state, ticket))
         completeUnrun(pRun, core::systemError(ETIMEDOUT, "Waited too long for a free rrdtool slot",
                                               ERROR_LOCATION));
   }
}

void armExpiry(const std::shared_ptr<RRDGraphRuns>& pState)
{
   const RRDRunQueue::Clock::time_point first = pState->queue.nextExpiry();
   if (first >= pState->expiryArmed)
      return;
   pState->expiryArmed = first;
   pState->expiryTimer.expires_at(first);
   pState->expiryTimer.async_wait(core::guardedCompletion(
       pState, [](RRDGraphRuns& state, const boost::system::error_code& ec) {
          if (ec)
             return;
          expireWaiting(state);
          armExpiry(state.shared_from_this());
       }));
}

// While exports come, the allocator keeps the blocks that their outputs,
// series and replies freed for the next ones, which then take no fresh
// pages; once none has run for a second, it gives back to the system what
// it keeps, which after a flood of the largest exports is tens of MiB left
// between blocks still in use.
void giveBackWhenIdle(const std::shared_ptr<RRDGraphRuns>& pState)
{
   if (!pState->runs.empty() || !pState->waiting.empty())
      return;
   pState->idleTimer.expires_after(std::chrono::seconds(1));
   pState->idleTimer.async_wait(core::guardedCompletion(
       pState, [](RRDGraphRuns& state, const boost::system::error_code& ec) {
          if (ec || !state.runs.empty() || !state.waiting.empty())
             return;
          core::system::giveBackFreeHeap();
       }));
}

void completeRun(const std::shared_ptr<Run>& pRun)
{
   pRun->pActive->runs.erase(pRun->place);
   pRun->deadline.cancel();
   pRun->retry.cancel();
   if (pRun->outputCut)
      pRun->result.exitStatus = -1;
   // A child that finished just as it was stopped has all its output.
   if (!pRun->endedMessage.empty() && pRun->result.exitStatus != 0)
      pRun->result.stdErr = pRun->endedMessage;
   giveSlotOn(*pRun->pActive, pRun->ownerUid);
   pRun->onCompleted(Success(), pRun->result);
   giveBackWhenIdle(pRun->pActive);
}

// The child's whole process group goes: rrdtool, or a wrapper in its place
// and whatever the wrapper started.
void killChild(const Run& run)
{
   std::shared_ptr<core::system::LoopChildProcess> pChild = run.pChild.lock();
   if (!pChild || pChild->exited())
      return;
   // ESRCH: reaped already, its last output still being read.
   Error error = pChild->kill();
   if (error && error.code().value() != ESRCH)
      LOG_ERROR(error);
}

// Ends the run: a run waiting to try again completes at once; a running
// child is asked to stop (SIGTERM to its group) and killed after the grace,
// or killed at once when there is no time for grace. Its completion comes
// when the child has been reaped.
void endRun(const std::shared_ptr<Run>& pRun, const std::string& message, bool graceful)
{
   if (!pRun->endedMessage.empty())
   {
      if (!graceful)
         killChild(*pRun);
      return;
   }
   pRun->endedMessage = message;
   // Its handler completes a run that waits to try again.
   pRun->retry.cancel();

   std::shared_ptr<core::system::LoopChildProcess> pChild = pRun->pChild.lock();
   if (!pChild || pChild->exited())
      return;
   if (!graceful)
   {
      killChild(*pRun);
      return;
   }
   Error error = pChild->terminate();
   if (error)
      LOG_ERROR(error);
   pRun->deadline.expires_after(pRun->pActive->limits.stopGrace);
   pRun->deadline.async_wait(
       core::guardedCompletion([pRun](const boost::system::error_code& waitError) {
          if (!waitError)
             killChild(*pRun);
       }));
}

// Adds a piece of the child's output, within its bound; past it the run
// fails at once: its child is killed with its group, and what it printed is
// given back.
void takeOutput(const std::shared_ptr<Run>& pRun, const std::string& piece, std::string* pOutput,
                std::size_t bound, const char* outputName)
{
   if (pRun->outputCut)
      return;
   if (piece.size() <= bound - pOutput->size())
   {
      *pOutput += piece;
      return;
   }
   pRun->outputCut = true;
   std::string().swap(pRun->result.stdOut);
   std::string().swap(pRun->result.stdErr);
   const std::string message = "rrdtool printed more than " + std::to_string(bound) +
                               " bytes on its " + outputName + " and was stopped";
   logChildOutputFailure(message + ": " +
                         core::peer_text::forLogLine(boost::algorithm::join(pRun->args, " ")));
   endRun(pRun, message, false);
}

// A chart read that meets the lock of an update the RRD backend is writing
// just then is started again a little later, at most kMaxLockTries times in
// all and within the run's time limit.
bool shouldRetryForLock(const Run& run)
{
   return run.result.exitStatus != 0 && run.endedMessage.empty() &&
          run.tries < RRDGraphLimits::kMaxLockTries &&
          run.result.stdErr.find(kLockRefusal) != std::string::npos &&
          run.deadline.expiry() > boost::asio::steady_timer::clock_type::now();
}

Error startChild(const std::shared_ptr<Run>& pRun)
{
   ++pRun->tries;
   pRun->result = ProcessResult();

   // The child guards what its callbacks throw, the run's completion (the
   // requester's code) included.
   core::system::LoopChildCallbacks callbacks;
   callbacks.onStdout = [pRun](const std::string& output) {
      takeOutput(pRun, output, &pRun->result.stdOut, RRDGraphLimits::kMaxOutputBytes,
                 "standard output");
   };
   callbacks.onStderr = [pRun](const std::string& output) {
      takeOutput(pRun, output, &pRun->result.stdErr, RRDGraphLimits::kMaxErrorBytes,
                 "standard error");
   };
   callbacks.onExit = [pRun](int status) {
      pRun->result.exitStatus = status;
      if (!shouldRetryForLock(*pRun))
      {
         completeRun(pRun);
         return;
      }
      // No ceiling: kMaxLockTries bounds the doubling.
      pRun->retry.expires_after(lockRetryDelay(pRun->tries, RRDGraphLimits::kFirstLockRetryDelay,
                                               std::chrono::milliseconds::max()));
      pRun->retry.async_wait(core::guardedCompletion([pRun](const boost::system::error_code&) {
         // What cannot start again completes with the refusal it had.
         const ProcessResult refused = pRun->result;
         if (pRun->endedMessage.empty())
         {
            Error error = startChild(pRun);
            if (!error)
               return;
            LOG_ERROR(error);
         }
         pRun->result = refused;
         completeRun(pRun);
      }));
   };

   std::shared_ptr<core::system::LoopChildProcess> pChild;
   Error error = core::system::LoopChildProcess::runProgram(
       pRun->ioContext, pRun->executable, pRun->args, pRun->options, callbacks, &pChild);
   if (error)
      return error;
   pRun->pChild = pChild;
   return Success();
}

// What ends the run for its requester, in whatever state it is: waiting, it
// leaves the queue and completes with the busy error; started, it is ended as
// at its time limit. Nothing once the run has completed: only its child's
// callbacks and its timers hold it then.
std::function<void()> ending(const std::shared_ptr<Run>& pRun)
{
   return core::guardedCompletion([pWeak = std::weak_ptr<Run>(pRun)] {
      const std::shared_ptr<Run> pRun = pWeak.lock();
      if (!pRun)
         return;
      RRDGraphRuns& state = *pRun->pActive;
      if (!state.queue.remove(pRun->ticket))
      {
         endRun(pRun, kEndedForRequester, true);
         return;
      }
      takeWaiting(state, pRun->ticket);
      completeUnrun(pRun, busyError("Ended while waiting for a free rrdtool slot", ERROR_LOCATION));
   });
}

// A run whose turn has come: its time limit begins, and its child starts.
Error startRun(const std::shared_ptr<Run>& pRun)
{
   // Bounds the run from its first start, retries included.
   pRun->deadline.expires_after(pRun->pActive->limits.runTimeout);
   Error error = startChild(pRun);
   if (error)
      return error;
   pRun->place = pRun->pActive->runs.insert(pRun->pActive->runs.end(), pRun);

   pRun->deadline.async_wait(core::guardedCompletion([pRun](const boost::system::error_code& ec) {
      if (ec || !pRun->endedMessage.empty())
         return;
      const std::string& message = pRun->pActive->timedOutMessage;
      LOG_WARNING_MESSAGE(message + ": " + boost::algorithm::join(pRun->args, " "));
      endRun(pRun, message, true);
   }));
   return Success();
}

} // anonymous namespace

RRDGraph::RRDGraph(const std::string& rrdtoolPath, const std::string& rrdDir,
                   boost::asio::io_context& ioContext, const RRDGraphLimits& limits)
    : rrdtoolPath_(rrdtoolPath), rrdDir_(rrdDir), ioContext_(ioContext),
      pActive_(std::make_shared<RRDGraphRuns>(ioContext, limits))
{}

RRDGraph::~RRDGraph()
{
   // Each waiting run holds the state that holds it.
   pActive_->waiting.clear();
   pActive_->expiryTimer.cancel();
   pActive_->idleTimer.cancel();
}

Error RRDGraph::runRRD(const std::vector<std::string>& args, int ownerUid,
                       const RRDCompletion& onCompleted, const RRDRunWait& wait)
{
   // Not make_shared: a requester's connection may keep what ends the run
   // (a weak pointer) after the run has completed, and should keep only the
   // count block, not the run's own storage.
   std::shared_ptr<Run> pRun(new Run(ioContext_, pActive_));
   Error error = buildOptionsAndVerifyBinary(&pRun->options, &pRun->executable);
   if (error)
      return error;
   pRun->ownerUid = ownerUid;
   pRun->ticket = ++pActive_->lastTicket;
   pRun->wait = wait;
   pRun->args = args;
   // What the requester's completion throws is logged there and costs
   // nothing else: the slot it frees, the runs after it in a loop, the stop.
   pRun->onCompleted = core::guardedCompletion(onCompleted);

   // Told before its admission: ending a run that is refused, or whose
   // child cannot start, does nothing.
   if (wait.taken)
      wait.taken(ending(pRun));
   switch (pActive_->queue.add(pRun->ticket, ownerUid, RRDRunQueue::Clock::now()))
   {
   case RRDRunQueue::Admission::Start:
      error = startRun(pRun);
      if (error)
         giveSlotOn(*pActive_, ownerUid);
      return error;
   case RRDRunQueue::Admission::Refuse:
      error = busyError("Too many rrdtool runs of one user wait", ERROR_LOCATION);
      error.addProperty("limit", static_cast<int>(pActive_->limits.maxWaitingPerUser));
      error.addProperty("uid", ownerUid);
      return error;
   case RRDRunQueue::Admission::Wait:
      break;
   }

   pActive_->waiting.emplace(pRun->ticket, pRun);
   // Asked once the run waits, so that whoever it takes the turn of (of
   // this runner too) leaves the queue as at any other time.
   if (pActive_->stopped || (wait.waits && !wait.waits()))
   {
      pActive_->queue.remove(pRun->ticket);
      takeWaiting(*pActive_, pRun->ticket);
      return busyError(pActive_->stopped ? kStoppedMessage : "No place to wait for an rrdtool run",
                       ERROR_LOCATION);
   }
   armExpiry(pActive_);
   return Success();
}

void RRDGraph::stop()
{
   pActive_->stopped = true;
   // The waiting runs first, so that no run that ends starts one of them.
   while (!pActive_->waiting.empty())
   {
      const std::shared_ptr<Run> pRun = takeWaiting(*pActive_, pActive_->waiting.begin()->first);
      pActive_->queue.remove(pRun->ticket);
      completeUnrun(pRun, busyError(kStoppedMessage, ERROR_LOCATION));
   }
   // Ending a run may complete it, which takes it off the list.
   const std::list<std::weak_ptr<Run>> runs = pActive_->runs;
   for (const std::weak_ptr<Run>& weakRun : runs)
   {
      if (std::shared_ptr<Run> pRun = weakRun.lock())
         endRun(pRun, kStoppedMessage, false);
   }
}

Error RRDGraph::runRRD(const std::vector<std::string>& args, ProcessResult* pResult)
{
   ProcessOptions options;
   std::string executable;
   Error error = buildOptionsAndVerifyBinary(&options, &executable);
   if (error)
      return error;

   // Started as every export starts, on a loop of its own that this thread
   // runs until the child has been reaped.
   ProcessResult result;
   core::system::LoopChildCallbacks callbacks;
   callbacks.onStdout = [&result](const std::string& output) {
      result.stdOut += output;
   };
   callbacks.onStderr = [&result](const std::string& output) {
      result.stdErr += output;
   };
   callbacks.onExit = [&result](int status) {
      result.exitStatus = status;
   };
   boost::asio::io_context ioContext;
   std::shared_ptr<core::system::LoopChildProcess> pChild;
   error = core::system::LoopChildProcess::runProgram(ioContext, executable, args, options,
                                                      callbacks, &pChild);
   if (error)
      return error;
   (void)pChild->writeToStdin(std::string(), true);
   ioContext.run();
   if (pResult)
      *pResult = std::move(result);
   return Success();
}

std::vector<std::string> RRDGraph::buildDumpArgs(const RRDDumpOptions& options)
{
   std::vector<std::string> args;
   args.push_back("xport");
   if (!options.start.empty())
      args.push_back(option("start", options.start));
   if (!options.end.empty())
      args.push_back(option("end", options.end));
   if (options.maxRows > 0)
      args.push_back(option("maxrows", options.maxRows));
   if (options.step > 0)
      args.push_back(option("step", options.step));
   if (options.json)
      args.push_back(flag("json"));
   for (const RRDGraphData& data : options.data)
      args.push_back(rrdGraphDataArg(data));
   for (const RRDGraphXport& xport : options.xports)
   {
      std::string arg = "XPORT:" + xport.vname;
      if (!xport.legend.empty())
         arg += ":" + xport.legend;
      args.push_back(arg);
   }
   return args;
}

std::vector<std::string> RRDGraph::buildGraphArgs(const RRDGraphOptions& options)
{
   std::vector<std::string> args;
   args.push_back("graph");
   // The image goes to standard output.
   args.push_back("-");
   args.push_back(option("imgformat", "PNG"));
   args.push_back(option("width", options.width));
   args.push_back(option("height", options.height));
   args.push_back(option("start", options.start));
   args.push_back(option("end", options.end));
   if (options.step > 0)
      args.push_back(option("step", options.step));
   if (!options.title.empty())
      args.push_back(option("title", options.title));
   if (!options.lowerLimit.empty())
      args.push_back(option("lower-limit", options.lowerLimit));
   if (!options.upperLimit.empty())
      args.push_back(option("upper-limit", options.upperLimit));
   if (options.slope)
      args.push_back(flag("slope-mode"));
   if (options.rigid)
      args.push_back(flag("rigid"));
   if (!options.verticalLabel.empty())
      args.push_back(option("vertical-label", options.verticalLabel));
   for (const RRDGraphData& data : options.data)
      args.push_back(rrdGraphDataArg(data));
   for (const RRDGraphLine& line : options.lines)
   {
      std::string arg =
          boost::str(boost::format("LINE%1%:%2%%3%:%4%") % std::to_string(line.width) % line.vname %
                     line.color % line.legend);
      if (line.stack)
         arg += ":STACK";
      args.push_back(arg);
   }
   for (const RRDGraphArea& area : options.areas)
   {
      std::string arg =
          boost::str(boost::format("AREA:%1%%2%:%3%") % area.vname % area.color % area.legend);
      if (area.stack)
         arg += ":STACK";
      args.push_back(arg);
   }
   for (const RRDGraphPrint& print : options.prints)
      args.push_back(boost::str(boost::format("PRINT:%1%:%2%") % print.vname % print.format));
   return args;
}

Error RRDGraph::buildOptionsAndVerifyBinary(ProcessOptions* pOptions,
                                            std::string* pExecutable) const
{
   *pOptions = ProcessOptions();
   pOptions->workingDirectory = core::FilePath(rrdDir_);
   // So that ending the child ends whatever it started, as a wrapper script
   // in rrdtool's place does.
   pOptions->ownProcessGroup = true;

   core::FilePath executable;
   Error error = core::system::resolveProgramPath(rrdtoolPath_, &executable);
   if (error)
      return error;
   *pExecutable = executable.absolutePath();
   return Success();
}

bool RRDGraph::refuses(int ownerUid) const
{
   return pActive_->queue.refuses(ownerUid);
}

std::size_t RRDGraph::runningCount() const
{
   return pActive_->runs.size();
}

std::size_t RRDGraph::waitingCount() const
{
   return pActive_->queue.waiting();
}

void logChildOutputFailure(const std::string& message)
{
   // One thread, the loop's, runs every run.
   static core::LogThrottle failureLog(
       core::kLogThrottleInterval,
       [](std::optional<int> kind, const core::LogThrottle::HeldBack& heldBack) {
          if (kind)
             LOG_ERROR_MESSAGE("Chart exports failed for their child's output: " +
                               core::heldBackText(heldBack.entries));
          return kind.has_value();
       });
   std::size_t heldBack = 0;
   if (failureLog.admit(0, core::LogThrottle::Clock::now(), &heldBack))
      LOG_ERROR_MESSAGE(core::withHeldBackCount(message, heldBack));
}

bool isBusyError(const Error& error)
{
   return error.code() == boost::system::errc::device_or_resource_busy ||
          isWaitTimedOutError(error);
}

bool isWaitTimedOutError(const Error& error)
{
   return error.code() == boost::system::errc::timed_out;
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
