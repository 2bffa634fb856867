// Writes console actions to their users' console audit logs from the
// service's event loop without ever waiting on it. A compressed log whose
// lock another writer holds keeps the actions that arrive for it, in their
// order, and tries again from a timer until the lock is free or stale (then
// taken over); every other log, request and job goes on meanwhile. Each
// action is answered exactly once: when it has been written, or refused.
// The run function owns it; it is used on the loop's thread only.
#ifndef VEXMOOR_MONITOR_AUDIT_CONSOLE_LOG_WRITER_HPP
#define VEXMOOR_MONITOR_AUDIT_CONSOLE_LOG_WRITER_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <monitor/Options.hpp>
#include <monitor/audit/ConsoleAction.hpp>
#include <monitor/audit/GzipAppendLog.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

// Bounds on what waits for a lock: each waiting action holds its peer's
// connection. The server bounds the waiting actions of all logs together
// (Answer's caller, through MayWait).
struct ConsoleLogLimits
{
   // Actions that may wait for one log's lock; one more is refused at once.
   static constexpr std::size_t kMaxWaitingPerLog = 64;
   // The longest an action waits for a lock that its holder keeps fresh: a
   // lock left behind is taken over once stale, well within this. The last
   // try comes at this moment, not a retry interval after it.
   static constexpr std::chrono::seconds kMaxWait{60};

   std::size_t maxWaitingPerLog = kMaxWaitingPerLog;
   std::chrono::steady_clock::duration maxWait = kMaxWait;
   // How often a busy lock is tried again.
   std::chrono::steady_clock::duration retryInterval = std::chrono::seconds(kGzLogLockRetrySeconds);
};

// The reply body of an action refused for a busy log.
extern const char* const kConsoleLogBusyMessage;

class ConsoleLogWriter
{
public:
   // Called once per action with success, or with why it was not written
   // (what it throws is logged and goes no further):
   // the "jsonrpc" error of a user name that names no file, the busy error
   // (isLogBusyError) of an action refused for a lock it could not get, or
   // the failure of the write, which left nothing of the action in the log
   // (also when the attempt threw: the action is then dropped for good).
   using Answer = std::function<void(const core::Error&)>;
   // Asked as an action begins to wait, with the path of its log (what it
   // waits for) and the function that takes it out of the wait again: it is
   // then answered with the busy error and never written, refused as any
   // other (logged), unless requesterLeft: whoever asked for it is gone, and
   // the answer reaches nobody. False refuses it at once with the busy
   // error. An action that need not wait (its log is free and none waits
   // for it) is never asked about.
   using MayWait = std::function<bool(const std::string& logPath,
                                      std::function<void(bool requesterLeft)> giveUp)>;

   // The io_context and the options must outlive the writer, which reads the
   // options at every action.
   ConsoleLogWriter(boost::asio::io_context& ioContext, const AuditOptions& options,
                    const ConsoleLogLimits& limits = ConsoleLogLimits());
   ConsoleLogWriter(boost::asio::io_context&, AuditOptions&&,
                    const ConsoleLogLimits& = {}) = delete;
   // What still waits goes unanswered and unwritten: stop() answers it.
   ~ConsoleLogWriter();
   ConsoleLogWriter(const ConsoleLogWriter&) = delete;
   ConsoleLogWriter& operator=(const ConsoleLogWriter&) = delete;

   // Writes the action at once, unless its log is locked by another writer
   // or earlier actions wait for that lock: then it waits behind them, if
   // mayWait (when given) lets it. Past the limits, or refused by mayWait,
   // or given up, it is refused (logged at most once a minute per cause,
   // with the count held back). The answer may come before this returns.
   void write(const ConsoleAction& action, Answer answer, MayWait mayWait = MayWait());

   // For a stop that cannot wait any longer: every waiting action is
   // answered with the busy error (503, so call it while their connections
   // are open) and never written, their count is logged and returned, and
   // the timers end. An action that finds a lock busy afterwards is refused
   // at once.
   std::size_t stop();

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
