// Sends entries to the system log under the identity given at construction,
// filtered by the process's priority mask, and echoes every entry to standard
// error when that is on. The syslog connection and mask are process-wide, so
// only one such writer may be alive at a time. The sink is a seam: tests see
// what would reach the system log without a syslog daemon.
#ifndef VEXMOOR_CORE_SYSLOG_LOG_WRITER_HPP
#define VEXMOOR_CORE_SYSLOG_LOG_WRITER_HPP

#include <memory>

#include <core/LogWriter.hpp>

namespace vexmoor {
namespace core {

// The four calls of the C library's system log that the writer makes.
class SyslogSink
{
public:
   virtual ~SyslogSink() = default;
   // identity stays valid until the process ends, as openlog requires.
   virtual void open(const char* identity, int options, int facility) = 0;
   virtual void setMask(int mask) = 0;
   virtual void send(int priority, const std::string& message) = 0;
   virtual void close() = 0;
};

class SyslogLogWriter : public LogWriter
{
public:
   // The real system log (openlog, setlogmask, syslog "%s", closelog).
   SyslogLogWriter(const std::string& programIdentity, int logLevel);
   SyslogLogWriter(const std::string& programIdentity, int logLevel,
                   std::shared_ptr<SyslogSink> pSink);
   ~SyslogLogWriter() override;

   void log(system::LogLevel level, const std::string& message) override;
   // The identity is not used: entries go out under the one given at construction.
   void log(const std::string& programIdentity, system::LogLevel level,
            const std::string& message) override;
   void setLogToStderr(bool logToStderr) override;

private:
   std::string programIdentity_;
   bool logToStderr_;
   std::shared_ptr<SyslogSink> pSink_;
};
} // namespace core
} // namespace vexmoor

#endif
