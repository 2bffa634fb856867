// The logging front end: turns errors and messages into one entry text of a
// fixed form, tagged with the place that logged it, and hands it with its
// level to the process-wide writers (core/LogRegistry.hpp). One thread.
#ifndef VEXMOOR_CORE_LOG_HPP
#define VEXMOOR_CORE_LOG_HPP

#include <string>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace log {

// Separates the parts of an entry; always followed by one blank.
extern const char DELIM;

void logError(const Error& error, const ErrorLocation& loggedFromLocation);
void logErrorMessage(const std::string& message, const ErrorLocation& loggedFromLocation);
void logWarningMessage(const std::string& message, const ErrorLocation& loggedFromLocation);
// Only inside a catch block: logs what was caught as "Unexpected exception: "
// and its text, or "Unknown exception". The edge of every completion on the
// event loop uses it, so that nothing escapes into the loop.
void logCurrentException(const ErrorLocation& loggedFromLocation);
// For what the admin must see even on a machine without a system log, such
// as the errors of start-up: logged, and written to standard error as well
// when that is no terminal (a service manager, a pipe or a script reads it
// there; on a terminal the system-log writer echoes the entry already).
void logErrorAlsoToStderr(const Error& error, const ErrorLocation& loggedFromLocation);
void logErrorMessageAlsoToStderr(const std::string& message,
                                 const ErrorLocation& loggedFromLocation);
void logInfoMessage(const std::string& message);
void logDebugMessage(const std::string& message);

// The error text alone, without a logged-from part.
std::string errorAsLogEntry(const Error& error);

// A copy with every DELIM replaced by a blank.
std::string cleanDelims(const std::string& text);

} // namespace log

// A lifecycle stepped outside its table of steps (checkStep, PhaseSteps.hpp):
// logs "<lifecycle> stepped out of the order of its phases"; never throws.
void reportStrayStep(const char* lifecycle) noexcept;

} // namespace core
} // namespace vexmoor

#define LOG_ERROR(error) ::vexmoor::core::log::logError(error, ERROR_LOCATION)
#define LOG_ERROR_MESSAGE(message) ::vexmoor::core::log::logErrorMessage(message, ERROR_LOCATION)
#define LOG_WARNING_MESSAGE(message)                                                               \
   ::vexmoor::core::log::logWarningMessage(message, ERROR_LOCATION)
#define LOG_INFO_MESSAGE(message) ::vexmoor::core::log::logInfoMessage(message)
#define LOG_DEBUG_MESSAGE(message) ::vexmoor::core::log::logDebugMessage(message)

#endif
