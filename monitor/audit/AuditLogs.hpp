// The audit logs: one console audit log per user (CSV, JSON lines, or either
// as a gzip append log) and one session audit log, each appended one record
// per line and left alone once it reaches its size limit; and the event
// handler that feeds the event file and then the session audit log. The
// writers keep no state: every record opens, writes and closes its files,
// and none of them waits. Only the service thread calls them; the run
// function binds handleEvent and a ConsoleLogWriter, which calls the console
// writer, both to the AuditOptions of the process's one Options.
#ifndef VEXMOOR_MONITOR_AUDIT_AUDIT_LOGS_HPP
#define VEXMOOR_MONITOR_AUDIT_AUDIT_LOGS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <monitor/Event.hpp>
#include <monitor/Options.hpp>
#include <monitor/audit/ConsoleAction.hpp>

namespace vexmoor {
namespace monitor {

class EventDatabase;

namespace audit {

// A limit of N MiB is N times this many bytes.
constexpr std::uint64_t kBytesPerMb = 1048576;

extern const char* const kConsoleCsvHeader; // "session_id, project, ..." and "\n"
extern const char* const kSessionCsvHeader; // "pid, username, ..." and "\n"
extern const char* const kSessionLogName;   // "r-sessions"

// The event file first, then the session audit log, which is written only
// once the event is stored; an event whose audit line cannot be written is
// taken back out of the event file. Either failure comes back, so that the
// peer learns that nothing of its event was kept; both are logged.
core::Error handleEvent(const Event& event, const AuditOptions& options,
                        EventDatabase* pEventDatabase);

// Writes the action to its user's console audit log as the console mode,
// format, compression and limit say: consoleLogPath, then one attempt at
// that path. A log that is or becomes full is no failure (the record is
// dropped, or a WARNING follows the record that filled it); a failure to
// write is logged and returned, and nothing of the record is left in the
// log. A compressed log whose lock another writer holds is the busy error
// (isLogBusyError), unlogged and with nothing written: the ConsoleLogWriter
// tries such a record again later.
core::Error logConsoleAction(const ConsoleAction& action, const AuditOptions& options);

// The path of the log the action goes to (without ".gz"), or an empty one
// when the console mode leaves the action out. A user name that cannot name
// a file in the console directory is refused with a "jsonrpc" error of code
// 9, whatever the mode, and logged (through core::peerRefusalLog, keyed by
// the name); so is a path that cannot be made (a
// relative console directory below a current directory that is gone), with
// the error of the path, which a peer is answered 500.
core::Error consoleLogPath(const ConsoleAction& action, const AuditOptions& options,
                           std::string* pPath);

// The attempt alone, at a path that consoleLogPath gave.
core::Error logConsoleAction(const ConsoleAction& action, const std::string& path,
                             const AuditOptions& options);

// Writes the event to the session audit log when it is enabled; failures as
// for the console log.
core::Error logSessionEvent(const Event& event, const AuditOptions& options);

// Whether the log (0 bytes when missing) has reached the limit; a limit of 0
// never does, and a negative one is logged as bad and counts as reached.
bool isLogFileAtLimit(const core::FilePath& filePath, int limitMb);

// The longest user name (in bytes) that a console log is named after, in
// any format: every file of the log (the longest, "<user>.jsonl.repairs", is
// a side file of the gzip append log) stays within the 255 bytes that Linux
// file systems take for a name (NAME_MAX).
constexpr std::size_t kMaxConsoleUsernameBytes = 255 - (sizeof(".jsonl.repairs") - 1);

// Success for a user name that names a file of its own in the console
// directory: not empty, not longer than kMaxConsoleUsernameBytes, not "." or
// "..", without "/", NUL or a control byte.
core::Error checkConsoleUsername(const std::string& username);

// Line feeds become backslash and "n", double quotes are doubled, and the
// whole is put between double quotes, so that a field can add neither
// columns nor lines.
std::string csvString(const std::string& text);

// The record lines, newline included: CSV or a compact JSON object.
std::string consoleActionLine(const ConsoleAction& action, AuditFormat format);
std::string sessionEventLine(const Event& event, AuditFormat format);

// Appends the text to the file at path, or, when compressed, to the gzip
// append log path + ".gz": all of it or, on failure, none of it. Failures
// are logged and returned, except the busy error of a compressed log.
core::Error appendToLogFile(const std::string& path, const std::string& text, bool compress);

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
