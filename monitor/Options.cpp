/*
 * Reads the monitor's options from the command line and the configuration file into the Options
 * fields, after taking the shared secret from the environment. The port and the audit settings are
 * first parsed into locals. Once parsing succeeds, the graphite port is range-checked and
 * narrowed, the audit format texts are mapped to enum values, and the audit path is split into one
 * subdirectory per kind of audit. A help request or a failed parse returns at once. An exit
 * requested without error still runs the checks, and prints a confirmation to stderr when they
 * pass.
 */
#include <monitor/Options.hpp>

#include <iostream>

#include <boost/program_options/value_semantic.hpp>

#include <core/ProcessEnvironment.hpp>

namespace po = boost::program_options;

namespace vexmoor {
namespace monitor {

// The secret is passed to the monitor through this environment variable and removed again once
// read.
const char* const kSharedSecretEnvVar = "VX_MONITOR_SHARED_SECRET";
const char* const kConfigurationValidMessage = "Configuration is valid";

namespace {

constexpr int kMinTcpPort = 1;
constexpr int kMaxTcpPort = 65535;

} // anonymous namespace

core::ProgramStatus Options::read(int argc, char* const argv[])
{
   // Before anything can fail: the secret must not outlive this call in the
   // environment, where every child process would inherit it.
   sharedSecret_ = core::system::getenv(kSharedSecretEnvVar);
   core::system::unsetenv(kSharedSecretEnvVar);

   // Read as text or a plain number, and made into what they stand for once
   // the port has been checked.
   std::string auditDataPath;
   // An int can hold numbers such as 70000 or -1 unchanged, so graphitePortProblem can reject them
   // with its own message.
   int graphitePort = 0;
   std::string consoleAuditFormat;
   std::string sessionsAuditFormat;

   // Every option has a default, so a run with no arguments and no configuration file still fills
   // each field.
   po::options_description monitor("monitor");
   // clang-format off
   monitor.add_options()
      ("monitor-domain-socket",
         po::value<std::string>(&socketPath_)->default_value(
            "/tmp/vexmoor-kestrad/kestrad-monitor.socket"),
         "path for unix domain socket to listen on")
      ("monitor-data-path",
         po::value<std::string>(&monitorDataPath_)->default_value(
            "/var/lib/vexmoor-server/monitor"),
         "path to write log entries and rrd database files to")
      ("audit-data-path",
         po::value<std::string>(&auditDataPath)->default_value("/var/lib/vexmoor-server/audit"),
         "path to write audit data to")
      ("monitor-create-data-dirs",
         po::value<bool>(&createDataDirs_)->default_value(false),
         "automatically create data directories")
      ("monitor-vexmoor-session-metrics",
         po::value<bool>(&vexmoorSessionMetrics_)->default_value(false),
         "collect metrics on running vexmoor sessions")
      ("monitor-stderr-enabled",
         po::value<bool>(&stderrEnabled_)->default_value(false),
         "enable logging of metrics to stderr")
      ("monitor-rrd-enabled",
         po::value<bool>(&rrdEnabled_)->default_value(true),
         "enable logging of metrics to rrd")
      ("monitor-rrd-rrdtool-binary",
         po::value<std::string>(&rrdtoolBinary_)->default_value("/usr/bin/rrdtool"),
         "path to rrdtool binary")
      ("monitor-graphite-enabled",
         po::value<bool>(&graphiteEnabled_)->default_value(false),
         "enable logging of metrics to graphite")
      ("monitor-graphite-host",
         po::value<std::string>(&graphiteHost_)->default_value("127.0.0.1"),
         "host to send graphite metrics to")
      ("monitor-graphite-port",
         po::value<int>(&graphitePort)->default_value(2003),
         "port to send graphite metrics to")
      ("monitor-graphite-client-id",
         po::value<std::string>(&graphiteClientId_)->default_value(std::string()),
         "optional client id to include along with graphite metrics")
      ("monitor-interval-seconds",
         po::value<int>(&intervalSeconds_)->default_value(60),
         "frequency of metric collection in seconds")
      ("audit-r-console",
         po::value<std::string>(&audit_.consoleMode)->default_value("none"),
         "enable auditing of commands entered at the R console")
      ("audit-r-console-user-limit-mb",
         po::value<int>(&audit_.consoleLimitMb)->default_value(50),
         "mb limit on user console actions to retain in the audit log")
      ("audit-r-console-compress",
         po::value<bool>(&audit_.consoleCompress)->default_value(true),
         "compress console audit log using gzip (gz) compression")
      ("audit-r-console-format",
         po::value<std::string>(&consoleAuditFormat)->default_value("csv"),
         "format for console audit log (csv or json)")
      ("audit-r-sessions",
         po::value<bool>(&audit_.sessionsEnabled)->default_value(false),
         "enable auditing of session actions")
      ("audit-r-sessions-limit-mb",
         po::value<int>(&audit_.sessionsLimitMb)->default_value(1024),
         "mb limit on session actions to retain in the audit log")
      ("audit-r-sessions-format",
         po::value<std::string>(&sessionsAuditFormat)->default_value("csv"),
         "format for session audit log (csv or json)");
   // clang-format on

   core::program_options::OptionsDescription description("kestrad-monitor", "");
   // The same group is added to both sources, so any option can be given on the command line or in
   // the configuration file.
   description.commandLineOptions.add(monitor);
   description.configFileOptions.add(monitor);

   bool help = false;
   core::ProgramStatus status =
       core::program_options::read(description, argc, argv, nullptr, &help);
   // A clean "test-config" also ends here with success, but only after the
   // checks below have passed.
   if (status.exit && (help || status.exitCode != 0))
      return status;

   // An empty text means the port is acceptable.
   std::string portProblem = graphitePortProblem(graphitePort);
   if (!portProblem.empty())
   {
      core::program_options::reportError(portProblem, ERROR_LOCATION);
      return core::ProgramStatus::endFailure();
   }

   // The check above limits the value to 1 to 65535, which a 16-bit unsigned value holds without
   // change.
   graphitePort_ = static_cast<std::uint16_t>(graphitePort);
   // Any text other than exactly "json", including "JSON" or a misspelling, becomes Csv.
   audit_.consoleFormat = auditFormatFromText(consoleAuditFormat);
   audit_.sessionsFormat = auditFormatFromText(sessionsAuditFormat);
   // With the default path, console audits go to "/var/lib/vexmoor-server/audit/r-console".
   audit_.consoleDir = core::FilePath(auditDataPath).childPath("r-console");
   audit_.sessionsDir = core::FilePath(auditDataPath).childPath("r-sessions");

   // Whoever asked, a person or a script, learns the outcome where the
   // problems would have gone.
   if (status.exit)
      std::cerr << kConfigurationValidMessage << std::endl;
   return status;
}

AuditFormat auditFormatFromText(const std::string& format)
{
   // The comparison is case-sensitive and exact, and every other text maps to Csv.
   return format == "json" ? AuditFormat::Json : AuditFormat::Csv;
}

std::string graphitePortProblem(int port)
{
   // The default 2003 passes; 0 yields "monitor-graphite-port must be between 1 and 65535, not 0".
   if (port >= kMinTcpPort && port <= kMaxTcpPort)
      return std::string();
   return "monitor-graphite-port must be between 1 and 65535, not " + std::to_string(port);
}

} // namespace monitor
} // namespace vexmoor
