// The process-wide writers. The main writer is owned here and deliberately
// never destroyed at exit (a writer may still be needed by late log calls);
// added writers are shared with whoever added them.
#include <core/LogRegistry.hpp>

#include <vector>

namespace vexmoor {
namespace core {
namespace system {

namespace {

LogWriter* s_pLogWriter = nullptr;
std::vector<std::shared_ptr<LogWriter>> s_logWriters;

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

void replaceMainLogWriter(const std::function<std::unique_ptr<LogWriter>()>& makeWriter)
{
   delete s_pLogWriter;
   s_pLogWriter = nullptr;
   s_pLogWriter = makeWriter().release();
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
