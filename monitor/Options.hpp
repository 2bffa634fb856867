// The monitor's configuration: the twenty options of the group "monitor",
// read from the command line and an optional configuration file, plus the
// shared secret taken from the environment. The entry point owns the one
// Options of the process, written once, on the main thread, before the
// service starts; the run function, the HTTP service and the audit writers
// read it where it is, without copies.
#ifndef VEXMOOR_MONITOR_OPTIONS_HPP
#define VEXMOOR_MONITOR_OPTIONS_HPP

#include <cstdint>
#include <string>

#include <core/FilePath.hpp>
#include <core/ProgramOptions.hpp>

namespace vexmoor {
namespace monitor {

// The environment variable that holds the shared secret; read and removed by
// Options::read so that no child process inherits it.
extern const char* const kSharedSecretEnvVar;

// Written to standard error when "test-config" finds nothing wrong; the
// problems it finds go there too.
extern const char* const kConfigurationValidMessage;

enum class AuditFormat
{
   Csv,
   Json
};

// The audit settings, filled by Options::read and held by the Options: the
// audit writers refer to that one instance.
struct AuditOptions
{
   // "none" writes no console audit log, "input" only the console input,
   // anything else every console action.
   std::string consoleMode;
   // MiB, 0 for no limit.
   int consoleLimitMb = 0;
   bool consoleCompress = false;
   AuditFormat consoleFormat = AuditFormat::Csv;
   core::FilePath consoleDir;
   bool sessionsEnabled = false;
   // MiB, 0 for no limit.
   int sessionsLimitMb = 0;
   AuditFormat sessionsFormat = AuditFormat::Csv;
   core::FilePath sessionsDir;
};

class Options
{
public:
   // Texts empty, flags false, numbers 0 until read() fills them.
   Options() = default;
   Options(const Options&) = delete;
   Options& operator=(const Options&) = delete;

   // Takes the shared secret out of the environment first (also when the
   // options turn out wrong or help is asked), then reads the options. A
   // Graphite port outside 1 to 65535 ends the program like any bad option,
   // "test-config" included. Problems, and the outcome of "test-config", go
   // to standard error.
   core::ProgramStatus read(int argc, char* const argv[]);

   const std::string& socketPath() const { return socketPath_; }
   core::FilePath monitorDataPath() const { return core::FilePath(monitorDataPath_); }
   bool createDataDirs() const { return createDataDirs_; }
   bool vexmoorSessionMetrics() const { return vexmoorSessionMetrics_; }
   bool stderrEnabled() const { return stderrEnabled_; }
   bool rrdEnabled() const { return rrdEnabled_; }
   const std::string& rrdtoolBinary() const { return rrdtoolBinary_; }
   bool graphiteEnabled() const { return graphiteEnabled_; }
   const std::string& graphiteHost() const { return graphiteHost_; }
   // 1 to 65535: read() ends the program on any other.
   std::uint16_t graphitePort() const { return graphitePort_; }
   const std::string& graphiteClientId() const { return graphiteClientId_; }
   // The audit options, with the two directories below "audit-data-path".
   const AuditOptions& audit() const { return audit_; }
   // Accepted and kept only: collection runs every 60 seconds regardless.
   int intervalSeconds() const { return intervalSeconds_; }
   const std::string& sharedSecret() const { return sharedSecret_; }

   // Below the monitor data path; a new value on every call.
   core::FilePath rrdPath() const { return monitorDataPath().childPath("rrd"); }
   core::FilePath logPath() const { return monitorDataPath().childPath("log"); }
   core::FilePath eventsPath() const { return monitorDataPath().childPath("events"); }

private:
   std::string socketPath_;
   std::string monitorDataPath_;
   bool createDataDirs_ = false;
   bool vexmoorSessionMetrics_ = false;
   bool stderrEnabled_ = false;
   bool rrdEnabled_ = false;
   std::string rrdtoolBinary_;
   bool graphiteEnabled_ = false;
   std::string graphiteHost_;
   std::uint16_t graphitePort_ = 0;
   std::string graphiteClientId_;
   AuditOptions audit_;
   int intervalSeconds_ = 0;
   std::string sharedSecret_;
};

// Json for "json" only, compared exactly; Csv for every other text.
AuditFormat auditFormatFromText(const std::string& format);

// Empty when the port is one that a TCP peer can have (1 to 65535);
// otherwise the message that ends start-up.
std::string graphitePortProblem(int port);

} // namespace monitor
} // namespace vexmoor

#endif
