// Which file a configured program name stands for, resolved once the way the
// shell and execvp would, so that every caller that runs the program (through
// the shell or directly, in any working directory) runs the same file.
// Stateless; any thread may call, the process form reads PATH unlocked.
#ifndef VEXMOOR_CORE_SYSTEM_SEARCH_PATH_HPP
#define VEXMOOR_CORE_SYSTEM_SEARCH_PATH_HPP

#include <string>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// The absolute path of program. A name holding a "/" is a path, taken from
// the current directory, and must exist. Any other name is looked up in the
// ":"-separated directories of searchPath, in order: the first executable
// regular file of that name wins. Empty elements are skipped rather than read
// as the current directory, so that a daemon never runs a file from wherever
// it happens to be. ENOENT with "path" = program when nothing is found.
Error findProgram(const std::string& program, const std::string& searchPath, FilePath* pPath);

// The same over the process's PATH, or over the system's default search list
// when PATH is unset or empty.
Error resolveProgramPath(const std::string& program, FilePath* pPath);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
