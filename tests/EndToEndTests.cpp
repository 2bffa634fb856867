// The real daemon, started as its users start it, spoken to as its peers do.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

// Every check in these tests goes through this substring test. An empty part is always found, so a
// case that expects "" on a stream places no demand on that stream.
bool contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

// One gauge metric that is valid on every route taking a single metric. Its timestamp 1700000000
// is printed on standard error as 2023-Nov-14 22:13:20 and sent to Graphite unchanged.
const char* const kMetric =
    R"({"scope":"system","type":"gauge","unit":"percent","ts":1700000000,"name":"cpu","value":12.5})";

// Each case runs the daemon to its end and checks its exit code and what it printed on each
// stream.
TEST(EndToEndTests, OptionsDecideTheExitCode)
{
   // One command line and what it must produce; an empty inStdout or inStderr checks nothing on
   // that stream.
   struct Case
   {
      std::vector<std::string> args;
      int exitCode;
      std::string inStdout;
      std::string inStderr;
   };
   // Standard error is a file here, as under a service manager or in a
   // script: problems and the outcome of a configuration test go there all
   // the same.
   const Case cases[] = {
       {{"--help"}, 0, "monitor-domain-socket", ""},
       {{"--test-config", "--config-file=none"}, 0, "", "Configuration is valid\n"},
       {{"--bogus"}, 1, "", "unrecognised option '--bogus'"},
       {{"--no-such-option=1"}, 1, "", "unrecognised option '--no-such-option=1'"},
       {{"--config-file=none", "--monitor-stderr-enabled=maybe"}, 1, "", "('maybe')"},
       {{"--config-file=/nonexistent/kestrad-monitor.conf"},
        1,
        "",
        "Unable to open config file: /nonexistent/kestrad-monitor.conf"},
       {{"--config-file=none", "--monitor-graphite-enabled=1", "--monitor-graphite-port=70000"},
        1,
        "",
        "monitor-graphite-port must be between 1 and 65535, not 70000"},
       {{"--test-config", "--config-file=none", "--monitor-graphite-port=0"},
        1,
        "",
        "monitor-graphite-port must be between 1 and 65535, not 0"},
   };
   // A new TempDir for each case keeps the socket and data directory of one run away from the
   // next.
   for (const Case& c : cases)
   {
      TempDir dir;
      // The case's own options come first. The socket and data path are then pointed into the
      // temporary directory, and RRD is turned off so no rrdtool is needed.
      std::vector<std::string> args = c.args;
      args.push_back("--monitor-domain-socket=" + dir.file("s"));
      args.push_back("--monitor-data-path=" + dir.file("d"));
      args.push_back("--monitor-rrd-enabled=0");
      RunResult result = runMonitor(dir, args);
      // Every message names the case by its first argument and shows both streams, since the cases
      // share one loop.
      EXPECT_EQ(c.exitCode, result.exitCode) << c.args[0] << "\n" << result.out << result.err;
      EXPECT_TRUE(contains(result.out, c.inStdout)) << c.args[0] << ": " << result.out;
      EXPECT_TRUE(contains(result.err, c.inStderr)) << c.args[0] << ": " << result.err;
      // "Configuration is valid" must appear only for the successful --test-config case. For
      // example, the port=0 case also runs --test-config, but its exit code of 1 makes the left
      // side false, so that text must be absent.
      EXPECT_EQ(c.exitCode == 0 && c.inStderr == "Configuration is valid\n",
                contains(result.err, "Configuration is valid"))
          << c.args[0];
   }
}

// Many machines (containers) have no system log, and a service manager reads
// standard error: an error after the options are read reaches both the
// service's log file and standard error, whether the service starts without
// the part that failed or cannot start at all.
TEST(EndToEndTests, StartUpErrorsReachTheServiceLogFileAndStandardError)
{
   // Both halves share one directory. The first daemon ends at the closing brace before the second
   // run starts.
   TempDir dir;
   {
      // The rrdtool path points nowhere, but the daemon still answers 200. It runs without the RRD
      // part and reports why in both places.
      MonitorProcess monitor(
          dir, {"--monitor-rrd-enabled=1", "--monitor-rrd-rrdtool-binary=/nonexistent/rrdtool"});
      EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);

      // The service log file lives under the data path, in log/vexmoor-server.log.
      const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
      EXPECT_TRUE(contains(log, "[kestrad-monitor] ERROR ")) << log;
      EXPECT_TRUE(contains(log, "/nonexistent/rrdtool")) << log;
      EXPECT_TRUE(contains(monitor.stderrText(), "/nonexistent/rrdtool")) << monitor.stderrText();
   }

   // Longer than a socket address can hold.
   const std::string data = dir.file("d");
   // A socket name of 120 characters plus the temporary directory is longer than the sun_path of a
   // Unix socket address. The daemon must exit with 1 and report ENAMETOOLONG, whose text is "File
   // name too long".
   const RunResult result = runMonitor(
       dir,
       {"--config-file=none", "--monitor-domain-socket=" + dir.file(std::string(120, 's')),
        "--monitor-data-path=" + data, "--monitor-create-data-dirs=1", "--monitor-rrd-enabled=0"});
   EXPECT_EQ(1, result.exitCode);
   EXPECT_TRUE(contains(result.err, "File name too long")) << result.err;
   // The log file is read after the daemon has ended, so the error was written there before the
   // exit.
   const std::string log = readWholeFile(data + "/log/vexmoor-server.log");
   EXPECT_TRUE(contains(log, "File name too long")) << log;
}

// Checks the reply's headers as well as the line the metric produces on standard error.
TEST(EndToEndTests, PostedMetricReachesStandardError)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   HttpReply reply = monitor.post("/log_metrics", kMetric);
   ASSERT_TRUE(reply.answered) << reply.raw;
   EXPECT_EQ(200, reply.status);
   EXPECT_EQ("", reply.body);
   // Each reply closes its connection, and its Date header is in the HTTP GMT form.
   EXPECT_TRUE(contains(reply.raw, "\r\nConnection: close\r\n")) << reply.raw;
   EXPECT_TRUE(contains(reply.raw, "\r\nDate: ")) << reply.raw;
   EXPECT_TRUE(contains(reply.raw, " GMT\r\n")) << reply.raw;

   // Standard error prints "scope::name value (unit) - date" with the timestamp shown in UTC.
   EXPECT_TRUE(monitor.waitForStderr("system::cpu 12.5 (percent) - 2023-Nov-14 22:13:20\n"))
       << monitor.stderrText();
}

// This talks to the daemon with curl over its Unix socket, as a peer outside the test's own client
// would. The shared secret goes in the X-VX-Monitor-Shared-Secret header.
TEST(EndToEndTests, CurlPostsAMetric)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   const std::string command = "curl -s -o /dev/null -w '%{http_code}' --unix-socket '" +
                               monitor.socketPath() +
                               "' -H 'X-VX-Monitor-Shared-Secret: " + monitor.secret() + "' -d '" +
                               kMetric + "' http://localhost/log_metrics";
   // With -o /dev/null and -w, curl prints nothing but the three-digit status code.
   FILE* pipe = ::popen(command.c_str(), "r");
   ASSERT_NE(nullptr, pipe);
   char code[16] = {0};
   // At most 15 bytes are read into a zeroed buffer. n gives the string its length, so no
   // terminator is needed.
   std::size_t n = std::fread(code, 1, sizeof(code) - 1, pipe);
   ::pclose(pipe);
   EXPECT_EQ("200", std::string(code, n));
   EXPECT_TRUE(monitor.waitForStderr("system::cpu 12.5 (percent)")) << monitor.stderrText();
}

// An array's metrics are printed in array order, and a multi-metric group after them as one header
// line.
TEST(EndToEndTests, GroupsAndArraysArePrintedInBodyOrder)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   HttpReply reply = monitor.post(
       "/log_metrics", R"([{"scope":"a","type":"gauge","unit":"","ts":0,"name":"one","value":1},)"
                       R"({"scope":"a","type":"gauge","unit":"","ts":0,"name":"two","value":2}])");
   EXPECT_EQ(200, reply.status);
   reply = monitor.post(
       "/log_multi_metrics",
       R"({"scope":"mem","type":"gauge","unit":"kb","ts":60,"data":[{"name":"used","value":3},{"name":"free","value":4}]})");
   EXPECT_EQ(200, reply.status);

   // Waits for "free", the last name posted, before standard error is read once for all three
   // lines.
   ASSERT_TRUE(monitor.waitForStderr("free"));
   std::string err = monitor.stderrText();
   // A ts of 0 prints as 1970-Jan-01 00:00:00, and a ts of 60 as 00:01:00. An empty unit prints no
   // "(unit)" after the value.
   std::size_t one = err.find("a::one 1 - 1970-Jan-01 00:00:00\n");
   std::size_t two = err.find("a::two 2 - 1970-Jan-01 00:00:00\n");
   std::size_t group = err.find("mem (kb) - 1970-Jan-01 00:01:00\n");
   ASSERT_NE(std::string::npos, one) << err;
   ASSERT_NE(std::string::npos, two) << err;
   ASSERT_NE(std::string::npos, group) << err;
   // The found offsets give the order in which the lines were printed.
   EXPECT_LT(one, two);
   EXPECT_LT(two, group);
}

// Every case must be refused with 400 and the same message. None of their metrics may reach a
// backend.
TEST(EndToEndTests, BadRequestsAreRefusedAndDeliverNothing)
{
   TempDir dir;
   MonitorProcess monitor(dir);
   // A valid array of kMetric copies, grown until it is over 128 KiB.
   std::string largeArray = "[" + std::string(kMetric);
   while (largeArray.size() < 128 * 1024)
      largeArray += std::string(",") + kMetric;
   largeArray += "]";

   struct Case
   {
      std::string uri;
      std::string body;
   };
   // The third body has a valid metric and one without a value, so the whole body is refused.
   // 1e300 is a timestamp out of range. kMetric has no data array for the multi route. The log
   // message gives its level as a string.
   const Case cases[] = {
       {"/log_metrics", "{not json"},
       {"/log_metrics", "\"text\""},
       {"/log_metrics", std::string("[") + kMetric +
                            R"(,{"scope":"x","type":"gauge","unit":"","ts":0,"name":"late"}])"},
       {"/log_metrics",
        R"({"scope":"x","type":"gauge","unit":"","ts":1e300,"name":"n","value":1})"},
       {"/log_multi_metrics", kMetric},
       {"/log_message", R"({"program-identity":"p","log-level":"1","message":"m"})"},
       // A body is one value with only white space after it, below and above
       // the size that is read in one pass.
       {"/log_metrics", std::string(kMetric) + "\n" + kMetric},
       {"/log_metrics", std::string("[") + kMetric + "," + kMetric + "]GARBAGE"},
       {"/log_metrics", largeArray + "GARBAGE"},
       {"/log_metrics", largeArray + "\n" + largeArray},
   };
   // Each case is posted with the right secret, so only its body or route decides the refusal.
   for (const Case& c : cases)
   {
      HttpReply reply = monitor.post(c.uri, c.body);
      // Bodies are cut to 200 characters in messages because the large arrays are over 128 KiB.
      ASSERT_TRUE(reply.answered) << c.body.substr(0, 200);
      EXPECT_EQ(400, reply.status) << c.body.substr(0, 200);
      EXPECT_TRUE(contains(reply.body, "Missing or invalid JSON parameter")) << reply.raw;
   }
   // Several refused bodies hold a valid copy of kMetric. None of them may have been printed.
   EXPECT_FALSE(contains(monitor.stderrText(), "system::cpu")) << monitor.stderrText();
}

// The daemon's secret is "right-secret". The wrong ones are empty, differ only in case, are a
// prefix, or run on past it: only an exact, whole match passes.
TEST(EndToEndTests, SharedSecretIsChecked)
{
   TempDir dir;
   MonitorProcess monitor(dir, {}, "right-secret");

   const std::string wrong[] = {"", "RIGHT-SECRET", "right", "right-secret-and-more"};
   for (const std::string& secret : wrong)
   {
      // postRequest puts the given secret in the request, so each wrong one is sent as a peer
      // would send it.
      HttpReply reply = sendRaw(monitor.socketPath(), postRequest("/log_metrics", kMetric, secret));
      ASSERT_TRUE(reply.answered) << secret;
      EXPECT_EQ(401, reply.status) << secret;
      EXPECT_EQ("", reply.body) << secret;
   }
   EXPECT_FALSE(contains(monitor.stderrText(), "system::cpu"));
   // The secret is never written to standard error.
   EXPECT_FALSE(contains(monitor.stderrText(), "right-secret"));

   // The secret has left the environment, also the one /proc shows.
   std::string environ = readWholeFile("/proc/" + std::to_string(monitor.pid()) + "/environ");
   EXPECT_FALSE(contains(environ, "right-secret"));
}

// An unknown route is answered 404 and written to the service log as an error naming the URI.
TEST(EndToEndTests, UnknownUriIsAnswered404AndLogged)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   HttpReply reply = monitor.post("/no_such_endpoint", "{}");
   ASSERT_TRUE(reply.answered);
   EXPECT_EQ(404, reply.status);

   const std::string logFile = monitor.dataPath() + "/log/vexmoor-server.log";
   std::string log;
   // lookUntil's result is ignored. log is assigned on each try, so it holds the last read for the
   // check and message below.
   lookUntil([&] { return contains(log = readWholeFile(logFile), "Handler not found"); });
   EXPECT_TRUE(
       contains(log, "[kestrad-monitor] ERROR Handler not found for uri: /no_such_endpoint"))
       << log;
}

// A negative Content-Length must be answered 400 rather than read as a body length.
TEST(EndToEndTests, MalformedRequestIsAnswered400)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   HttpReply reply =
       sendRaw(monitor.socketPath(), "POST /log_metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
   ASSERT_TRUE(reply.answered) << reply.raw;
   EXPECT_EQ(400, reply.status);
}

// A level-1 message is kept and a level-2 message is left out. A newline in a message is kept on
// one log line. A forged identity cannot start a log line.
TEST(EndToEndTests, PostedLogMessagesGoToTheServiceLogFile)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   EXPECT_EQ(200,
             monitor
                 .post("/log_message",
                       R"({"program-identity":"peer","log-level":1,"message":"kept one\ntwo"})")
                 .status);
   EXPECT_EQ(200, monitor
                      .post("/log_message",
                            R"({"program-identity":"peer","log-level":2,"message":"dropped"})")
                      .status);
   EXPECT_EQ(
       200,
       monitor
           .post(
               "/log_message",
               R"({"program-identity":"x]\n01 Jan 2000 00:00:00 [forged","log-level":0,"message":"m"})")
           .status);

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   // The JSON "\n" becomes a real newline in the message, which the log file shows as "|||".
   EXPECT_TRUE(contains(log, "[peer] kept one|||two\n")) << log;
   EXPECT_FALSE(contains(log, "dropped")) << log;
   // A peer's identity cannot start a line of its own.
   EXPECT_FALSE(contains(log, "\n01 Jan 2000")) << log;
   // Posted log messages go only to the log file, not to standard error.
   EXPECT_FALSE(contains(monitor.stderrText(), "kept one")) << monitor.stderrText();
}

TEST(EndToEndTests, StaleSocketIsReplacedAndLiveOneRefused)
{
   TempDir dir;
   {
      // While this daemon listens, a second one given the same socket must exit with 1. The first
      // must still answer afterwards.
      MonitorProcess first(dir);
      // A second daemon on the same socket must not take it over.
      RunResult second =
          runMonitor(dir, {"--config-file=none", "--monitor-domain-socket=" + first.socketPath(),
                           "--monitor-data-path=" + dir.file("data2"), "--monitor-rrd-enabled=0"});
      EXPECT_EQ(1, second.exitCode) << second.err;
      EXPECT_EQ(200, first.post("/log_metrics", kMetric).status);

      ::kill(first.pid(), SIGKILL); // leaves its socket file behind
      first.stop();
   }
   struct stat info;
   // After SIGKILL the socket file is still at sockets/monitor.socket, which is the path the
   // restarted daemon uses.
   ASSERT_EQ(0, ::stat(dir.file("sockets/monitor.socket").c_str(), &info));

   // The restart finds a socket file that nothing listens on, and must replace it and serve.
   MonitorProcess restarted(dir);
   EXPECT_EQ(200, restarted.post("/log_metrics", kMetric).status);
   ASSERT_EQ(0, ::stat(restarted.socketPath().c_str(), &info));
   // Mode 0666 lets every local user connect. The sockets directory's 01777 is world-writable with
   // the sticky bit, so one user cannot remove another user's file there.
   EXPECT_EQ(0666u, info.st_mode & 07777);
   ASSERT_EQ(0, ::stat(dir.file("sockets").c_str(), &info));
   EXPECT_EQ(01777u, info.st_mode & 07777);
}

// Metrics are stored in RRD files named scope.name.rrd, and a multi-metric group is stored in one
// file named after its scope.
TEST(EndToEndRrdTests, PostedMetricsAreKeptInRrdFiles)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});

   // Updates use the current time, so each is later than the creation of its file.
   const long now = static_cast<long>(std::time(nullptr));
   const std::string ts = std::to_string(now);
   // One body with two metrics of one file: both updates must be kept.
   EXPECT_EQ(200, monitor
                      .post("/log_metrics",
                            R"([{"scope":"e2e","type":"gauge","unit":"percent","ts":)" + ts +
                                R"(,"name":"cpu","value":12.5},)"
                                R"({"scope":"e2e","type":"counter","unit":"bytes","ts":)" +
                                ts + R"(,"name":"rx","value":1000}])")
                      .status);
   EXPECT_EQ(200,
             monitor
                 .post("/log_multi_metrics",
                       R"({"scope":"mem","type":"gauge","unit":"kb","ts":)" + ts +
                           R"(,"data":[{"name":"used","value":300},{"name":"free","value":700}]})")
                 .status);

   const std::string rrdDir = monitor.dataPath() + "/rrd/";
   // lastupdate prints "<time>: <value>"; a gauge's value is printed with six decimals.
   EXPECT_TRUE(waitForLastUpdate(rrdDir + "e2e.cpu.rrd", ts + ": 12.500000"))
       << runCommand("ls -la '" + rrdDir + "'") << monitor.stderrText();
   EXPECT_TRUE(waitForLastUpdate(rrdDir + "e2e.rx.rrd", ts + ": 1000"));
   // Both data sources of the group are in one file, in the order of the data array.
   EXPECT_TRUE(waitForLastUpdate(rrdDir + "mem.rrd", ts + ": 300.000000 700.000000"))
       << runCommand("rrdtool lastupdate '" + rrdDir + "mem.rrd'");

   // A counter metric makes a COUNTER data source. Each group member makes a GAUGE data source
   // named after it.
   const std::string info = runCommand("rrdtool info '" + rrdDir + "e2e.rx.rrd'");
   EXPECT_NE(std::string::npos, info.find("type = \"COUNTER\"")) << info;
   const std::string group = runCommand("rrdtool info '" + rrdDir + "mem.rrd'");
   EXPECT_NE(std::string::npos, group.find("ds[used].type = \"GAUGE\"")) << group;
   EXPECT_NE(std::string::npos, group.find("ds[free].type = \"GAUGE\"")) << group;
}

// The scope "../escape" would put the file outside the RRD directory.
TEST(EndToEndRrdTests, NamesThatWouldLeaveTheDirectoryWriteNothing)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});

   const std::string ts = std::to_string(static_cast<long>(std::time(nullptr)));
   EXPECT_EQ(200,
             monitor
                 .post("/log_metrics", R"({"scope":"../escape","type":"gauge","unit":"","ts":)" +
                                           ts + R"(,"name":"x","value":1})")
                 .status);
   // The other backends still get it.
   EXPECT_TRUE(monitor.waitForStderr("../escape::x 1"));
   // No .x.rrd file may appear in the temporary directory or in the data path, which are where
   // that name could lead.
   EXPECT_EQ(std::string::npos, runCommand("ls '" + dir.path() + "'").find(".x.rrd"));
   EXPECT_EQ(std::string::npos, runCommand("ls '" + monitor.dataPath() + "'").find(".x.rrd"));
}

// An admin removes the RRD directory and makes it again while the daemon
// runs: the files of later metrics land in the new directory.
TEST(EndToEndRrdTests, ARecreatedRrdDirectoryIsWrittenAgain)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string rrdDir = monitor.dataPath() + "/rrd";
   const std::string ts = std::to_string(static_cast<long>(std::time(nullptr)));
   // Posts one gauge named name at the same ts. Each name makes its own file, so the shared time
   // causes no conflict.
   auto post = [&](const std::string& name) {
      return monitor
          .post("/log_metrics", R"({"scope":"again","type":"gauge","unit":"","ts":)" + ts +
                                    R"(,"name":")" + name + R"(","value":1})")
          .status;
   };
   ASSERT_EQ(200, post("before"));
   // The first file must be in the old directory before it is removed, so the removal is seen with
   // a file in it.
   ASSERT_TRUE(waitForLastUpdate(rrdDir + "/again.before.rrd", ts + ": 1.000000"));

   // rm -rf and mkdir leave a new, empty directory at the same path.
   runCommand("rm -rf '" + rrdDir + "' && mkdir '" + rrdDir + "'");
   // The daemon looks about once a second; a metric posted before then may
   // still go to the removed directory.
   const std::string logFile = monitor.dataPath() + "/log/vexmoor-server.log";
   // The later metric is posted only after the log shows that the daemon has seen the change.
   ASSERT_TRUE(lookUntil([&] {
      return readWholeFile(logFile).find("was removed or replaced") != std::string::npos;
   })) << readWholeFile(logFile);

   ASSERT_EQ(200, post("after"));
   EXPECT_TRUE(waitForLastUpdate(rrdDir + "/again.after.rrd", ts + ": 1.000000"))
       << runCommand("ls -la '" + rrdDir + "'") << readWholeFile(logFile);
}

// Events, R console actions and R sessions are kept in files, with the console actions compressed.
// The audit directories are made before the daemon starts.
TEST(EndToEndAuditTests, EventsAndConsoleActionsAreKeptAndAudited)
{
   TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("audit").c_str(), 0700));
   ASSERT_EQ(0, ::mkdir(dir.file("audit/r-console").c_str(), 0700));
   ASSERT_EQ(0, ::mkdir(dir.file("audit/r-sessions").c_str(), 0700));
   MonitorProcess monitor(
       dir, {"--audit-r-console=all", "--audit-r-console-compress=1", "--audit-r-sessions=1"});

   // One event with a fractional timestamp, posted to the events route.
   EXPECT_EQ(
       200,
       monitor
           .post(
               "/log_event",
               R"({"scope":1,"id":2,"data":"start","username":"alice","pid":4242,"ts":1700000000.5})")
           .status);
   struct stat info;
   // The test requires the events file to be exactly 104 bytes after this one event. A change to
   // what an event stores changes this number.
   ASSERT_EQ(0, ::stat((monitor.dataPath() + "/events/events_v2").c_str(), &info));
   EXPECT_EQ(104, info.st_size);
   const std::string sessions = readWholeFile(dir.file("audit/r-sessions/r-sessions.csv"));
   EXPECT_NE(std::string::npos, sessions.find("alice")) << sessions;

   const std::string action =
       R"json({"session_id":"s1","project":"p","pid":4242,"username":"alice","timestamp":1700000000000,"type":1,"data":"print(1)"})json";
   EXPECT_EQ(200, monitor.post("/log_console_action", action).status);
   // With compression on, the console actions of a user are in r-console/<user>*.gz. gzip -dc
   // reads them back.
   const std::string console =
       runCommand("gzip -dc '" + dir.file("audit/r-console") + "'/alice*.gz 2>&1");
   EXPECT_NE(std::string::npos, console.find("print(1)")) << console;

   // A user name is a file name: one that would leave the directory is refused.
   std::string hostile = action;
   // The quoted user name, 7 characters with its quotes, is replaced by "../evil".
   hostile.replace(hostile.find("\"alice\""), 7, "\"../evil\"");
   HttpReply refused = monitor.post("/log_console_action", hostile);
   EXPECT_EQ(400, refused.status);
   // From audit/r-console, "../evil" would lead to audit/evil. Neither the compressed name nor the
   // plain name may exist there.
   EXPECT_NE(0, ::access(dir.file("audit/evil.csv.gz").c_str(), F_OK));
   EXPECT_NE(0, ::access(dir.file("audit/evil.csv").c_str(), F_OK));

   // The daemon's own pid is a process that certainly exists, so its entry must come back.
   const std::string pids = "[" + std::to_string(monitor.pid()) + "]";
   HttpReply info2 = monitor.post("/get_process_info", pids);
   EXPECT_EQ(200, info2.status);
   EXPECT_NE(std::string::npos, info2.body.find("\"pid\" : " + std::to_string(monitor.pid())))
       << info2.body;
   // Cut to 32 bits, this id would name the daemon; it names no process.
   const HttpReply outOfRange =
       monitor.post("/get_process_info", "[" + std::to_string((1LL << 32) + monitor.pid()) + "]");
   EXPECT_EQ(200, outOfRange.status);
   EXPECT_EQ(std::string::npos, outOfRange.body.find("\"pid\"")) << outOfRange.body;
}

// Four values are posted a minute apart and read back through the chart export route.
TEST(EndToEndChartTests, PostedMetricsComeBackAsChartSeries)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});

   // Whole minutes ahead of now, so that every update is later than the
   // file's creation.
   const long base = (static_cast<long>(std::time(nullptr)) / 60 + 1) * 60;
   const double values[] = {10, 20, 30, 40};
   for (int i = 0; i < 4; ++i)
   {
      EXPECT_EQ(200, monitor
                         .post("/log_metrics",
                               R"({"scope":"chart","type":"gauge","unit":"","ts":)" +
                                   std::to_string(base + 60 * i) + R"(,"name":"cpu","value":)" +
                                   std::to_string(values[i]) + "}")
                         .status);
   }
   // The last update is at base + 180 with value 40. The query is sent only after the file holds
   // it.
   ASSERT_TRUE(waitForLastUpdate(monitor.dataPath() + "/rrd/chart.cpu.rrd",
                                 std::to_string(base + 180) + ": 40.000000"));

   // The query defines a as data source cpu of chart.cpu, averaged, and exports it with the legend
   // CPU over base to base + 180.
   const std::string query = "/rrd_export_flot?start=" + std::to_string(base) +
                             "&end=" + std::to_string(base + 180) +
                             "&data[]=DEF,a,chart.cpu,cpu,AVERAGE&xport[]=a,CPU";
   HttpReply reply =
       sendRaw(monitor.socketPath(), "GET " + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
   ASSERT_TRUE(reply.answered);
   ASSERT_EQ(200, reply.status) << reply.raw;
   EXPECT_NE(std::string::npos, reply.body.find("\"label\" : \"CPU\"")) << reply.body;
   // The body must contain 20.0, 30.0 and 40.0; the first value, 10, is not looked for.
   for (const char* value : {"20.0", "30.0", "40.0"})
      EXPECT_NE(std::string::npos, reply.body.find(value)) << value << "\n" << reply.body;

   // A file name that would leave the RRD directory starts no rrdtool.
   reply = sendRaw(monitor.socketPath(),
                   "GET /rrd_export_flot?data[]=DEF,a,..%2Fx,value,AVERAGE&xport[]=a,X "
                   "HTTP/1.1\r\nHost: localhost\r\n\r\n");
   EXPECT_EQ(400, reply.status) << reply.raw;
}

// Chart routes need no secret: whatever reaches rrdtool's arguments is
// checked first, and what rrdtool reads as a time still works.
TEST(EndToEndChartTests, ChartTimesAndLegendsAreCheckedBeforeRrdtoolRuns)
{
   // Puts one value into chart.cpu so that the cases which pass have a file to read.
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string ts = std::to_string(static_cast<long>(std::time(nullptr)));
   ASSERT_EQ(200, monitor
                      .post("/log_metrics", R"({"scope":"chart","type":"gauge","unit":"","ts":)" +
                                                ts + R"(,"name":"cpu","value":1})")
                      .status);
   ASSERT_TRUE(waitForLastUpdate(monitor.dataPath() + "/rrd/chart.cpu.rrd", ts + ": 1"));

   struct Case
   {
      std::string query;
      int status;
      std::string inBody;
   };
   // Each case adds its own times and legend after this shared export of a as CPU. The DEF of a is
   // in the request line itself.
   const std::string cpu = "xport[]=a,CPU&";
   // rrdtool's own time forms must pass: relative times, words, dates and start+1h. A value that
   // starts like an option, a shell substitution, 5000 digits, or "-x" must be refused. The last
   // legend decodes to "&lt;script&gt;".
   const Case cases[] = {
       {cpu + "start=-1h&end=now", 200, "\"label\" : \"CPU\""},
       {cpu + "start=noon%20yesterday&end=now-1min", 200, "\"label\" : \"CPU\""},
       {cpu + "start=00%3A00%2020231114&end=12%2F31%2F2030", 200, "\"label\" : \"CPU\""},
       {cpu + "start=" + ts + "&end=start%2B1h", 200, "\"label\" : \"CPU\""},
       {cpu + "start=--imgformat%3DSVG", 400, "Invalid start time: --imgformat=SVG"},
       {cpu + "end=%24(id)", 400, "Invalid end time: $(id)"},
       {cpu + "start=" + std::string(5000, '1'), 400, "Invalid start time: 111"},
       {cpu + "start=-x", 400, "Invalid start time: -x"},
       {"xport[]=a,%26lt%3Bscript%26gt%3B", 400, "Invalid XPORT legend"},
   };
   for (const Case& c : cases)
   {
      const HttpReply reply =
          sendRaw(monitor.socketPath(), "GET /rrd_export_flot?data[]=DEF,a,chart.cpu,cpu,AVERAGE&" +
                                            c.query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      ASSERT_TRUE(reply.answered) << c.query;
      EXPECT_EQ(c.status, reply.status) << c.query << "\n" << reply.raw;
      EXPECT_TRUE(contains(reply.body, c.inBody)) << c.query << "\n" << reply.body;
   }
}

// A Graphite server stand-in: one listening socket on 127.0.0.1 and a
// blocking reader of what arrives, every wait bounded.
class GraphiteListener
{
public:
   // Binding port 0 makes the kernel pick a free port, which getsockname reads back. Any failure
   // throws, so the test stops before a daemon is started. SOCK_CLOEXEC keeps the socket out of
   // any program the test executes.
   GraphiteListener()
   {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof(address);
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
          ::listen(fd_, 8) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
         throw std::runtime_error("cannot listen on 127.0.0.1");
      port_ = ntohs(address.sin_port);
   }
   // Closes the connection and the listening socket, each only if it was opened.
   ~GraphiteListener()
   {
      for (int fd : {connection_, fd_})
      {
         if (fd >= 0)
            ::close(fd);
      }
   }
   GraphiteListener(const GraphiteListener&) = delete;
   GraphiteListener& operator=(const GraphiteListener&) = delete;

   unsigned short port() const { return port_; }
   // How many connections have been accepted, so a test can tell whether a new connection was
   // made.
   int connections() const { return connections_; }

   // Takes connections and reads until the text has come, or the bound.
   std::string readUntil(const std::string& text)
   {
      for (int round = 0; round < 1000 && !contains(received_, text); ++round)
      {
         pollfd descriptors[2] = {{fd_, POLLIN, 0}, {connection_, POLLIN, 0}};
         // Until a connection has been accepted, only the listening socket is polled.
         if (::poll(descriptors, connection_ >= 0 ? 2 : 1, 20) <= 0)
            continue;
         if (descriptors[0].revents & POLLIN)
         {
            if (connection_ >= 0)
               ::close(connection_);
            connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            ++connections_;
         }
         else if (descriptors[1].revents & (POLLIN | POLLHUP))
         {
            char buffer[4096];
            const ssize_t n = ::read(connection_, buffer, sizeof(buffer));
            if (n > 0)
               received_.append(buffer, static_cast<std::size_t>(n));
         }
      }
      // Returns everything received even when the text never came, so the failed comparison shows
      // what did arrive.
      return received_;
   }

private:
   // -1 means not open. The destructor closes only descriptors that are 0 or more.
   int fd_ = -1;
   int connection_ = -1;
   int connections_ = 0;
   unsigned short port_ = 0;
   // Every byte read over every connection, in the order it was read.
   std::string received_;
};

// Each line is "<client-id>.<host>.<scope>.<name> <value> <ts>". The value has six decimals, and
// the fractional ts 60.75 is sent as 60.
TEST(EndToEndGraphiteTests, PostedMetricsReachTheGraphiteServerAsPlaintextLines)
{
   TempDir dir;
   GraphiteListener listener;
   MonitorProcess monitor(dir, {"--monitor-graphite-enabled=1", "--monitor-graphite-host=127.0.0.1",
                                "--monitor-graphite-port=" + std::to_string(listener.port()),
                                "--monitor-graphite-client-id=e2e"});

   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   EXPECT_EQ(200, monitor
                      .post("/log_multi_metrics",
                            R"({"scope":"mem","type":"gauge","unit":"kb","ts":60.75,)"
                            R"("data":[{"name":"used","value":3.5},{"name":"free","value":4}]})")
                      .status);

   char host[256] = {0};
   // gethostname gets one byte less than the buffer, so the zeroed last byte always ends the name.
   ASSERT_EQ(0, ::gethostname(host, sizeof(host) - 1));
   const std::string prefix = std::string("e2e.") + host + ".";
   // The three lines must arrive in posting order, with the group's members in the order of its
   // data array.
   const std::string expected = prefix + "system.cpu 12.500000 1700000000\n" + prefix +
                                "mem.used 3.500000 60\n" + prefix + "mem.free 4.000000 60\n";
   EXPECT_EQ(expected, listener.readUntil(expected)) << monitor.stderrText();
   // One connection carries both posts.
   EXPECT_EQ(1, listener.connections());
}

} // namespace
} // namespace e2e
} // namespace kestrad
