// Canonical paths: of any path, of the program's own executable and of the
// files installed beside it; whether a path is writable; the per-user
// settings directory. Stateless; any thread may call them.
#ifndef VEXMOOR_CORE_SYSTEM_EXECUTABLE_PATH_HPP
#define VEXMOOR_CORE_SYSTEM_EXECUTABLE_PATH_HPP

#include <string>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// The absolute path with every symbolic link resolved. A failure carries
// "path" (the given path) and leaves *pRealPath untouched.
Error realPath(const FilePath& filePath, FilePath* pRealPath);
Error realPath(const std::string& path, FilePath* pRealPath);

// The running program's file, found through /proc/self/exe: the arguments
// are not consulted, as argv[0] may name anything.
Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath);
Error executablePath(const char* argv0, FilePath* pExecutablePath);

// The canonical path of relativePath taken from the executable's directory.
Error installPath(const std::string& relativePath, const char* argv0, FilePath* pInstallPath);

// Leaves the path as it is; the executable path needs no mending here.
void fixupExecutablePath(FilePath* pExecutablePath);

// True only when writing is refused (EACCES); any other failure to test the
// path is logged and answers false.
bool isReadOnly(const FilePath& filePath);

// parent/.<lower-cased appName>, created with its parents when missing; a
// failure to create it is logged and the path returned all the same.
FilePath userSettingsPath(const FilePath& parent, const std::string& appName);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
