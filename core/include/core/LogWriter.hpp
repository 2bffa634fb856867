// The log levels and the interface of every log writer held by the
// process-wide registry. formatLogEntry gives all writers the same line: UTC
// time, identity, message.
#ifndef VEXMOOR_CORE_LOG_WRITER_HPP
#define VEXMOOR_CORE_LOG_WRITER_HPP

#include <string>

#include <boost/noncopyable.hpp>

namespace vexmoor {
namespace core {
namespace system {

// A lower number is more severe; a writer passes entries not above its level.
enum LogLevel
{
   LogLevelError = 0,
   LogLevelWarning = 1,
   LogLevelInfo = 2,
   LogLevelDebug = 3
};

} // namespace system

class LogWriter : boost::noncopyable
{
public:
   virtual ~LogWriter() = default;

   virtual void log(system::LogLevel level, const std::string& message) = 0;
   virtual void log(const std::string& programIdentity, system::LogLevel level,
                    const std::string& message) = 0;
   virtual void setLogToStderr(bool /*logToStderr*/) {}

   // "<%d %b %Y %H:%M:%S UTC> [<identity>] <message>\n"; with escapeNewlines
   // every line feed of the message becomes "|||".
   std::string formatLogEntry(const std::string& programIdentity, const std::string& message,
                              bool escapeNewlines);
};

} // namespace core
} // namespace vexmoor

#endif
