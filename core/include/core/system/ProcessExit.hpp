// The exit-status convention of the entry points and small process-wide
// helpers: comparing resolved paths and making random identifiers.
// Stateless; any thread may call them.
#ifndef VEXMOOR_CORE_SYSTEM_PROCESS_EXIT_HPP
#define VEXMOOR_CORE_SYSTEM_PROCESS_EXIT_HPP

#include <string>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// The status main returns; the process is not ended here. The error is
// logged first unless it is expected; the message always is. Both are also
// written to standard error when that is no terminal: a process that ends
// for a failure says why where a service manager or a script looks.
int exitFailure(const Error& error, const ErrorLocation& location);
int exitFailure(const std::string& errorMessage, const ErrorLocation& location);
int exitSuccess();

// True when both paths resolve and the resolved paths are equal; a path
// that does not resolve is logged and answers false.
bool realPathsEqual(const FilePath& path1, const FilePath& path2);

// A random (version 4) identifier in lower case: 36 characters with dashes,
// or the 32 hexadecimal digits alone.
std::string generateUuid(bool includeDashes = true);

// The CRC-32, in upper-case hexadecimal without leading zeros, of a new
// random identifier: 1 to 8 characters, unique only by chance.
std::string generateShortenedUuid();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
