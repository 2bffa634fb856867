// What "/log_event", "/log_console_action" and "/get_process_info" do with a
// request, as functions of the request and the response (the console action
// of its connection, as its answer may come later): the service binds the
// first two to the run function's event and console-action handlers. They
// run on the service thread, after the shared-secret check.
#ifndef VEXMOOR_MONITOR_HTTP_EVENT_ENDPOINTS_HPP
#define VEXMOOR_MONITOR_HTTP_EVENT_ENDPOINTS_HPP

#include <cstddef>
#include <functional>
#include <memory>

#include <core/Error.hpp>
#include <core/http/Forward.hpp>
#include <monitor/Event.hpp>
#include <monitor/audit/ConsoleAction.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// Stores the event and reports whether that worked; its error is the reply,
// and then nothing of the event may be kept.
using EventHandler = std::function<core::Error(const Event&)>;
// Takes the action as audit::ConsoleLogWriter::write does: it reports, once,
// whether it was written, at once or later from the loop when the action has
// to wait for its log, and asks whether it may wait.
using ConsoleActionAnswer = audit::ConsoleLogWriter::Answer;
using ConsoleActionMayWait = audit::ConsoleLogWriter::MayWait;
using ConsoleActionHandler =
    std::function<void(const audit::ConsoleAction&, ConsoleActionAnswer, ConsoleActionMayWait)>;

// One event object. A body that is not JSON, not an object, or lacks a
// member or has one of the wrong kind is answered 400 and reaches nobody;
// otherwise the handler gets the event once and its error, if any, is the
// reply (500 with the error's message), else 200 with an empty body. A
// malformed body is not logged.
void logEventHandler(const core::http::Request& request, core::http::Response* pResponse,
                     const EventHandler& eventHandler);

// One console-action object, read completely or answered 400 at once like
// an event; otherwise answered through the connection when the handler
// reports: 200 when written, 503 (kConsoleLogBusyMessage) for an action
// refused because its log's lock could not be had (isLogBusyError), 500
// with the error's message when the write failed, 400 for a user name
// that names no file. An action that waits for its log waits as its
// connection lets it (beginWaiting), keyed by its log: answered 503 when
// refused a place among the waiting, or when it gives way to another's; its
// peer hanging up takes it out of the wait (endsWith).
void logConsoleActionHandler(const std::shared_ptr<core::http::AsyncConnection>& pConnection,
                             const ConsoleActionHandler& consoleActionHandler);

// The most elements in one "/get_process_info" array: each id costs reads
// of /proc on the service thread, which serves nothing else meanwhile.
constexpr std::size_t kMaxProcessInfoIds = 10000;

// An array of at most kMaxProcessInfoIds process ids (elements that name no
// process, of another kind or integers outside 1 to the largest pid_t, are
// skipped, but count; a longer array is answered 400) answered
// with an array of {"cpu", "creation_time", "memory_percent", "pid", "rss",
// "username"} objects in the order of the process listing. A process that
// is gone gives nothing; one that cannot be read fully is logged and left out.
void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
