#include <monitor/rrd/RRDGraph.hpp>

#include <cerrno>
#include <list>
#include <utility>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>

#include <core/FilePath.hpp>
#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/system/LoopChildProcess.hpp>
#include <core/system/ProcessSupervisor.hpp>
#include <core/system/SearchPath.hpp>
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
   return boost::str(boost::format("%1%:%2%=%3%.rrd:%4%:%5%") % data.kind % data.vname %
                     data.rrdName % data.dsName % data.cf);
}

std::string option(const std::string& key, const std::string& value)
{
   return boost::str(boost::format("--%s=%s") % key % value);
}

std::string option(const std::string& key, int value)
{
   return option(key, std::to_string(value));
}

std::string flag(const std::string& key)
{
   return boost::str(boost::format("--%s") % key);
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

RRDGraph::RRDGraph(const std::string& rrdtoolPath, const std::string& rrdDir,
                   boost::asio::io_context& ioContext, const RRDGraphLimits& limits)
    : rrdtoolPath_(rrdtoolPath), rrdDir_(rrdDir), ioContext_(ioContext), limits_(limits),
      pActive_(std::make_shared<RRDGraphRuns>())
{}

Error RRDGraph::dump(const RRDDumpOptions& options, int ownerUid, const RRDCompletion& onCompleted)
{
   return runRRD(buildDumpArgs(options), ownerUid, onCompleted);
}

Error RRDGraph::render(const RRDGraphOptions& options, int ownerUid,
                       const RRDCompletion& onCompleted)
{
   return runRRD(buildGraphArgs(options), ownerUid, onCompleted);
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

// The runs started and not yet completed, those waiting to try again
// included. Shared by the runner and its runs, which may outlive it.
struct RRDGraphRuns
{
   std::list<std::weak_ptr<Run>> runs;
};

namespace {

// One asynchronous run: its child (again, after a lock refusal), the limit
// on its run time, and its place among the runner's runs until it completes.
// Shared by the child's callbacks and the timers; the child lets go of its
// callbacks once it has exited.
struct Run
{
   Run(boost::asio::io_context& ioContext, std::shared_ptr<RRDGraphRuns> pActive)
       : ioContext(ioContext), pActive(std::move(pActive)), deadline(ioContext), retry(ioContext)
   {}
   boost::asio::io_context& ioContext;
   std::shared_ptr<RRDGraphRuns> pActive;
   std::list<std::weak_ptr<Run>>::iterator place;
   int ownerUid = -1;
   std::string executable;
   std::vector<std::string> args;
   ProcessOptions options;
   RRDCompletion onCompleted;
   std::chrono::milliseconds stopGrace{0};
   std::string timedOutMessage;

   ProcessResult result;
   // The run's time limit; once the run is being ended, the grace its child
   // has between SIGTERM and SIGKILL.
   boost::asio::steady_timer deadline;
   boost::asio::steady_timer retry;
   // Set when the run is being ended: nothing starts again, and a child that
   // does not finish cleanly completes with this as its error text.
   std::string endedMessage;
   unsigned tries = 0;
   std::weak_ptr<core::system::LoopChildProcess> pChild;
};

void completeRun(const std::shared_ptr<Run>& pRun)
{
   pRun->pActive->runs.erase(pRun->place);
   pRun->deadline.cancel();
   pRun->retry.cancel();
   // A child that finished just as it was stopped has all its output.
   if (!pRun->endedMessage.empty() && pRun->result.exitStatus != 0)
      pRun->result.stdErr = pRun->endedMessage;
   pRun->onCompleted(pRun->result);
}

// The child's whole process group goes: rrdtool, or a wrapper in its place
// and whatever the wrapper started.
void killChild(const Run& run)
{
   std::shared_ptr<core::system::LoopChildProcess> pChild = run.pChild.lock();
   if (!pChild || pChild->exited())
      return;
   Error error = pChild->kill();
   if (error)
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
   pRun->deadline.expires_after(pRun->stopGrace);
   pRun->deadline.async_wait(
       core::guardedCompletion([pRun](const boost::system::error_code& waitError) {
          if (!waitError)
             killChild(*pRun);
       }));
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
      pRun->result.stdOut += output;
   };
   callbacks.onStderr = [pRun](const std::string& output) {
      pRun->result.stdErr += output;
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

} // anonymous namespace

Error RRDGraph::runRRD(const std::vector<std::string>& args, int ownerUid,
                       const RRDCompletion& onCompleted)
{
   if (pActive_->runs.size() >= limits_.maxConcurrentRuns)
   {
      Error error = core::systemError(EBUSY, "Too many rrdtool runs at once", ERROR_LOCATION);
      error.addProperty("limit", static_cast<int>(limits_.maxConcurrentRuns));
      return error;
   }
   if (runningCount(ownerUid) >= limits_.maxConcurrentRunsPerUser)
   {
      Error error =
          core::systemError(EBUSY, "Too many rrdtool runs of one user at once", ERROR_LOCATION);
      error.addProperty("limit", static_cast<int>(limits_.maxConcurrentRunsPerUser));
      error.addProperty("uid", ownerUid);
      return error;
   }

   auto pRun = std::make_shared<Run>(ioContext_, pActive_);
   pRun->ownerUid = ownerUid;
   Error error = buildOptionsAndVerifyBinary(&pRun->options, &pRun->executable);
   if (error)
      return error;
   pRun->args = args;
   pRun->onCompleted = onCompleted;
   pRun->stopGrace = limits_.stopGrace;
   pRun->timedOutMessage =
       "rrdtool ran longer than " + durationText(limits_.runTimeout) + " and was stopped";

   // Bounds the run from its first start, retries included.
   pRun->deadline.expires_after(limits_.runTimeout);
   error = startChild(pRun);
   if (error)
      return error;
   pRun->place = pActive_->runs.insert(pActive_->runs.end(), pRun);

   pRun->deadline.async_wait(core::guardedCompletion([pRun](const boost::system::error_code& ec) {
      if (ec || !pRun->endedMessage.empty())
         return;
      LOG_WARNING_MESSAGE(pRun->timedOutMessage + ": " + boost::algorithm::join(pRun->args, " "));
      endRun(pRun, pRun->timedOutMessage, true);
   }));
   return Success();
}

void RRDGraph::stop()
{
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
   return core::system::runProgram(executable, args, std::string(), options, pResult);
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
      std::string arg = boost::str(boost::format("XPORT:%1%") % xport.vname);
      if (!xport.legend.empty())
         arg += boost::str(boost::format(":%s") % xport.legend);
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

std::size_t RRDGraph::runningCount() const
{
   return pActive_->runs.size();
}

std::size_t RRDGraph::runningCount(int ownerUid) const
{
   // At most maxConcurrentRuns to look at.
   std::size_t count = 0;
   for (const std::weak_ptr<Run>& weakRun : pActive_->runs)
   {
      const std::shared_ptr<Run> pRun = weakRun.lock();
      if (pRun && pRun->ownerUid == ownerUid)
         ++count;
   }
   return count;
}

bool isBusyError(const Error& error)
{
   return error.code() == boost::system::errc::device_or_resource_busy;
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
