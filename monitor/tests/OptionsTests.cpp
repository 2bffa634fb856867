/*
 * Tests how the monitor's Options read the command line and a config file: the defaults, the
 * shared secret taken out of the environment, values read by type, and which inputs make the
 * program exit with code 0 or 1. Every reading runs in a forked child through readInChild, and the
 * lambda given to it returns 0 when all its checks hold or the number of the first one that
 * failed. That number becomes the child's exit status, which the parent compares with 0. The two
 * free functions auditFormatFromText and graphitePortProblem are tested directly, with no child.
 */
#include <monitor/Options.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "monitor/tests/OptionsTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace {

// Reads the arguments in a forked child, since reading takes the secret out
// of the process environment; the checks run there and the exit status says
// whether they held (0), which check failed (its number), or 99 for an
// exception.
int readInChild(const std::vector<std::string>& args,
                const std::function<int(const core::ProgramStatus&, const Options&)>& check)
{
   return test::runInChild([&] {
      Options options;
      // The program name goes ahead of args, and read gets a null-terminated argv whose strings
      // live in the child's own vector.
      const core::ProgramStatus status = test::readOptions(args, &options);
      return check(status, options);
   });
}

// A status that asks to exit, as help, a config test or a bad option does, means the program would
// not go on to serve.
bool runsOn(const core::ProgramStatus& status)
{
   return !status.exit;
}

TEST(OptionsTests, DefaultsWithoutArguments)
{
   EXPECT_EQ(
       0,
       readInChild({"--config-file=none"}, [](const core::ProgramStatus& status, const Options& o) {
          // Each group of checks returns its own number, so a nonzero status names the group of
          // defaults that differed; for example 3 means one of the data paths.
          if (!runsOn(status))
             return 1;
          if (o.socketPath() != "/tmp/vexmoor-kestrad/kestrad-monitor.socket")
             return 2;
          // The three default data paths sit below one monitor data directory, so moving that
          // directory moves all three.
          if (o.rrdPath().absolutePath() != "/var/lib/vexmoor-server/monitor/rrd" ||
              o.logPath().absolutePath() != "/var/lib/vexmoor-server/monitor/log" ||
              o.eventsPath().absolutePath() != "/var/lib/vexmoor-server/monitor/events")
             return 3;
          if (o.createDataDirs() || o.vexmoorSessionMetrics() || o.stderrEnabled() ||
              !o.rrdEnabled() || o.graphiteEnabled())
             return 4;
          if (o.rrdtoolBinary() != "/usr/bin/rrdtool" || o.graphiteHost() != "127.0.0.1" ||
              o.graphitePort() != 2003 || !o.graphiteClientId().empty())
             return 5;
          const AuditOptions& audit = o.audit();
          // The interval and both audit formats share one number, so a 6 does not say which of
          // them differed.
          if (o.intervalSeconds() != 60 || audit.consoleFormat != AuditFormat::Csv ||
              audit.sessionsEnabled || audit.sessionsFormat != AuditFormat::Csv)
             return 6;
          if (audit.consoleDir.absolutePath() != "/var/lib/vexmoor-server/audit/r-console" ||
              audit.sessionsDir.absolutePath() != "/var/lib/vexmoor-server/audit/r-sessions" ||
              audit.consoleMode != "none" || audit.consoleLimitMb != 50 || !audit.consoleCompress ||
              audit.sessionsLimitMb != 1024)
             return 7;
          return 0;
       }));
}

TEST(OptionsTests, SecretIsTakenOutOfTheEnvironmentWhateverFollows)
{
   struct Case
   {
      std::vector<std::string> args;
      bool runOn;
   };
   // Every case must still take the secret out, whether reading runs on or exits early on help, an
   // unknown option or an out-of-range port.
   const Case cases[] = {
       {{}, true},
       {{"--help"}, false},
       {{"--no-such-option=1"}, false},
       {{"--monitor-graphite-port=0"}, false},
   };
   for (const Case& c : cases)
   {
      // The outer child sets the variable so that the inner child, forked by readInChild, inherits
      // it; the test process's own environment is never touched.
      int status = test::runInChild([&] {
         ::setenv(kSharedSecretEnvVar, "top secret", 1);
         return readInChild(c.args, [&](const core::ProgramStatus& status, const Options& o) {
            if (runsOn(status) != c.runOn)
               return 1;
            if (o.sharedSecret() != "top secret")
               return 2;
            if (std::getenv(kSharedSecretEnvVar) != nullptr)
               return 3;
            return 0;
         });
      });
      // The first argument labels a failing case; the case with no arguments shows as blank.
      EXPECT_EQ(0, status) << (c.args.empty() ? std::string() : c.args[0]);
   }

   // With the variable unset, reading still runs on and leaves the secret empty rather than
   // failing.
   EXPECT_EQ(0, test::runInChild([] {
                ::unsetenv(kSharedSecretEnvVar);
                return readInChild({}, [](const core::ProgramStatus& status, const Options& o) {
                   return runsOn(status) && o.sharedSecret().empty() ? 0 : 1;
                });
             }));
}

TEST(OptionsTests, ValuesAreReadAsTheirTypesSay)
{
   // Booleans accept TRUE, off, on and Yes, but the console format JSON in capitals stays Csv,
   // while json in lower case gives Json.
   EXPECT_EQ(0, readInChild({"--monitor-stderr-enabled=TRUE", "--monitor-rrd-enabled=off",
                             "--monitor-graphite-enabled=on", "--monitor-create-data-dirs=Yes",
                             "--monitor-graphite-port=65535", "--monitor-interval-seconds=5",
                             "--audit-r-console-format=JSON", "--audit-r-sessions-format=json",
                             "--audit-r-console=input", "--monitor-data-path=/srv/m"},
                            [](const core::ProgramStatus& status, const Options& o) {
                               if (!runsOn(status))
                                  return 1;
                               if (!o.stderrEnabled() || o.rrdEnabled() || !o.graphiteEnabled() ||
                                   !o.createDataDirs())
                                  return 2;
                               if (o.graphitePort() != 65535 || o.intervalSeconds() != 5)
                                  return 3;
                               if (o.audit().consoleFormat != AuditFormat::Csv ||
                                   o.audit().sessionsFormat != AuditFormat::Json)
                                  return 4;
                               // Setting the monitor data path to /srv/m moves the RRD path to its
                               // rrd child, /srv/m/rrd.
                               if (o.audit().consoleMode != "input" ||
                                   o.rrdPath().absolutePath() != "/srv/m/rrd")
                                  return 5;
                               return 0;
                            }));
}

TEST(OptionsTests, BadOptionsEndTheProgramWithFailure)
{
   // Each case ends with code 1: a flag given no value, an unknown word, a number that will not
   // parse or overflows, ports outside 1 to 65535 including 2^32, a bad port even under
   // --test-config, and a config file that does not exist.
   const std::vector<std::string> cases[] = {
       {"--no-such-option=1"},
       {"--monitor-stderr-enabled"},
       {"--monitor-stderr-enabled=maybe"},
       {"--monitor-graphite-port=2003x"},
       {"--monitor-graphite-port="},
       {"--monitor-graphite-port=graphite"},
       {"--monitor-graphite-port=99999999999999999999"},
       {"--monitor-graphite-port=0"},
       {"--monitor-graphite-port=-1"},
       {"--monitor-graphite-port=65536"},
       {"--monitor-graphite-port=4294967296"},
       {"--test-config", "--monitor-graphite-port=70000"},
       {"--config-file=/nonexistent/kestrad-monitor.conf"},
   };
   for (const std::vector<std::string>& args : cases)
   {
      EXPECT_EQ(0, readInChild(args,
                               [](const core::ProgramStatus& status, const Options&) {
                                  return status.exit && status.exitCode == 1 ? 0 : 1;
                               }))
          << args.back();
   }
}

TEST(OptionsTests, HelpAndACleanConfigTestEndWithSuccess)
{
   test::TempDir dir;
   const std::string configFile = dir.file("monitor.conf");
   {
      // An empty value is true; the command line does not take one.
      std::ofstream(configFile) << "monitor-graphite-port=2004\nmonitor-stderr-enabled=\n";
   }
   // Help and a config test end with code 0, with or without a readable config file.
   for (const std::vector<std::string>& args :
        {std::vector<std::string>{"--help"}, std::vector<std::string>{"--test-config"},
         std::vector<std::string>{"--test-config", "--config-file=" + configFile}})
   {
      EXPECT_EQ(0, readInChild(args,
                               [](const core::ProgramStatus& status, const Options&) {
                                  return status.exit && status.exitCode == 0 ? 0 : 1;
                               }))
          << args.back();
   }

   // Without --test-config the same file lets the program run on, with the file's port and stderr
   // setting applied.
   EXPECT_EQ(0, readInChild({"--config-file=" + configFile}, [](const core::ProgramStatus& status,
                                                                const Options& o) {
                return runsOn(status) && o.graphitePort() == 2004 && o.stderrEnabled() ? 0 : 1;
             }));
}

TEST(OptionsTests, AuditFormatIsJsonOnlyForExactlyJson)
{
   EXPECT_EQ(AuditFormat::Json, auditFormatFromText("json"));
   // Any other case, a leading space, empty text or an unknown name all fall back to Csv.
   for (const char* text : {"csv", "JSON", "Json", " json", "", "xml"})
      EXPECT_EQ(AuditFormat::Csv, auditFormatFromText(text)) << text;
}

TEST(OptionsTests, GraphitePortMustBeATcpPort)
{
   for (int port : {1, 2003, 65535})
      EXPECT_EQ("", graphitePortProblem(port)) << port;
   // A rejected port gives a message naming the option, the allowed range and the value; the empty
   // string means the port is accepted.
   EXPECT_EQ("monitor-graphite-port must be between 1 and 65535, not 0", graphitePortProblem(0));
   // Only the presence of a message is checked for these, which cover a negative value, one past
   // 65535 and the largest int.
   for (int port : {-1, 65536, 2147483647})
      EXPECT_NE("", graphitePortProblem(port)) << port;
}

} // namespace
} // namespace monitor
} // namespace vexmoor
