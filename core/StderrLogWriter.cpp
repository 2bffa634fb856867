#include <core/StderrLogWriter.hpp>

#include <iostream>

namespace vexmoor {
namespace core {

StderrLogWriter::StderrLogWriter(const std::string& programIdentity, int logLevel)
    : programIdentity_(programIdentity), logLevel_(logLevel)
{}

void StderrLogWriter::log(system::LogLevel level, const std::string& message)
{
   log(programIdentity_, level, message);
}

void StderrLogWriter::log(const std::string& programIdentity, system::LogLevel level,
                          const std::string& message)
{
   if (static_cast<int>(level) > logLevel_)
      return;
   std::cerr << formatLogEntry(programIdentity, message, false) << std::flush;
}

} // namespace core
} // namespace vexmoor
