// The service's own log file, "vexmoor-server.log" in the log directory. The
// process-wide log registry shares it once the run function adds it, and the
// "/log_message" endpoint writes the peers' messages into it; both on the
// service thread, without a lock.
#ifndef VEXMOOR_MONITOR_HTTP_MONITOR_LOG_WRITER_HPP
#define VEXMOOR_MONITOR_HTTP_MONITOR_LOG_WRITER_HPP

#include <string>

#include <core/FileLogWriter.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// Keeps ERROR and WARNING entries (and those of negative level); the file
// rotates past 2 MiB as every FileLogWriter's does.
class MonitorLogWriter : public core::FileLogWriter
{
public:
   explicit MonitorLogWriter(const core::FilePath& logDir);

   // The monitor's own entries, which the registry hands over without an
   // identity, go in under the monitor's own, "kestrad-monitor".
   void log(core::system::LogLevel level, const std::string& message) override;
   using core::FileLogWriter::log;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
