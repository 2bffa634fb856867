// The real daemon at its door: peers that announce bodies they have no right
// to send, refusals repeated to flood the log, framing meant to smuggle a
// body, and more peers than the process has descriptors.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

const char* const kMetric =
    R"({"scope":"door","type":"gauge","unit":"","ts":1700000000,"name":"kept","value":1})";

// Sends the head, then as much of the body as the daemon takes before it
// closes, and reads the reply whatever became of the body: a refusal is
// already waiting when the peer's own write fails.
HttpReply sendHeadThenBody(const std::string& socketPath, const std::string& head,
                           std::size_t bodyBytes)
{
   HttpReply reply;
   int fd = vexmoor::test::connectUnixSocket(socketPath);
   if (fd < 0)
      return reply;
   vexmoor::test::sendAll(fd, head);
   const std::string chunk(1024 * 1024, 'x');
   for (std::size_t sent = 0; sent < bodyBytes; sent += chunk.size())
   {
      if (!vexmoor::test::sendAll(fd, chunk.substr(0, std::min(chunk.size(), bodyBytes - sent))))
         break;
   }
   reply.raw = vexmoor::test::receiveAll(fd);
   ::close(fd);
   reply.status = statusOf(reply.raw);
   reply.answered = reply.status != 0;
   return reply;
}

TEST(EndToEndRequestPathTests, BodiesAreReadOnlyForAdmittedPeersAndGivenBackAfter)
{
   TempDir dir;
   MonitorProcess monitor(dir, {}, "right-secret", freedMemoryGoesBack);
   ASSERT_EQ(401, sendRaw(monitor.socketPath(), postRequest("/log_metrics", kMetric, "")).status);
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   const long peakBefore = statusKb(monitor.pid(), "VmHWM");
   ASSERT_LT(0, peakBefore);

   // Ten peers without the secret at once, each announcing 64 MiB - 1 and
   // sending 63 MiB: all are refused from their header block.
   const std::string head = "POST /log_metrics HTTP/1.1\r\nContent-Length: 67108863\r\n\r\n";
   std::vector<int> statuses(10, 0);
   std::vector<std::thread> peers;
   for (int i = 0; i < 10; ++i)
   {
      peers.emplace_back([&, i] {
         statuses[i] = sendHeadThenBody(monitor.socketPath(), head, 63 * 1024 * 1024).status;
      });
   }
   for (std::thread& peer : peers)
      peer.join();
   EXPECT_EQ(std::vector<int>(10, 401), statuses);
   // Far less than a single one of those bodies.
   EXPECT_GT(16 * 1024, statusKb(monitor.pid(), "VmHWM") - peakBefore);

   // A large body from an admitted peer is read, refused by its handler,
   // and its memory goes back once the request has ended.
   const long residentBefore = statusKb(monitor.pid(), "VmRSS");
   const std::size_t large = 48 * 1024 * 1024;
   HttpReply reply = sendHeadThenBody(monitor.socketPath(),
                                      "POST /log_metrics HTTP/1.1\r\nX-VX-Monitor-Shared-Secret: "
                                      "right-secret\r\nContent-Length: " +
                                          std::to_string(large) + "\r\n\r\n",
                                      large);
   EXPECT_EQ(400, reply.status) << reply.raw;
   // The body was read, and the peak stayed within what a body may cost
   // (1.5 times its size). Memory the allocator kept from earlier requests
   // may take part of it, so the rise is not the body's whole size, and the
   // kernel keeps its peak counter lazily: the margins are wide.
   const long peakRise = statusKb(monitor.pid(), "VmHWM") - peakBefore;
   EXPECT_LT(static_cast<long>(large / 2 / 1024), peakRise);
   EXPECT_GT(static_cast<long>(large * 3 / 2 / 1024 + 8 * 1024), peakRise);
   long residentAfter = 0;
   EXPECT_TRUE(vexmoor::test::pollUntil([&] {
      residentAfter = statusKb(monitor.pid(), "VmRSS");
      return residentAfter - residentBefore < 16 * 1024;
   })) << residentBefore
       << " kB before, " << residentAfter << " kB after";
}

TEST(EndToEndRequestPathTests, RepeatedRefusalsDoNotFloodTheServiceLog)
{
   TempDir dir;
   MonitorProcess monitor(dir);
   ASSERT_EQ(200, monitor
                      .post("/log_message",
                            R"({"program-identity":"peer","log-level":1,"message":"older entry"})")
                      .status);

   const std::string longPath = "/" + std::string(8000, 'p');
   int answered = 0;
   for (int i = 0; i < 600; ++i)
      answered +=
          sendRaw(monitor.socketPath(), "GET " + longPath + " HTTP/1.1\r\n\r\n").status == 404;
   for (int i = 0; i < 100; ++i)
   {
      answered +=
          sendRaw(monitor.socketPath(), postRequest("/log_metrics", kMetric, "")).status == 401;
      answered += sendRaw(monitor.socketPath(), "GARBAGE\r\n\r\n").status == 400;
   }
   EXPECT_EQ(800, answered);

   const std::string logDir = monitor.dataPath() + "/log/";
   const std::string log = readWholeFile(logDir + "vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("[peer] older entry")) << log.substr(0, 2000);
   EXPECT_EQ(1u, countOf(log, "Handler not found for uri: /ppp")) << log.substr(0, 2000);
   EXPECT_EQ(1u, countOf(log, "Request refused with status 401")) << log.substr(0, 2000);
   EXPECT_EQ(1u, countOf(log, "Request refused with status 400")) << log.substr(0, 2000);
   // The logged target is cut, with a marker.
   EXPECT_EQ(std::string::npos, log.find(std::string(300, 'p')));
   EXPECT_NE(std::string::npos, log.find("more bytes]"));
   struct stat info;
   EXPECT_NE(0, ::stat((logDir + "vexmoor-server.rotated.log").c_str(), &info));
}

TEST(EndToEndRequestPathTests, FramingThatCouldSmuggleABodyIsRefusedBeforeTheBody)
{
   TempDir dir;
   MonitorProcess monitor(dir);
   const std::string secret = "X-VX-Monitor-Shared-Secret: " + monitor.secret() + "\r\n";
   const std::string body = kMetric;
   const std::string length = std::to_string(body.size());
   struct Case
   {
      std::string head;
      std::size_t bodyBytes;
      int status;
   };
   const Case cases[] = {
       {"POST /log_metrics HTTP/1.1\r\n" + secret + "Content-Length: " + length +
            "\r\nContent-Length: 5\r\n\r\n",
        0, 400},
       // Only the head is sent: the answer cannot wait for the chunks.
       {"POST /log_metrics HTTP/1.1\r\n" + secret + "Transfer-Encoding: chunked\r\n\r\n", 0, 501},
       {"POST /log_metrics HTTP/1.1\r\n" + secret +
            "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n",
        0, 501},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.status, sendHeadThenBody(monitor.socketPath(), c.head, c.bodyBytes).status)
          << c.head;
   EXPECT_EQ(std::string::npos, monitor.stderrText().find("door::kept"));

   // The same length twice is no conflict.
   EXPECT_EQ(200, sendRaw(monitor.socketPath(),
                          "POST /log_metrics HTTP/1.1\r\n" + secret + "Content-Length: " + length +
                              "\r\ncontent-length: " + length + "\r\n\r\n" + body)
                      .status);
   EXPECT_TRUE(monitor.waitForStderr("door::kept 1"));
}

// The daemon at a descriptor limit far below the peers it sees: it takes as
// many as its reserve allows, keeps the others waiting, and serves them all.
TEST(EndToEndRequestPathTests, ServesMorePeersThanItsDescriptorLimitAllows)
{
   TempDir dir;
   MonitorProcess monitor(dir, {}, "e2e-secret", [] {
      rlimit limit = {64, 64};
      ::setrlimit(RLIMIT_NOFILE, &limit);
   });

   // Each writes its request as it connects, as a local peer does: one that
   // sends nothing for a quarter of a second is overdue, and its own user's
   // next peer may take its place.
   std::vector<int> peers;
   for (int i = 0; i < 120; ++i)
   {
      const int fd = vexmoor::test::connectUnixSocket(monitor.socketPath());
      ASSERT_LE(0, fd) << i;
      peers.push_back(fd);
      ASSERT_TRUE(
          vexmoor::test::sendAll(fd, postRequest("/log_metrics", kMetric, monitor.secret())));
   }
   int served = 0;
   for (int fd : peers)
   {
      served += vexmoor::test::receiveAll(fd).compare(0, 12, "HTTP/1.1 200") == 0;
      ::close(fd);
   }
   EXPECT_EQ(120, served);

   int status = 0;
   EXPECT_EQ(0, ::waitpid(monitor.pid(), &status, WNOHANG)) << monitor.stderrText();
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
}

// Under a limit on open files that leaves no room for a single connection
// beside the descriptors it keeps for itself, the daemon does not start.
TEST(EndToEndRequestPathTests, ADaemonWithoutRoomForConnectionsDoesNotStart)
{
   TempDir dir;
   const std::string errFile = dir.file("monitor.err");
   const std::string dataPath = dir.file("data");
   const pid_t pid = ::fork();
   if (pid == 0)
   {
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::setenv("VX_MONITOR_SHARED_SECRET", "e2e-secret", 1);
      rlimit limit = {36, 36};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      execMonitor({"--config-file=none", "--monitor-domain-socket=" + dir.file("sockets/s"),
                   "--monitor-data-path=" + dataPath, "--monitor-create-data-dirs=1",
                   "--monitor-rrd-enabled=0"});
   }
   ASSERT_LT(0, pid);
   EXPECT_EQ(1, vexmoor::test::waitForExit(pid));

   const std::string refusal = "No connection fits beside the descriptors kept in reserve";
   const std::string err = readWholeFile(errFile);
   EXPECT_NE(std::string::npos, err.find(refusal)) << err;
   EXPECT_NE(std::string::npos, err.find("open-files-limit=36")) << err;
   const std::string log = readWholeFile(dataPath + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find(refusal)) << log;
   // Nothing is left listening, nor a socket file.
   struct stat info;
   EXPECT_NE(0, ::stat(dir.file("sockets/s").c_str(), &info));
}

// In a forked child, as the given user: connects all its peers first, then
// sends each request in two pieces, so that the daemon waits for the rest of
// each; the count of those answered 200 is the exit status.
[[noreturn]] void askAsUser(uid_t uid, const std::string& socketPath, int peerCount,
                            const std::string& request)
{
   if (!vexmoor::test::becomeUser(uid, uid))
      ::_exit(255);
   std::vector<int> peers;
   for (int i = 0; i < peerCount; ++i)
      peers.push_back(vexmoor::test::connectUnixSocket(socketPath));
   for (int fd : peers)
      vexmoor::test::sendAll(fd, request.substr(0, 30));
   for (int fd : peers)
      vexmoor::test::sendAll(fd, request.substr(30));
   int served = 0;
   for (int fd : peers)
      served += vexmoor::test::receiveAll(fd).compare(0, 12, "HTTP/1.1 200") == 0;
   ::_exit(served);
}

TEST(EndToEndRequestPathTests, ManyPeersAtOnceAreAllServed)
{
   TempDir dir;
   // The other users must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir);

   // More than the connection cap, from users that each stay below their
   // own bound: the rest wait until others are done.
   const std::string request = postRequest("/log_metrics", kMetric, monitor.secret());
   const int users = 10;
   const int peersPerUser = 60;
   std::vector<pid_t> children;
   for (int i = 0; i < users; ++i)
   {
      const pid_t child = ::fork();
      if (child == 0)
         askAsUser(static_cast<uid_t>(60000 + i), monitor.socketPath(), peersPerUser, request);
      ASSERT_LT(0, child);
      children.push_back(child);
   }
   int served = 0;
   for (pid_t child : children)
      served += vexmoor::test::waitForExit(child);
   EXPECT_EQ(users * peersPerUser, served);
}

} // namespace
} // namespace e2e
} // namespace kestrad
