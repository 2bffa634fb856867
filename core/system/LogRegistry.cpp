// The process-wide writers. The main writer is owned here and deliberately
// never destroyed at exit (a writer may still be needed by late log calls);
// added writers are shared with whoever added them.
#include <core/system/LogRegistry.hpp>

#include <functional>
#include <vector>

#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/LogWriter.hpp>
#include <core/StderrLogWriter.hpp>
#include <core/SyslogLogWriter.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

LogWriter* s_pLogWriter = nullptr;
std::vector<std::shared_ptr<LogWriter>> s_logWriters;

// The old writer goes before the new one is made: two system-log writers
// would share (and the old one close) the process's one syslog connection.
void replaceMainLogWriter(const std::function<LogWriter*()>& makeWriter)
{
   delete s_pLogWriter;
   s_pLogWriter = nullptr;
   s_pLogWriter = makeWriter();
}

} // anonymous namespace

void log(LogLevel level, const std::string& message)
{
   if (s_pLogWriter)
      s_pLogWriter->log(level, message);
   for (const std::shared_ptr<LogWriter>& pWriter : s_logWriters)
   {
      if (pWriter)
         pWriter->log(level, message);
   }
}

void initializeSystemLog(const std::string& programIdentity, int logLevel)
{
   replaceMainLogWriter([&] { return new SyslogLogWriter(programIdentity, logLevel); });
}

void initializeStderrLog(const std::string& programIdentity, int logLevel)
{
   replaceMainLogWriter([&] { return new StderrLogWriter(programIdentity, logLevel); });
}

void initializeLog(const std::string& programIdentity, int logLevel, const FilePath& logDir)
{
   replaceMainLogWriter([&] { return new FileLogWriter(programIdentity, logLevel, logDir); });
}

void setLogToStderr(bool logToStderr)
{
   if (s_pLogWriter)
      s_pLogWriter->setLogToStderr(logToStderr);
}

void addLogWriter(std::shared_ptr<LogWriter> pLogWriter)
{
   s_logWriters.push_back(std::move(pLogWriter));
}

} // namespace system
} // namespace core
} // namespace vexmoor
