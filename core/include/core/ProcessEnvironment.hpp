// The process's own environment: its variables, the home directory they
// name, and hidden files. The variables are the C library's, shared by every
// thread without a lock: setenv and unsetenv change them for the whole process.
#ifndef VEXMOOR_CORE_SYSTEM_PROCESS_ENVIRONMENT_HPP
#define VEXMOOR_CORE_SYSTEM_PROCESS_ENVIRONMENT_HPP

#include <string>

namespace vexmoor {
namespace core {

class FileInfo;
class FilePath;

namespace system {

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
