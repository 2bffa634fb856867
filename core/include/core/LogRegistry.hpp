// The process-wide log writers: one replaceable main writer, then the added
// ones in order, each passing the entries at or above its own level. The
// foundation's logging calls end here. Process-wide state, changed from the
// process's one thread only.
#ifndef VEXMOOR_CORE_LOG_REGISTRY_HPP
#define VEXMOOR_CORE_LOG_REGISTRY_HPP

#include <functional>
#include <memory>
#include <string>

#include <core/LogWriter.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// Delivers the entry to the main writer, then to every added writer in order.
void log(LogLevel level, const std::string& message);

// The old main writer is destroyed before makeWriter makes the new one: two
// system-log writers would share (and the old one close) the process's one
// syslog connection. Until the new one is in place there is none.
void replaceMainLogWriter(const std::function<std::unique_ptr<LogWriter>()>& makeWriter);

// Each replaces the main writer by a new writer of its kind. They are built
// with their writers (SyslogLogWriter.cpp, StderrLogWriter.cpp,
// FileLogWriter.cpp): the registry knows no writer but the interface.
void initializeSystemLog(const std::string& programIdentity, int logLevel);
void initializeStderrLog(const std::string& programIdentity, int logLevel);
// Entries go to "<programIdentity>.log" in logDir, which is created when missing.
void initializeLog(const std::string& programIdentity, int logLevel, const FilePath& logDir);

void setLogToStderr(bool logToStderr);
void addLogWriter(std::shared_ptr<LogWriter> pLogWriter);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
