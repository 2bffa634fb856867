/*
 * Writes log entries to standard error and drops each entry whose level value is above the
 * threshold given at construction.
 */
#include <core/StderrLogWriter.hpp>

#include <iostream>

#include <core/LogRegistry.hpp>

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
   // Line feeds are kept as written, and each entry is flushed at once.
   std::cerr << formatLogEntry(programIdentity, message, false) << std::flush;
}

void system::initializeStderrLog(const std::string& programIdentity, int logLevel)
{
   // The lambda captures by reference. replaceMainLogWriter calls it before returning, while the
   // arguments still exist, and deletes the previous main writer first.
   replaceMainLogWriter(
       [&] { return std::make_unique<StderrLogWriter>(programIdentity, logLevel); });
}

} // namespace core
} // namespace vexmoor
