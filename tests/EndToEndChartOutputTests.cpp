// What an export's child prints is input like a peer's bytes: a wrapper in
// rrdtool's place, or rrdtool on a damaged file, may print anything. No
// output can crash the real daemon, swell it or hold its loop: each is the
// export's 500, logged (the first, then at most once a minute with the
// count), and the daemon's memory comes back. And the reply is JSON text for every request: a
// legend that is not UTF-8 is refused before any child runs. What a wrapper
// leaves running after the export ends at its first write to the closed
// pipe, as it would started from a shell.
#include <cstddef>
#include <fstream>
#include <string>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <monitor/rrd/RRDGraph.hpp>

#include "MonitorProcess.hpp"
#include "core/system/tests/ProcessTestSupport.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::monitor::rrd::RRDGraphLimits;
using vexmoor::test::TempDir;

const char* const kExport = "data[]=DEF,a,some.file,value,AVERAGE&xport[]=a,A";

// A fake rrdtool that notes each run and prints what the file "mode" names.
std::string printingRrdtool(const TempDir& dir)
{
   const std::string script = dir.file("fake-rrdtool");
   const std::string declaration = "printf '<?xml version=\"1.0\"?>\\n'\n";
   std::ofstream(script)
       << "#!/bin/sh\necho run >> '" << dir.file("runs") << "'\ncase \"$(cat '" << dir.file("mode")
       << "')\" in\n"
       << "nested) " << declaration
       << "awk 'BEGIN { for (i = 0; i < 200000; i++) printf \"<a>\" }' ;;\n"
       << "huge) " << declaration << "yes '<row><v>1.0000000000e+00</v></row>' ;;\n"
       << "truncated) " << declaration
       << "printf '<xport><meta><start>600</start><end>600</end><step>60</step><rows>1</rows>"
          "<columns>1</columns><legend><entry>A</entry></legend></meta><data><row><v>1' ;;\n"
       << "binary) head -c 200000 /dev/urandom ;;\n"
       << "latin1) " << declaration
       << "printf '<xport><meta><start>600</start><end>600</end><step>60</step><rows>1</rows>"
          "<columns>1</columns><legend><entry>caf\\351</entry></legend></meta><data><row>"
          "<v>1</v></row></data></xport>' ;;\n"
       << "esac\n";
   ::chmod(script.c_str(), 0755);
   return script;
}

TEST(EndToEndChartOutputTests, NoOutputOfAChildCrashesOrSwellsTheDaemon)
{
   TempDir dir;
   MonitorProcess monitor(
       dir, {"--monitor-stderr-enabled=0", "--monitor-rrd-rrdtool-binary=" + printingRrdtool(dir)},
       "e2e-secret", freedMemoryGoesBack);
   const auto exportStatus = [&](const std::string& mode) {
      std::ofstream(dir.file("mode")) << mode;
      return sendRaw(monitor.socketPath(), chartRequest(kExport)).status;
   };
   // What one export costs comes before the figure to come back to.
   ASSERT_EQ(500, exportStatus("huge"));
   const long residentBefore = statusKb(monitor.pid(), "VmRSS");
   ASSERT_LT(0, residentBefore);

   const char* const modes[] = {"nested", "huge", "truncated", "binary", "latin1"};
   for (int round = 0; round < 2; ++round)
   {
      for (const char* mode : modes)
         EXPECT_EQ(500, exportStatus(mode)) << mode;
   }

   // Alive and serving, its memory back.
   EXPECT_EQ(200, monitor
                      .post("/log_metrics",
                            R"({"scope":"after","type":"gauge","unit":"","ts":1700000000,)"
                            R"("name":"exports","value":1})")
                      .status);
   EXPECT_LT(statusKb(monitor.pid(), "VmRSS") - residentBefore, kResidentSlackKb);
   EXPECT_EQ(0, monitor.stop());

   // The first failure, and within the minute the count of the others.
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_EQ(1u, countOf(log, "rrdtool printed more than " +
                                  std::to_string(RRDGraphLimits::kMaxOutputBytes) +
                                  " bytes on its standard output and was stopped: "))
       << log;
   EXPECT_EQ(0u, countOf(log, "Could not parse XML")) << log;
   EXPECT_EQ(1u, countOf(log, "Chart exports failed for their child's output: 10 more like it"))
       << log;
}

// Bytes FF FE would stand in the reply's JSON as they are: refused, as the
// other bad legends are, before rrdtool runs.
TEST(EndToEndChartOutputTests, ALegendThatIsNotUtf8IsRefusedBeforeAnyChildRuns)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + printingRrdtool(dir)});
   const HttpReply refused = sendRaw(
       monitor.socketPath(), chartRequest("data[]=DEF,a,some.file,value,AVERAGE&xport[]=a,%FF%FE"));
   EXPECT_EQ(400, refused.status) << refused.raw;
   EXPECT_NE(std::string::npos, refused.body.find("Invalid XPORT legend")) << refused.body;
   EXPECT_EQ("", readWholeFile(dir.file("runs")));
}

// The wrapper starts a process in a session of its own, out of reach of the
// export's end, which writes to the export's output once the test has had
// the reply: the daemon ignores SIGPIPE, and a process that inherited that
// would write to the closed pipe for good.
TEST(EndToEndChartOutputTests, WhatAnExportLeftRunningDiesAtTheClosedPipe)
{
   TempDir dir;
   const std::string left = dir.file("left");
   const std::string go = dir.file("go");
   const std::string script = dir.file("leaving-rrdtool");
   std::ofstream(script) << "#!/bin/sh\n"
                         << "setsid sh -c 'echo $$ > " << left << "; until [ -e " << go
                         << " ]; do sleep 0.05; done; while :; do echo left; sleep 0.05; done' &\n"
                         << "until [ -s " << left << " ]; do sleep 0.01; done\n"
                         << "echo '<?xml version=\"1.0\"?><xport><meta><start>600</start>"
                            "<end>600</end><step>60</step><rows>1</rows><columns>1</columns>"
                            "<legend><entry>A</entry></legend></meta><data><row><v>1</v></row>"
                            "</data></xport>'\n";
   ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + script});

   const HttpReply reply = sendRaw(monitor.socketPath(), chartRequest(kExport));
   EXPECT_EQ(200, reply.status) << reply.raw;
   const pid_t descendant = std::atoi(readWholeFile(left).c_str());
   ASSERT_LT(0, descendant);
   std::ofstream(go).close();
   EXPECT_TRUE(vexmoor::test::pollUntil([&] { return vexmoor::test::processEnded(descendant); }))
       << "still writing to the closed pipe";
   ::kill(descendant, SIGKILL);
   EXPECT_EQ(0, monitor.stop());
}

} // namespace
} // namespace e2e
} // namespace kestrad
