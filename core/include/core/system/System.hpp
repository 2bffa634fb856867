// Platform services of the process: the registry of log writers (one
// replaceable main writer, then the added ones in order), terminal tests, the
// environment, the home directory and hidden files. Process-wide state: the
// registry and the environment are changed from the system's one thread only.
#ifndef VEXMOOR_CORE_SYSTEM_SYSTEM_HPP
#define VEXMOOR_CORE_SYSTEM_SYSTEM_HPP

#include <memory>
#include <string>

#include <core/system/LogLevel.hpp>

namespace vexmoor {
namespace core {

class FileInfo;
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

bool stderrIsTerminal();
bool stdoutIsTerminal();

// ---------------------------------------------------------------------------
// Environment, home directory and hidden files.
//
// The environment is the C library's, shared by every thread without a lock:
// setenv and unsetenv change it for the whole process.

// A variable set to the empty text reads as one that is not set: "".
std::string getenv(const std::string& name);
// Always replaces an existing value. A failure (a name holding "=", no
// memory) goes unreported.
void setenv(const std::string& name, const std::string& value);
// Also overwrites the variable's value in the environment block the process
// was started with, which the kernel still shows in /proc/<pid>/environ, so
// that a removed secret cannot be read from there afterwards.
void unsetenv(const std::string& name);

// The first variable of the "|"-separated override list whose value names an
// existing path; otherwise HOME's value, even when empty or missing.
FilePath userHomePath(std::string envOverride = std::string());

// Whether the file's name (FilePath::filename) begins with a dot; a path
// ending in "/" names "." and so is hidden, the empty path is not.
bool isHiddenFile(const FilePath& filePath);
bool isHiddenFile(const FileInfo& fileInfo);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
