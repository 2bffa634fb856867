#include <monitor/http/MonitorLogWriter.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// Names the file; entries carry kMonitorProgramIdentity or a peer's identity.
const char* const kMonitorLogWriterName = "vexmoor-server";
const char* const kMonitorProgramIdentity = "kestrad-monitor";

MonitorLogWriter::MonitorLogWriter(const core::FilePath& logDir)
    : core::FileLogWriter(kMonitorLogWriterName, core::system::LogLevelWarning, logDir)
{}

void MonitorLogWriter::log(core::system::LogLevel level, const std::string& message)
{
   log(kMonitorProgramIdentity, level, message);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
