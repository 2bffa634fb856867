// The process-wide log writers: one replaceable main writer, then the added
// ones in order, each passing the entries at or above its own level. The
// foundation's logging calls end here. Process-wide state, changed from the
// process's one thread only.
#ifndef VEXMOOR_CORE_SYSTEM_LOG_REGISTRY_HPP
#define VEXMOOR_CORE_SYSTEM_LOG_REGISTRY_HPP

#include <memory>
#include <string>

#include <core/system/LogLevel.hpp>

namespace vexmoor {
namespace core {

class FilePath;
class LogWriter;

namespace system {

// Delivers the entry to the main writer, then to every added writer in order.
void log(LogLevel level, const std::string& message);

// Each replaces the main writer: the old one is destroyed before the new one is made.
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
