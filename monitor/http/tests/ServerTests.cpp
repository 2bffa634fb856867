/*
 * Tests the monitor Server end to end over its Unix socket. ServerProcess forks a child that reads
 * Options and builds a MonitorLogWriter, a recording metric stream and handlers that append to a
 * file. The child then starts the Server and runs the io_context, while the parent waits until the
 * socket accepts connections and kills the child on destruction. Tests send raw HTTP/1.1 requests
 * built by post() and check the status, the body, the file of handled items and the service log.
 * They cover the shared-secret check by URI prefix, routing and 404s, a failing event store
 * reaching the peer, and memory running out while a body is read.
 */
#include <monitor/http/Server.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/LogRegistry.hpp>
#include <core/json/Json.hpp>
#include <monitor/http/ErrorReply.hpp>
#include <monitor/http/MonitorLogWriter.hpp>

#include "TestSupport.hpp"
#include "monitor/metrics/tests/CallingStream.hpp"
#include "monitor/tests/OptionsTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace http {
namespace {

const char* const kSecret = "server-test-secret";

// An empty secret omits the header, which is how the 401 cases are made. Content-Length is the
// body's byte count.
std::string post(const std::string& uri, const std::string& body, const std::string& secret)
{
   std::string request = "POST " + uri + " HTTP/1.1\r\nHost: localhost\r\n";
   if (!secret.empty())
      request += "X-VX-Monitor-Shared-Secret: " + secret + "\r\n";
   return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using test::statusOf;

std::string bodyOf(const std::string& reply)
{
   // The body is whatever follows the first blank line; without one it is empty.
   std::size_t end = reply.find("\r\n\r\n");
   return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
   std::size_t count = 0;
   // The search restarts one byte past each hit, so overlaps count: "aa" occurs twice in "aaa".
   for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
   return count;
}

// The service serving in a child process for the life of the object. Posted
// single metrics are appended to a file by name, one per line, and so is
// what reaches the event and console-action handlers. A reader block ceiling
// (see json::setReaderBlockCeilingForTests) makes the child's memory run out
// while it reads a body that needs a larger block.
class ServerProcess
{
public:
   explicit ServerProcess(const test::TempDir& dir, std::size_t readerBlockCeiling = 0)
       : socketPath_(dir.file("sock/monitor.socket")), metricsFile_(dir.file("metrics")),
         logDir_(core::FilePath(dir.path()).childPath("log"))
   {
      // In the child (pid 0) the block below builds and runs the server, then calls _exit, so it
      // never returns into the test.
      pid_ = ::fork();
      if (pid_ == 0)
      {
         core::json::setReaderBlockCeilingForTests(readerBlockCeiling);
         // A local copy, so the lambdas capture a string by value rather than this.
         const std::string metricsFile = metricsFile_;
         boost::asio::io_context ioContext;
         // The secret from the environment, the log directory below the data
         // path, as the entry point has them.
         Options options;
         test::readServiceOptions(kSecret, socketPath_, dir.path(),
                                  {"--monitor-rrd-rrdtool-binary=rrdtool"}, &options);
         test::CallingStream stream([metricsFile](const metrics::Metric& metric) {
            std::ofstream(metricsFile, std::ios::app) << metric.name << '\n';
         });
         ServerHandlers handlers;
         // A store that fails, so that its error must reach the peer.
         handlers.eventHandler = [metricsFile](const Event&) {
            std::ofstream(metricsFile, std::ios::app) << "event\n";
            return core::systemError(EIO, ERROR_LOCATION);
         };
         handlers.consoleActionHandler = [metricsFile](const audit::ConsoleAction& action,
                                                       ConsoleActionAnswer answer,
                                                       ConsoleActionMayWait) {
            std::ofstream(metricsFile, std::ios::app) << "console " << action.username << '\n';
            answer(core::Success());
         };
         // One writer serves as the server's own log and, once registered, as the process's log.
         const auto pLogWriter = std::make_shared<MonitorLogWriter>(logDir_);
         Server server(ioContext, options, pLogWriter, stream.stream(), std::move(handlers));
         core::system::addLogWriter(pLogWriter);
         core::Error error = server.start();
         // run blocks while serving until the child is killed; a start error exits with status 1.
         if (!error)
            ioContext.run();
         ::_exit(error ? 1 : 0);
      }
      // Bounded: a server that never listens fails the requests below.
      test::pollUntil([this] { return listening(); });
   }

   // SIGKILL ends the child, and waitpid is retried on EINTR so the child is always reaped.
   ~ServerProcess()
   {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
      {}
   }

   std::string ask(const std::string& request) const
   {
      return test::askUnixSocket(socketPath_, request);
   }

   std::string postedMetrics() const
   {
      std::string text;
      (void)core::readStringFromFile(core::FilePath(metricsFile_), &text);
      return text;
   }

   std::string logText() const
   {
      std::string text;
      (void)core::readStringFromFile(logDir_.childPath("vexmoor-server.log"), &text);
      return text;
   }

private:
   // Listening means a connection succeeds; the descriptor is closed at once.
   bool listening() const
   {
      int fd = test::connectUnixSocket(socketPath_);
      if (fd < 0)
         return false;
      ::close(fd);
      return true;
   }

   std::string socketPath_;
   std::string metricsFile_;
   core::FilePath logDir_;
   pid_t pid_;
};

const char* const kMetric =
    R"({"scope":"s","type":"gauge","unit":"u","ts":1700000000,"name":"posted","value":1.5})";

TEST(ServerTests, EndpointsSitBehindTheSecretByPrefix)
{
   test::TempDir dir;
   ServerProcess server(dir);

   // No secret: 401 with an empty body, and the metric is not recorded.
   std::string reply = server.ask(post("/log_metrics", kMetric, ""));
   EXPECT_EQ(401, statusOf(reply)) << reply;
   EXPECT_EQ("", bodyOf(reply));
   EXPECT_EQ(401, statusOf(server.ask(post("/log_metrics", kMetric, "wrong"))));
   EXPECT_EQ("", server.postedMetrics());

   reply = server.ask(post("/log_metrics", kMetric, kSecret));
   EXPECT_EQ(200, statusOf(reply)) << reply;
   EXPECT_NE(std::string::npos, reply.find("\r\nServer: Vexmoor Monitor\r\n")) << reply;
   // The secret guards by prefix, so a query string or a longer path starting with /log_metrics
   // still reaches the metrics handler and is recorded.
   EXPECT_EQ(200, statusOf(server.ask(post("/log_metrics?from=test", kMetric, kSecret))));
   EXPECT_EQ(200, statusOf(server.ask(post("/log_metricsmore", kMetric, kSecret))));
   // One line per accepted post: the three 200 replies above.
   EXPECT_EQ("posted\nposted\nposted\n", server.postedMetrics());

   // A body of the wrong shape is the peer's fault: 400 with the fixed message.
   reply = server.ask(post("/log_metrics", "[1]", kSecret));
   EXPECT_EQ(400, statusOf(reply));
   EXPECT_EQ(kInvalidJsonParameterMessage, bodyOf(reply));
   EXPECT_EQ(200, statusOf(server.ask(post("/log_multi_metrics", "[]", kSecret))));
}

TEST(ServerTests, EventRoutesReachTheirHandlersAndUnknownOnes404)
{
   test::TempDir dir;
   ServerProcess server(dir);

   // Each guarded route refuses a missing secret before its handler runs.
   for (const char* uri : {"/log_event", "/log_console_action", "/get_process_info"})
      EXPECT_EQ(401, statusOf(server.ask(post(uri, "{}", "")))) << uri;

   // The event store fails: the peer learns it.
   std::string reply = server.ask(
       post("/log_event",
            R"({"scope":1,"id":2,"data":"d","username":"u","pid":42,"ts":1700000000})", kSecret));
   EXPECT_EQ(500, statusOf(reply)) << reply;
   // The message is HTML-escaped ("/" too).
   EXPECT_NE(std::string::npos, bodyOf(reply).find("output error")) << reply;

   // A console action is answered once its handler reports.
   reply = server.ask(post("/log_console_action",
                           R"({"session_id":"s","project":"p","pid":1,"username":"alice",)"
                           R"("timestamp":1,"type":1,"data":"x"})",
                           kSecret));
   EXPECT_EQ(200, statusOf(reply)) << reply;
   EXPECT_EQ("event\nconsole alice\n", server.postedMetrics());

   // The test's own pid, so the process being asked about exists.
   reply = server.ask(post("/get_process_info", "[" + std::to_string(::getpid()) + "]", kSecret));
   EXPECT_EQ(200, statusOf(reply)) << reply;

   // Chart data needs no secret; a definition that does not read is refused
   // before any child starts.
   reply = server.ask("GET /rrd_export_flot?xport[]=a%2Fb HTTP/1.1\r\nHost: localhost\r\n\r\n");
   EXPECT_EQ(400, statusOf(reply)) << reply;

   // An unknown URI gets 404 and an error entry in the service log naming it.
   EXPECT_EQ(404, statusOf(server.ask(post("/no_such_endpoint", "{}", kSecret))));
   EXPECT_NE(std::string::npos,
             server.logText().find(" [kestrad-monitor] ERROR Handler not found for uri: "
                                   "/no_such_endpoint"))
       << server.logText();
}

// Memory running out while a body is read is the daemon's failure: every
// endpoint behind the secret answers 500 (not 400) and logs it, and nothing
// of the body reaches a handler; a body that does not read is still the
// peer's 400, and the service goes on serving.
TEST(ServerTests, MemoryRunningOutWhileABodyIsReadIs500)
{
   test::TempDir dir;
   // A reader block ceiling of 1024, so a body holding a 4096-byte string cannot be read.
   ServerProcess server(dir, 1024);

   const std::string longText(4096, 'z');
   struct Case
   {
      const char* uri;
      std::string body;
      const char* logged;
   };
   const char* const kReadFailed = "memory ran out while a request body was read";
   const char* const kMetricsFailed = "a metric body failed while it was handed on";
   // The metric routes log the hand-on failure message; every other route logs the read failure.
   const Case cases[] = {
       {"/log_metrics",
        R"({"scope":"s","type":"gauge","unit":"u","ts":1700000000,"name":")" + longText +
            R"(","value":1})",
        kMetricsFailed},
       {"/log_multi_metrics",
        R"([{"scope":"s","type":"gauge","unit":")" + longText +
            R"(","ts":1700000000,"data":[{"name":"x","value":1}]}])",
        kMetricsFailed},
       {"/log_message",
        R"({"program-identity":"kestrad","log-level":0,"message":")" + longText + R"("})",
        kReadFailed},
       {"/log_event",
        R"({"scope":1,"id":2,"data":")" + longText +
            R"(","username":"u","pid":42,"ts":1700000000})",
        kReadFailed},
       {"/log_console_action",
        R"({"session_id":"s","project":"p","pid":1,"username":"alice","timestamp":1,)"
        R"("type":1,"data":")" +
            longText + R"("})",
        kReadFailed},
       {"/get_process_info", "[\"" + longText + "\"]", kReadFailed},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.uri);
      // The log keeps entries from earlier cases, so the count is compared before and after each
      // one.
      const std::size_t loggedBefore = occurrences(server.logText(), c.logged);
      const std::string reply = server.ask(post(c.uri, c.body, kSecret));
      EXPECT_EQ(500, statusOf(reply)) << reply;
      EXPECT_EQ(loggedBefore + 1, occurrences(server.logText(), c.logged)) << server.logText();

      // With the ceiling still in place, a truncated body is still the peer's 400.
      const std::string refused = server.ask(post(c.uri, "{\"scope\":", kSecret));
      EXPECT_EQ(400, statusOf(refused)) << refused;
      EXPECT_EQ(kInvalidJsonParameterMessage, bodyOf(refused));
   }
   EXPECT_EQ("", server.postedMetrics());
   // Nothing reached a handler, and the long text never reached the log.
   EXPECT_EQ(std::string::npos, server.logText().find(longText));

   // The service still serves normally after all the failures.
   EXPECT_EQ(200, statusOf(server.ask(post("/log_metrics", kMetric, kSecret))));
   EXPECT_EQ("posted\n", server.postedMetrics());
}

TEST(ServerTests, PostedLogMessagesReachTheServiceLogFile)
{
   test::TempDir dir;
   ServerProcess server(dir);

   EXPECT_EQ(200, statusOf(server.ask(post(
                      "/log_message",
                      R"({"program-identity":"kestrad","log-level":1,"message":"peer warning"})",
                      kSecret))));
   EXPECT_EQ(200, statusOf(server.ask(
                      post("/log_message",
                           R"({"program-identity":"kestrad","log-level":2,"message":"peer info"})",
                           kSecret))));
   const std::string text = server.logText();
   EXPECT_NE(std::string::npos, text.find(" [kestrad] peer warning\n")) << text;
   // Level 2 is dropped from a peer, as it is for the writer's own entries.
   EXPECT_EQ(std::string::npos, text.find("peer info")) << text;
}

} // namespace
} // namespace http
} // namespace monitor
} // namespace vexmoor
