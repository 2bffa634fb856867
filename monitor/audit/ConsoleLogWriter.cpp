#include <monitor/audit/ConsoleLogWriter.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <monitor/audit/AuditLogs.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;

const char* const kConsoleLogBusyMessage = "Console audit log busy; try again later";

namespace {

using Clock = std::chrono::steady_clock;

enum Refusal
{
   TooManyWaiting,
   WaitedTooLong,
   Stopping,
   NoPlaceToWait,
   GaveWay,
   RequesterLeft
};

struct Waiting
{
   ConsoleAction action;
   ConsoleLogWriter::Answer answer;
   Clock::time_point since;
   // Tells it from the others, for the one who may take it out again.
   std::uint64_t id;
};

// One log's wait for its lock: the actions that found the lock held by
// another writer, or came while earlier ones waited, oldest first, and the
// timer of the next try. It is in the writer's table from its first action
// until none waits any more; a completion of its timer that comes after that
// finds it gone.
struct LogWait : std::enable_shared_from_this<LogWait>
{
   LogWait(boost::asio::io_context& ioContext, std::string logPath)
       : path(std::move(logPath)), retryTimer(ioContext)
   {}

   std::string path;
   std::deque<Waiting> actions;
   boost::asio::steady_timer retryTimer;
};

// Why an action was refused, by Refusal.
const char* const kRefusalTexts[] = {
    "too many console actions wait for the lock of this log",
    "the lock of this log was held for too long",
    "the service is stopping",
    "too many console actions wait for the locks of their logs",
    "the console action gave way to one of a log that fewer wait for",
    "whoever asked for the console action is gone",
};

Error refusalError(Refusal refusal, const std::string& path, const core::ErrorLocation& location)
{
   Error error = core::systemError(EWOULDBLOCK, kRefusalTexts[refusal], location);
   error.addProperty("path", path + ".gz");
   return error;
}

// The answer (500) to an action that the writer failed on in some
// unforeseen way: it is never written later.
Error writeFailure(const std::string& path, const core::ErrorLocation& location)
{
   Error error = core::systemError(EIO, "the console action could not be written", location);
   error.addProperty("path", path);
   return error;
}

} // anonymous namespace

struct ConsoleLogWriter::Impl
{
   // The writer's own: open, an action that finds its log's lock busy waits
   // for it; stopped, it is refused at once.
   enum class Phase
   {
      Open,
      Stopped
   };

   // How a log's wait ends: every action written or refused on its own, or
   // those still in it answered all alike.
   enum class Ending
   {
      Emptied,
      Failed,
      Stopped
   };

   Impl(boost::asio::io_context& context, const AuditOptions& auditOptions,
        const ConsoleLogLimits& logLimits)
       : ioContext(context), options(auditOptions), limits(logLimits),
         refusalLog(core::kLogThrottleInterval,
                    [](std::optional<int> refusal, const core::LogThrottle::HeldBack& heldBack) {
                       if (!refusal)
                          return false;
                       LOG_WARNING_MESSAGE(std::string("Console action refused (503): ") +
                                           kRefusalTexts[*refusal] + ": " +
                                           core::heldBackText(heldBack.entries));
                       return true;
                    })
   {}

   // A step of a log's wait, behind the loop's edge: nothing runs once the
   // wait has ended, and a step that throws ends it (fail), so that no
   // action waits for a try that never comes.
   template <typename Step> auto guarded(const std::shared_ptr<LogWait>& pWait, Step step)
   {
      return core::guardedCompletion(pWait, std::move(step), [this](LogWait& wait) { fail(wait); });
   }

   void write(const ConsoleAction& action, Answer answer, const MayWait& mayWait)
   {
      std::string path;
      Error error = consoleLogPath(action, options, &path);
      if (error || path.empty())
      {
         answer(error);
         return;
      }

      // Behind the actions that wait already, so that a log keeps the order in
      // which its actions came.
      const auto found = waits.find(path);
      if (found != waits.end())
      {
         if (found->second->actions.size() >= limits.maxWaitingPerLog)
            refuse(answer, TooManyWaiting, path);
         else
            join(found->second, action, std::move(answer), mayWait);
         return;
      }

      error = attempt(action, path);
      if (!isLogBusyError(error))
      {
         answer(error);
         return;
      }
      if (phase == Phase::Stopped || limits.maxWaitingPerLog == 0)
      {
         refuse(answer, phase == Phase::Stopped ? Stopping : TooManyWaiting, path);
         return;
      }
      // The first action that finds its log's lock busy: the log's wait
      // begins, unless the action may not wait.
      auto pWait = std::make_shared<LogWait>(ioContext, path);
      waits.emplace(path, pWait);
      join(pWait, action, std::move(answer), mayWait);
      if (!pWait->actions.empty())
         guarded(pWait, [this](LogWait& wait) { armRetry(wait); })();
   }

   // What the attempt throws (the gzip log, the file system) fails that action
   // alone: it is answered (500) and never tried again, and the actions behind
   // it go on.
   Error attempt(const ConsoleAction& action, const std::string& path) const
   {
      try
      {
         return logConsoleAction(action, path, options);
      }
      catch (...)
      {
         core::log::logCurrentException(ERROR_LOCATION);
         return writeFailure(path, ERROR_LOCATION);
      }
   }

   // The action waits at the end of its log's queue, where it is before it is
   // asked about: whoever gives way to it meanwhile (possibly of this log)
   // leaves the queue, and the wait with it, as it would at any other time.
   void join(const std::shared_ptr<LogWait>& pWait, const ConsoleAction& action, Answer answer,
             const MayWait& mayWait)
   {
      // Held here: a wait that ends leaves the table.
      const std::shared_ptr<LogWait> pHeld = pWait;
      const std::uint64_t id = ++lastActionId;
      pHeld->actions.push_back(Waiting{action, std::move(answer), Clock::now(), id});
      if (!mayWait || mayWait(pHeld->path, giveUp(pHeld, id)))
         return;
      std::optional<Waiting> refused = withdraw(*pHeld, id);
      if (refused)
         refuse(refused->answer, NoPlaceToWait, pHeld->path);
   }

   // Taken out of its wait, answered (503) and never written; nothing once the
   // action has left the wait. An action whose requester left is no refusal of
   // the log's: its answer goes nowhere, and it is not logged.
   std::function<void(bool)> giveUp(const std::shared_ptr<LogWait>& pWait, std::uint64_t id)
   {
      return core::guardedCompletion(pWait, [this, id](LogWait& wait, bool requesterLeft) {
         std::optional<Waiting> given = withdraw(wait, id);
         if (!given)
            return;
         if (requesterLeft)
            given->answer(refusalError(RequesterLeft, wait.path, ERROR_LOCATION));
         else
            refuse(given->answer, GaveWay, wait.path);
      });
   }

   // The action leaves its log's queue unanswered; the log's wait ends with
   // its last action.
   std::optional<Waiting> withdraw(LogWait& wait, std::uint64_t id)
   {
      const auto found = std::find_if(wait.actions.begin(), wait.actions.end(),
                                      [id](const Waiting& waiting) { return waiting.id == id; });
      if (found == wait.actions.end())
         return std::nullopt;
      std::optional<Waiting> taken(std::move(*found));
      wait.actions.erase(found);
      if (wait.actions.empty())
         endWait(wait, Ending::Emptied);
      return taken;
   }

   void retry(LogWait& wait)
   {
      while (!wait.actions.empty())
      {
         Error error = attempt(wait.actions.front().action, wait.path);
         if (isLogBusyError(error))
         {
            const Clock::time_point now = Clock::now();
            // Answered before it leaves the queue: should the refusal throw,
            // the action is still there for fail() to answer.
            while (!wait.actions.empty() && now - wait.actions.front().since >= limits.maxWait)
            {
               refuse(wait.actions.front().answer, WaitedTooLong, wait.path);
               wait.actions.pop_front();
            }
            if (wait.actions.empty())
               break;
            armRetry(wait);
            return;
         }
         const Answer answer = std::move(wait.actions.front().answer);
         wait.actions.pop_front();
         answer(error);
      }
      endWait(wait, Ending::Emptied);
   }

   void armRetry(LogWait& wait)
   {
      // Never past the moment the oldest action has waited its longest, so
      // that it is answered then and not up to a retry interval later.
      const Clock::time_point expiry = wait.actions.front().since + limits.maxWait;
      wait.retryTimer.expires_at(std::min(Clock::now() + limits.retryInterval, expiry));
      wait.retryTimer.async_wait(guarded(
          wait.shared_from_this(), [this](LogWait& waiting, const boost::system::error_code& ec) {
             if (!ec)
                retry(waiting);
          }));
   }

   // The one place where a log's wait ends: it leaves the table, its timer
   // stops, and what still waits in it is answered alike and never written.
   // Returns how many actions were.
   std::size_t endWait(LogWait& wait, Ending ending)
   {
      // The table may be all that holds the wait.
      const std::shared_ptr<LogWait> pWait = wait.shared_from_this();
      waits.erase(wait.path);
      wait.retryTimer.cancel();
      std::deque<Waiting> actions;
      actions.swap(wait.actions);
      if (actions.empty())
         return 0;
      const Error error = ending == Ending::Stopped
                              ? refusalError(Stopping, wait.path, ERROR_LOCATION)
                              : writeFailure(wait.path, ERROR_LOCATION);
      for (const Waiting& waiting : actions)
         waiting.answer(error);
      return actions.size();
   }

   // A step of a wait that could neither finish nor arm its timer would leave
   // its actions, and every later one for the log, waiting for nothing: they
   // are answered now (500), never written, and the log's wait ends.
   void fail(LogWait& wait)
   {
      const std::size_t count = endWait(wait, Ending::Failed);
      LOG_ERROR_MESSAGE(std::to_string(count) + " console actions that waited for the lock of " +
                        wait.path + ".gz were answered 500 and not written");
   }

   void refuse(const Answer& answer, Refusal refusal, const std::string& path)
   {
      const Error error = refusalError(refusal, path, ERROR_LOCATION);
      std::size_t heldBack = 0;
      if (refusalLog.admit(refusal, Clock::now(), &heldBack))
      {
         std::string message = "Console action refused (503): " + error.getProperty("description");
         if (refusal == TooManyWaiting)
            message += " (at most " + std::to_string(limits.maxWaitingPerLog) + ")";
         LOG_WARNING_MESSAGE(core::withHeldBackCount(message + ": " + path + ".gz", heldBack));
      }
      answer(error);
   }

   std::size_t stop()
   {
      phase = Phase::Stopped;
      std::size_t count = 0;
      while (!waits.empty())
         count += endWait(*waits.begin()->second, Ending::Stopped);
      if (count > 0)
         LOG_WARNING_MESSAGE(std::to_string(count) +
                             " console actions that waited for the lock of their console audit log "
                             "were refused (503) and not written: the service is stopping");
      return count;
   }

   boost::asio::io_context& ioContext;
   const AuditOptions& options;
   const ConsoleLogLimits limits;
   Phase phase = Phase::Open;
   std::uint64_t lastActionId = 0;
   // The logs whose actions wait, by log path (without ".gz").
   std::map<std::string, std::shared_ptr<LogWait>> waits;
   core::LogThrottle refusalLog;
};

ConsoleLogWriter::ConsoleLogWriter(boost::asio::io_context& ioContext, const AuditOptions& options,
                                   const ConsoleLogLimits& limits)
    : pImpl_(new Impl(ioContext, options, limits))
{}

ConsoleLogWriter::~ConsoleLogWriter() = default;

// An answer runs the peer's reply, behind the loop's edge: what it throws
// costs neither the writer's own steps after it nor the other actions.
void ConsoleLogWriter::write(const ConsoleAction& action, Answer answer, MayWait mayWait)
{
   pImpl_->write(action, core::guardedCompletion(std::move(answer)), mayWait);
}

std::size_t ConsoleLogWriter::stop()
{
   return pImpl_->stop();
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
