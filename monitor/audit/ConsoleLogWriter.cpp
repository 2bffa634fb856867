#include <monitor/audit/ConsoleLogWriter.hpp>

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Refusals are logged at most once per interval and cause.
constexpr std::chrono::seconds kRefusalLogInterval(60);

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
struct WaitingLog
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

} // anonymous namespace

struct ConsoleLogWriter::Impl
{
   Impl(boost::asio::io_context& context, const AuditOptions& auditOptions,
        const ConsoleLogLimits& logLimits)
       : ioContext(context), options(auditOptions), limits(logLimits),
         refusalLog(kRefusalLogInterval)
   {}

   void write(const ConsoleAction& action, const Answer& answer);
   void retry(const std::shared_ptr<WaitingLog>& pLog);
   void armRetry(const std::shared_ptr<WaitingLog>& pLog);
   void refuse(const Answer& answer, Refusal refusal, const std::string& path);
   void abandon();

   boost::asio::io_context& ioContext;
   const AuditOptions options;
   const ConsoleLogLimits limits;
   // By log path (without ".gz"); a log is here only while actions wait.
   std::map<std::string, std::shared_ptr<WaitingLog>> waitingLogs;
   core::LogThrottle refusalLog;
   bool abandoned = false;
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

   error = logConsoleAction(action, path, options);
   if (!isLogBusyError(error))
   {
      deliver(answer, error);
      return;
   }
   if (abandoned || limits.maxWaitingPerLog == 0)
   {
      refuse(answer, abandoned ? Stopping : TooManyWaiting, path);
      return;
   }

   auto pLog = std::make_shared<WaitingLog>(ioContext, path);
   pLog->actions.push_back(Waiting{action, answer, Clock::now()});
   waitingLogs.emplace(path, pLog);
   armRetry(pLog);
}

void ConsoleLogWriter::Impl::retry(const std::shared_ptr<WaitingLog>& pLog)
{
   while (!pLog->actions.empty())
   {
      Error error = logConsoleAction(pLog->actions.front().action, pLog->path, options);
      if (isLogBusyError(error))
      {
         const Clock::time_point now = Clock::now();
         while (!pLog->actions.empty() && now - pLog->actions.front().since >= limits.maxWait)
         {
            const Answer answer = std::move(pLog->actions.front().answer);
            pLog->actions.pop_front();
            refuse(answer, WaitedTooLong, pLog->path);
         }
         if (pLog->actions.empty())
            break;
         armRetry(pLog);
         return;
      }
      const Answer answer = std::move(pLog->actions.front().answer);
      pLog->actions.pop_front();
      deliver(answer, error);
   }
   waitingLogs.erase(pLog->path);
}

void ConsoleLogWriter::Impl::armRetry(const std::shared_ptr<WaitingLog>& pLog)
{
   pLog->retryTimer.expires_after(limits.retryInterval);
   // A log taken out of the table (all written, or abandoned) is gone by
   // the time a late completion runs, and so is the writer with its table.
   std::weak_ptr<WaitingLog> pWeak = pLog;
   pLog->retryTimer.async_wait([this, pWeak](const boost::system::error_code& ec) {
      if (ec)
         return;
      std::shared_ptr<WaitingLog> pWaiting = pWeak.lock();
      if (!pWaiting)
         return;
      try
      {
         retry(pWaiting);
      }
      catch (...)
      {
         core::log::logCurrentException(ERROR_LOCATION);
      }
   });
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

void ConsoleLogWriter::Impl::abandon()
{
   abandoned = true;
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
}

ConsoleLogWriter::ConsoleLogWriter(boost::asio::io_context& ioContext, const AuditOptions& options,
                                   const ConsoleLogLimits& limits)
    : pImpl_(new Impl(ioContext, options, limits))
{}

ConsoleLogWriter::~ConsoleLogWriter()
{
   try
   {
      pImpl_->abandon();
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

void ConsoleLogWriter::abandon()
{
   pImpl_->abandon();
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
