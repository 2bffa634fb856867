#include <monitor/audit/ConsoleLogWriter.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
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
   Stopping
};

struct Waiting
{
   ConsoleAction action;
   ConsoleLogWriter::Answer answer;
   Clock::time_point since;
};

// The actions that wait for one log's lock, oldest first.
struct WaitingLog : std::enable_shared_from_this<WaitingLog>
{
   WaitingLog(boost::asio::io_context& ioContext, std::string logPath)
       : path(std::move(logPath)), retryTimer(ioContext)
   {}

   std::string path;
   std::deque<Waiting> actions;
   boost::asio::steady_timer retryTimer;
};

// An answer runs the peer's reply; whatever it throws must not leave a
// log's waiting actions without their timer.
void deliver(const ConsoleLogWriter::Answer& answer, const Error& error)
{
   try
   {
      answer(error);
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
   }
}

Error refusalError(Refusal refusal, const std::string& path, const core::ErrorLocation& location)
{
   static const char* const descriptions[] = {
       "too many console actions wait for the lock of this log",
       "the lock of this log was held for too long",
       "the service is stopping",
   };
   Error error = core::systemError(EWOULDBLOCK, descriptions[refusal], location);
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
   Impl(boost::asio::io_context& context, const AuditOptions& auditOptions,
        const ConsoleLogLimits& logLimits)
       : ioContext(context), options(auditOptions), limits(logLimits),
         refusalLog(core::kLogThrottleInterval)
   {}

   void write(const ConsoleAction& action, const Answer& answer);
   Error attempt(const ConsoleAction& action, const std::string& path) const;
   void retry(WaitingLog& log);
   void armRetry(WaitingLog& log);
   void fail(WaitingLog& log);
   void refuse(const Answer& answer, Refusal refusal, const std::string& path);
   std::size_t stop();

   boost::asio::io_context& ioContext;
   const AuditOptions options;
   const ConsoleLogLimits limits;
   // By log path (without ".gz"); a log is here only while actions wait.
   std::map<std::string, std::shared_ptr<WaitingLog>> waitingLogs;
   core::LogThrottle refusalLog;
   bool stopped = false;
};

void ConsoleLogWriter::Impl::write(const ConsoleAction& action, const Answer& answer)
{
   std::string path;
   Error error = consoleLogPath(action, options, &path);
   if (error || path.empty())
   {
      deliver(answer, error);
      return;
   }

   // Behind the actions that wait already, so that a log keeps the order in
   // which its actions came.
   auto found = waitingLogs.find(path);
   if (found != waitingLogs.end())
   {
      if (found->second->actions.size() >= limits.maxWaitingPerLog)
         refuse(answer, TooManyWaiting, path);
      else
         found->second->actions.push_back(Waiting{action, answer, Clock::now()});
      return;
   }

   error = attempt(action, path);
   if (!isLogBusyError(error))
   {
      deliver(answer, error);
      return;
   }
   if (stopped || limits.maxWaitingPerLog == 0)
   {
      refuse(answer, stopped ? Stopping : TooManyWaiting, path);
      return;
   }

   auto pLog = std::make_shared<WaitingLog>(ioContext, path);
   pLog->actions.push_back(Waiting{action, answer, Clock::now()});
   waitingLogs.emplace(path, pLog);
   try
   {
      armRetry(*pLog);
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
      fail(*pLog);
   }
}

// What the attempt throws fails that action alone: it is answered (500) and
// never tried again, and the actions behind it go on.
Error ConsoleLogWriter::Impl::attempt(const ConsoleAction& action, const std::string& path) const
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

void ConsoleLogWriter::Impl::retry(WaitingLog& log)
{
   while (!log.actions.empty())
   {
      Error error = attempt(log.actions.front().action, log.path);
      if (isLogBusyError(error))
      {
         const Clock::time_point now = Clock::now();
         // Answered before it leaves the queue: should the refusal throw,
         // the action is still there for fail() to answer.
         while (!log.actions.empty() && now - log.actions.front().since >= limits.maxWait)
         {
            refuse(log.actions.front().answer, WaitedTooLong, log.path);
            log.actions.pop_front();
         }
         if (log.actions.empty())
            break;
         armRetry(log);
         return;
      }
      const Answer answer = std::move(log.actions.front().answer);
      log.actions.pop_front();
      deliver(answer, error);
   }
   // The caller holds the log while it is taken out of the table.
   waitingLogs.erase(log.path);
}

void ConsoleLogWriter::Impl::armRetry(WaitingLog& log)
{
   // Never past the moment the oldest action has waited its longest, so
   // that it is answered then and not up to a retry interval later.
   const Clock::time_point expiry = log.actions.front().since + limits.maxWait;
   log.retryTimer.expires_at(std::min(Clock::now() + limits.retryInterval, expiry));
   // A log taken out of the table (all written, or stopped) is gone by
   // the time a late completion runs, and so is the writer with its table.
   log.retryTimer.async_wait(core::guardedCompletion(
       log.shared_from_this(),
       [this](WaitingLog& waiting, const boost::system::error_code& ec) {
          if (!ec)
             retry(waiting);
       },
       [this](WaitingLog& waiting) { fail(waiting); }));
}

// A retry that could neither finish nor arm its timer would leave its
// actions, and every later one for the log, waiting for nothing: they are
// answered now (500), never written, and the log is forgotten.
void ConsoleLogWriter::Impl::fail(WaitingLog& log)
{
   waitingLogs.erase(log.path);
   std::deque<Waiting> actions;
   actions.swap(log.actions);
   log.retryTimer.cancel();
   try
   {
      const Error error = writeFailure(log.path, ERROR_LOCATION);
      for (const Waiting& waiting : actions)
         deliver(waiting.answer, error);
      LOG_ERROR_MESSAGE(std::to_string(actions.size()) +
                        " console actions that waited for the lock of " + log.path +
                        ".gz were answered 500 and not written");
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
   }
}

void ConsoleLogWriter::Impl::refuse(const Answer& answer, Refusal refusal, const std::string& path)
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
   deliver(answer, error);
}

std::size_t ConsoleLogWriter::Impl::stop()
{
   stopped = true;
   std::map<std::string, std::shared_ptr<WaitingLog>> logs;
   logs.swap(waitingLogs);
   std::size_t count = 0;
   for (const auto& entry : logs)
   {
      WaitingLog& log = *entry.second;
      log.retryTimer.cancel();
      for (const Waiting& waiting : log.actions)
      {
         ++count;
         deliver(waiting.answer, refusalError(Stopping, log.path, ERROR_LOCATION));
      }
   }
   if (count > 0)
      LOG_WARNING_MESSAGE(std::to_string(count) +
                          " console actions that waited for the lock of their console audit log "
                          "were refused (503) and not written: the service is stopping");
   return count;
}

ConsoleLogWriter::ConsoleLogWriter(boost::asio::io_context& ioContext, const AuditOptions& options,
                                   const ConsoleLogLimits& limits)
    : pImpl_(new Impl(ioContext, options, limits))
{}

ConsoleLogWriter::~ConsoleLogWriter()
{
   try
   {
      (void)pImpl_->stop();
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
   }
}

void ConsoleLogWriter::write(const ConsoleAction& action, Answer answer)
{
   pImpl_->write(action, answer);
}

std::size_t ConsoleLogWriter::stop()
{
   return pImpl_->stop();
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
