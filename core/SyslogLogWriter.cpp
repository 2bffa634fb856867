#include <core/SyslogLogWriter.hpp>

#include <iostream>
#include <iterator>
#include <list>

#include <syslog.h>

#include <boost/algorithm/string/replace.hpp>

#include <core/LogRegistry.hpp>
#include <core/Terminal.hpp>

namespace vexmoor {
namespace core {

namespace {

class SystemSyslogSink : public SyslogSink
{
public:
   void open(const char* identity, int options, int facility) override
   {
      ::openlog(identity, options, facility);
   }
   void setMask(int mask) override { ::setlogmask(mask); }
   void send(int priority, const std::string& message) override
   {
      ::syslog(priority, "%s", message.c_str());
   }
   void close() override { ::closelog(); }
};

// LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG; LOG_WARNING for any other level.
int priorityForLevel(int logLevel)
{
   // Indexed by system::LogLevel.
   static constexpr int kPriorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(logLevel) < std::size(kPriorities) ? kPriorities[logLevel]
                                                                      : LOG_WARNING;
}

} // anonymous namespace

SyslogLogWriter::SyslogLogWriter(const std::string& programIdentity, int logLevel)
    : SyslogLogWriter(programIdentity, logLevel, std::make_shared<SystemSyslogSink>())
{}

SyslogLogWriter::SyslogLogWriter(const std::string& programIdentity, int logLevel,
                                 std::shared_ptr<SyslogSink> pSink)
    : programIdentity_(programIdentity), logToStderr_(system::stderrIsTerminal()),
      pSink_(std::move(pSink))
{
   // openlog keeps the pointer, not the text: this copy must outlive every
   // later syslog call of the process, so it is never freed.
   static std::list<std::string>* s_pIdentities = new std::list<std::string>();
   s_pIdentities->push_back(programIdentity_);
   // Without LOG_CONS: with no system logger listening (a container, a
   // minimal host) it writes every entry to the console instead, and a slow
   // serial console, or a terminal nobody reads, would stall the one thread
   // at each entry. The daemon's own log file holds every entry anyway.
   pSink_->open(s_pIdentities->back().c_str(), LOG_PID, LOG_USER);
   pSink_->setMask(LOG_UPTO(priorityForLevel(logLevel)));
}

SyslogLogWriter::~SyslogLogWriter()
{
   try
   {
      pSink_->close();
   }
   catch (...)
   {}
}

void SyslogLogWriter::log(system::LogLevel level, const std::string& message)
{
   if (logToStderr_)
      std::cerr << formatLogEntry(programIdentity_, message, false) << std::flush;

   pSink_->send(priorityForLevel(level), boost::algorithm::replace_all_copy(message, "\n", "|||"));
}

void SyslogLogWriter::log(const std::string&, system::LogLevel level, const std::string& message)
{
   log(level, message);
}

void SyslogLogWriter::setLogToStderr(bool logToStderr)
{
   logToStderr_ = logToStderr;
}

void system::initializeSystemLog(const std::string& programIdentity, int logLevel)
{
   replaceMainLogWriter(
       [&] { return std::make_unique<SyslogLogWriter>(programIdentity, logLevel); });
}

} // namespace core
} // namespace vexmoor
