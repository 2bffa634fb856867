// Writes entries not above its level to standard error, newlines unchanged.
#ifndef VEXMOOR_CORE_STDERR_LOG_WRITER_HPP
#define VEXMOOR_CORE_STDERR_LOG_WRITER_HPP

#include <core/LogWriter.hpp>

namespace vexmoor {
namespace core {

class StderrLogWriter : public LogWriter
{
public:
   StderrLogWriter(const std::string& programIdentity, int logLevel);

   void log(system::LogLevel level, const std::string& message) override;
   void log(const std::string& programIdentity, system::LogLevel level,
            const std::string& message) override;

private:
   std::string programIdentity_;
   int logLevel_;
};
} // namespace core
} // namespace vexmoor

#endif
