#include <monitor/audit/AuditLogs.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/EventDatabase.hpp>
#include <monitor/audit/GzipAppendLog.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;
using core::FilePath;
using core::Success;
namespace json = core::json;

const char* const kConsoleCsvHeader = "session_id, project, pid, username, timestamp, type, data\n";
const char* const kSessionCsvHeader = "pid, username, timestamp, type, data\n";
const char* const kSessionLogName = "r-sessions";

namespace {

const char* const kConsoleModeNone = "none";
const char* const kConsoleModeInput = "input";
const char* const kCsvSeparator = ", ";

std::string logFileExtension(AuditFormat format)
{
   return format == AuditFormat::Csv ? ".csv" : ".jsonl";
}

// The log file of that name in the directory. A path that cannot be made (a
// relative directory below a current directory that is gone) is logged and
// returned: the record then fails, rather than pass for one not to write.
Error logFileIn(const FilePath& dir, const std::string& name, FilePath* pFile)
{
   Error error = dir.childPath(name, pFile);
   if (error)
      LOG_ERROR(error);
   return error;
}

// The decimal digits of the number rounded to the nearest whole number, ties
// to even, never with a point or an exponent.
std::string fixedWithoutDecimals(double value)
{
   double rounded = std::nearbyint(value);
   // A value that rounds to zero from below is written "0", not "-0".
   if (rounded == 0)
      rounded = 0;
   std::ostringstream text;
   text.imbue(std::locale::classic());
   text << std::fixed << std::setprecision(0) << rounded;
   return text.str();
}

std::string csvLine(const std::vector<std::string>& fields)
{
   return boost::algorithm::join(fields, kCsvSeparator) + "\n";
}

// Appends a record's line to the log at path, unless the log (measuredFile,
// the file measured against the limit) is full; *pFilled tells that this
// record filled it. A CSV log that holds nothing yet (missing or without
// data) gets its header first, in the same append: a record that fails
// leaves no header behind, and the next record then brings it.
Error appendRecord(const std::string& path, const FilePath& measuredFile, int limitMb,
                   AuditFormat format, const char* csvHeader, const std::string& line,
                   bool compress, bool* pFilled)
{
   *pFilled = false;
   if (isLogFileAtLimit(measuredFile, limitMb))
      return Success();
   const std::uint64_t emptySize = compress ? kGzLogEmptyBytes : 0;
   const bool header = format == AuditFormat::Csv && measuredFile.size() <= emptySize;
   Error error = appendToLogFile(path, header ? csvHeader + line : line, compress);
   *pFilled = !error && isLogFileAtLimit(measuredFile, limitMb);
   return error;
}

// The error returned for a compressed log: the code that peers are answered
// with, the text that was logged, and what went wrong underneath.
Error compressedLogError(int code, const std::string& message, const std::string& gzPath,
                         const Error& cause, const core::ErrorLocation& location)
{
   Error error = core::systemError(code, cause, location);
   error.addProperty("description", message);
   error.addProperty("path", gzPath);
   return error;
}

} // anonymous namespace

Error handleEvent(const Event& event, const AuditOptions& options, EventDatabase* pEventDatabase)
{
   // The audit log records what the monitor kept: a line for an event that
   // was not stored would vouch for one that is lost. And the peer answered
   // 500 sends the event again: kept without its line, it would be stored
   // twice.
   std::uint64_t offset = 0;
   Error error = pEventDatabase->insert(event, &offset);
   if (error)
      return error;
   error = logSessionEvent(event, options);
   if (error)
      (void)pEventDatabase->takeBack(offset);
   return error;
}

Error logConsoleAction(const ConsoleAction& action, const AuditOptions& options)
{
   std::string path;
   Error error = consoleLogPath(action, options, &path);
   if (error || path.empty())
      return error;
   return logConsoleAction(action, path, options);
}

Error consoleLogPath(const ConsoleAction& action, const AuditOptions& options, std::string* pPath)
{
   pPath->clear();
   // Checked before the mode so that a peer is told the same whatever the
   // configuration.
   Error error = checkConsoleUsername(action.username);
   if (error)
   {
      // Through the bound that all refusals caused by peers share, keyed by
      // the name: a peer may post it with every action.
      core::logPeerRefusal(
          "console user " + action.username,
          [&] {
             return "Console action refused: " + error.getProperty("description") + ": '" +
                    core::peer_text::forLogLine(action.username) + "'";
          },
          ERROR_LOCATION);
      return error;
   }

   if (options.consoleMode == kConsoleModeNone)
      return Success();
   if (options.consoleMode == kConsoleModeInput && action.type != kConsoleActionInput)
      return Success();

   FilePath logFile;
   error = logFileIn(options.consoleDir, action.username + logFileExtension(options.consoleFormat),
                     &logFile);
   if (error)
      return error;
   *pPath = logFile.absolutePath();
   return Success();
}

Error logConsoleAction(const ConsoleAction& action, const std::string& path,
                       const AuditOptions& options)
{
   const FilePath measuredFile(options.consoleCompress ? path + ".gz" : path);
   bool filled = false;
   Error error = appendRecord(path, measuredFile, options.consoleLimitMb, options.consoleFormat,
                              kConsoleCsvHeader, consoleActionLine(action, options.consoleFormat),
                              options.consoleCompress, &filled);
   if (filled)
   {
      LOG_WARNING_MESSAGE(
          (boost::format("R Console log file %1% has reached size limit of %2% mb so no further "
                         "console actions will be logged for user %3% until the log file is "
                         "removed/rotated.") %
           measuredFile.absolutePath() % options.consoleLimitMb % action.username)
              .str());
   }
   return error;
}

Error logSessionEvent(const Event& event, const AuditOptions& options)
{
   if (!options.sessionsEnabled)
      return Success();

   FilePath logFile;
   Error error = logFileIn(options.sessionsDir,
                           kSessionLogName + logFileExtension(options.sessionsFormat), &logFile);
   if (error)
      return error;
   const std::string path = logFile.absolutePath();
   bool filled = false;
   error = appendRecord(path, logFile, options.sessionsLimitMb, options.sessionsFormat,
                        kSessionCsvHeader, sessionEventLine(event, options.sessionsFormat), false,
                        &filled);
   if (filled)
   {
      LOG_WARNING_MESSAGE(
          (boost::format("R sessions log file %1% has reached size limit of %2% mb so no further "
                         "session actions will be logged until the log file is "
                         "removed/rotated.") %
           path % options.sessionsLimitMb)
              .str());
   }
   return error;
}

bool isLogFileAtLimit(const FilePath& filePath, int limitMb)
{
   if (limitMb < 0)
   {
      LOG_ERROR_MESSAGE((boost::format("Bad console log file limit: %1% (%2%)") % limitMb %
                         "bad numeric conversion: overflow")
                            .str());
      return true;
   }
   if (limitMb == 0)
      return false;
   // In 64 bits: 2048 MiB and more do not fit in an int.
   return filePath.size() >= static_cast<std::uint64_t>(limitMb) * kBytesPerMb;
}

Error checkConsoleUsername(const std::string& username)
{
   const bool valid = !username.empty() && username.size() <= kMaxConsoleUsernameBytes &&
                      username != "." && username != ".." &&
                      std::none_of(username.begin(), username.end(), [](char c) {
                         return c == '/' || core::peer_text::isControlByte(c);
                      });
   if (valid)
      return Success();

   Error error(json::errc::ParameterTypeMismatch, ERROR_LOCATION);
   error.addProperty("description", "'username' does not name a console audit log file");
   return error;
}

std::string csvString(const std::string& text)
{
   std::string quoted = boost::algorithm::replace_all_copy(text, "\n", "\\n");
   boost::algorithm::replace_all(quoted, "\"", "\"\"");
   return "\"" + quoted + "\"";
}

std::string consoleActionLine(const ConsoleAction& action, AuditFormat format)
{
   if (format == AuditFormat::Json)
      return json::write(consoleActionToJsonLogEntry(action)) + "\n";

   return csvLine({csvString(action.session_id), csvString(action.project),
                   fixedWithoutDecimals(action.pid), csvString(action.username),
                   fixedWithoutDecimals(action.timestamp), consoleActionTypeToString(action.type),
                   csvString(action.data)});
}

std::string sessionEventLine(const Event& event, AuditFormat format)
{
   if (format == AuditFormat::Json)
   {
      json::Object object;
      object["data"] = event.dataText();
      object["pid"] = event.pid;
      object["timestamp"] = event.wholeMilliseconds();
      object["type"] = eventScopeAndIdAsString(event);
      object["username"] = event.usernameText();
      return json::write(object) + "\n";
   }

   return csvLine({fixedWithoutDecimals(event.pid), csvString(event.usernameText()),
                   fixedWithoutDecimals(event.timestamp), eventScopeAndIdAsString(event),
                   csvString(event.dataText())});
}

Error appendToLogFile(const std::string& path, const std::string& text, bool compress)
{
   if (!compress)
   {
      Error error = core::appendToFile(FilePath(path), text);
      if (error)
         LOG_ERROR(error);
      return error;
   }

   const std::string gzPath = path + ".gz";
   GzipAppendLog log;
   Error error = log.open(path);
   if (isLogBusyError(error))
      return error;
   if (error)
   {
      const std::string message = "Unable to open console audit log file";
      LOG_ERROR_MESSAGE(message);
      return compressedLogError(EIO, message, gzPath, error, ERROR_LOCATION);
   }

   error = log.write(text);
   if (isLogBusyError(error))
      return error;
   if (error)
   {
      const bool outOfMemory = error.code().value() == ENOMEM;
      const std::string message = std::string(outOfMemory ? "Memory allocation" : "File I/O") +
                                  " error writing to console audit log file " + path;
      LOG_ERROR_MESSAGE(message);
      return compressedLogError(outOfMemory ? ENOMEM : EIO, message, gzPath, error, ERROR_LOCATION);
   }
   return Success();
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
