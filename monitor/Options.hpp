// The monitor's configuration: the twenty options of the group "monitor",
// read from the command line and an optional configuration file, plus the
// shared secret taken from the environment; and the audit settings that the
// audit writers copy. One Options instance lives for the whole process and is
// written once, on the main thread, before the service starts; the run
// function and the HTTP service read it where it is, without copies.
#ifndef VEXMOOR_MONITOR_OPTIONS_HPP
#define VEXMOOR_MONITOR_OPTIONS_HPP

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

// Audit log formats.
constexpr int kAuditFormatCsv = 0;
constexpr int kAuditFormatJson = 1;

// A plain value: each audit handler keeps a copy of its own.
struct AuditOptions
{
   // "none" writes no console audit log, "input" only the console input,
   // anything else every console action.
   std::string consoleMode;
   // MiB, 0 for no limit.
   int consoleLimitMb = 0;
   bool consoleCompress = false;
   int consoleFormat = kAuditFormatCsv;
   core::FilePath consoleDir;
   bool sessionsEnabled = false;
   // MiB, 0 for no limit.
   int sessionsLimitMb = 0;
   int sessionsFormat = kAuditFormatCsv;
   core::FilePath sessionsDir;
};

class Options
{
public:
   // Texts empty, flags false, numbers 0 until read() fills them. The process
   // uses the one instance of options(); tests may make their own.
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
   core::FilePath auditDataPath() const { return core::FilePath(auditDataPath_); }
   bool createDataDirs() const { return createDataDirs_; }
   bool vexmoorSessionMetrics() const { return vexmoorSessionMetrics_; }
   bool stderrEnabled() const { return stderrEnabled_; }
   bool rrdEnabled() const { return rrdEnabled_; }
   const std::string& rrdtoolBinary() const { return rrdtoolBinary_; }
   bool graphiteEnabled() const { return graphiteEnabled_; }
   const std::string& graphiteHost() const { return graphiteHost_; }
   // Decimal text, as the Graphite backend takes it.
   const std::string& graphitePort() const { return graphitePort_; }
   const std::string& graphiteClientId() const { return graphiteClientId_; }
   const std::string& consoleAuditMode() const { return consoleAuditMode_; }
   int consoleAuditLimitMb() const { return consoleAuditLimitMb_; }
   bool consoleAuditCompress() const { return consoleAuditCompress_; }
   int consoleAuditFormat() const { return consoleAuditFormat_; }
   bool sessionsAudit() const { return sessionsAudit_; }
   int sessionsAuditLimitMb() const { return sessionsAuditLimitMb_; }
   int sessionsAuditFormat() const { return sessionsAuditFormat_; }
   // Accepted and kept only: collection runs every 60 seconds regardless.
   int intervalSeconds() const { return intervalSeconds_; }
   const std::string& sharedSecret() const { return sharedSecret_; }

   // Below the monitor data path; a new value on every call.
   core::FilePath rrdPath() const { return monitorDataPath().childPath("rrd"); }
   core::FilePath logPath() const { return monitorDataPath().childPath("log"); }
   core::FilePath eventsPath() const { return monitorDataPath().childPath("events"); }

   AuditOptions auditOptions() const;

private:
   std::string socketPath_;
   std::string monitorDataPath_;
   std::string auditDataPath_;
   bool createDataDirs_ = false;
   bool vexmoorSessionMetrics_ = false;
   bool stderrEnabled_ = false;
   bool rrdEnabled_ = false;
   std::string rrdtoolBinary_;
   bool graphiteEnabled_ = false;
   std::string graphiteHost_;
   std::string graphitePort_;
   std::string graphiteClientId_;
   std::string consoleAuditMode_;
   int consoleAuditLimitMb_ = 0;
   bool consoleAuditCompress_ = false;
   int consoleAuditFormat_ = 0;
   bool sessionsAudit_ = false;
   int sessionsAuditLimitMb_ = 0;
   int sessionsAuditFormat_ = 0;
   int intervalSeconds_ = 0;
   std::string sharedSecret_;
};

// The process-wide instance, made on first use.
Options& options();

// 0 for "csv" and every text but "json", which gives 1; compared exactly.
int auditFormatFromText(const std::string& format);

// Empty when the port is one that a TCP peer can have (1 to 65535);
// otherwise the message that ends start-up.
std::string graphitePortProblem(int port);

} // namespace monitor
} // namespace vexmoor

#endif
