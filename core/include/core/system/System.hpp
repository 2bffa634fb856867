// Platform services of the process: the registry of log writers (one
// replaceable main writer, then the added ones in order) and terminal tests.
// Everything here is used from the system's one thread.
#ifndef VEXMOOR_CORE_SYSTEM_SYSTEM_HPP
#define VEXMOOR_CORE_SYSTEM_SYSTEM_HPP

#include <memory>
#include <string>

#include <core/system/LogLevel.hpp>

namespace vexmoor {
namespace core {

class LogWriter;

namespace system {

// Delivers the entry to the main writer, then to every added writer in order.
void log(LogLevel level, const std::string& message);

// Each replaces the main writer: the old one is destroyed before the new one is made.
void initializeSystemLog(const std::string& programIdentity, int logLevel);
void initializeStderrLog(const std::string& programIdentity, int logLevel);

void setLogToStderr(bool logToStderr);
void addLogWriter(std::shared_ptr<LogWriter> pLogWriter);

bool stderrIsTerminal();
bool stdoutIsTerminal();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
