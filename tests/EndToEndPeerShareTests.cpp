// The real daemon shared by peers of which one misbehaves: a body announced
// where none is taken, large bodies that hold the budget while small ones
// arrive, and a local user who opens many connections and sends nothing.
// The others are served meanwhile.
#include <algorithm>
#include <string>
#include <vector>

#include <poll.h>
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
    R"({"scope":"share","type":"gauge","unit":"","ts":1700000000,"name":"kept","value":1})";
// What the daemon may hold of a body below its limit.
const std::size_t kLargestBody = 64 * 1024 * 1024 - 1;

int statusOf(const std::string& reply)
{
   return reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.size() >= 12
              ? std::stoi(reply.substr(9, 3))
              : 0;
}

// Connected, with the bytes sent and nothing more: the caller reads or closes.
int sendWithoutEnding(const std::string& socketPath, const std::string& bytes)
{
   const int fd = vexmoor::test::connectUnixSocket(socketPath);
   if (fd >= 0)
      vexmoor::test::sendAll(fd, bytes);
   return fd;
}

std::string postHead(const std::string& uri, std::size_t length, const std::string& secret)
{
   std::string head = "POST " + uri + " HTTP/1.1\r\n";
   if (!secret.empty())
      head += "X-VX-Monitor-Shared-Secret: " + secret + "\r\n";
   return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

bool closedByServer(int fd)
{
   pollfd end = {fd, POLLRDHUP, 0};
   return ::poll(&end, 1, 0) > 0;
}

TEST(EndToEndPeerShareTests, ARouteThatReadsItsQueryRefusesBodiesUnread)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   // The chart route needs no secret: bodies announced to it, and never
   // sent, must hold nothing that the peers with the secret need.
   std::vector<int> chartPeers;
   for (int i = 0; i < 4; ++i)
   {
      chartPeers.push_back(sendWithoutEnding(
          monitor.socketPath(), postHead("/rrd_export_flot?start=-1h", kLargestBody, "")));
   }
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   // A large body with the secret is read (and refused by its handler).
   const std::string junk(8 * 1024 * 1024, 'j');
   EXPECT_EQ(400, sendRaw(monitor.socketPath(),
                          postHead("/log_metrics", junk.size(), monitor.secret()) + junk)
                      .status);

   for (int fd : chartPeers)
   {
      EXPECT_EQ(413, statusOf(vexmoor::test::receiveAll(fd)));
      ::close(fd);
   }
}

TEST(EndToEndPeerShareTests, SmallBodiesAreServedWhileLargeOnesHoldTheBudget)
{
   TempDir dir;
   MonitorProcess monitor(dir);

   // Four peers with the secret announce the largest bodies and send them
   // slowly: together they hold the whole budget of large bodies.
   const std::string part(1024 * 1024, 'p');
   std::vector<int> slowPeers;
   for (int i = 0; i < 4; ++i)
   {
      slowPeers.push_back(sendWithoutEnding(
          monitor.socketPath(), postHead("/log_metrics", kLargestBody, monitor.secret()) + part));
   }

   // An ordinary metric is not held back by them; another large body is.
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   EXPECT_TRUE(monitor.waitForStderr("share::kept 1"));
   const std::size_t large = 2 * 1024 * 1024;
   EXPECT_EQ(
       503,
       sendRaw(monitor.socketPath(), postHead("/log_metrics", large, monitor.secret())).status);

   // Once they give up, their share is back.
   for (int fd : slowPeers)
      ::close(fd);
   const std::string junk(large, 'j');
   int status = 0;
   EXPECT_TRUE(vexmoor::test::pollUntil([&] {
      status =
          sendRaw(monitor.socketPath(), postHead("/log_metrics", large, monitor.secret()) + junk)
              .status;
      return status != 503;
   }));
   EXPECT_EQ(400, status);
}

// In the forked child, as the unprivileged user: opens `opened` connections
// and sends nothing on any, waits until the daemon has closed all but its
// bound of them, reports how many it holds, and once told to, whether the
// daemon still left them open. The report is a line on the pipe.
[[noreturn]] void holdIdleConnections(const std::string& socketPath, int opened, int report, int go)
{
   rlimit limit = {4096, 4096};
   if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || !vexmoor::test::dropToUnprivilegedUser())
      ::_exit(2);
   std::vector<int> peers;
   for (int i = 0; i < opened; ++i)
   {
      const int fd = vexmoor::test::connectUnixSocket(socketPath);
      if (fd < 0)
         ::_exit(3);
      peers.push_back(fd);
   }
   std::size_t open = 0;
   vexmoor::test::pollUntil([&] {
      open = std::count_if(peers.begin(), peers.end(), [](int fd) { return !closedByServer(fd); });
      // The daemon's bound per user.
      return open <= 64;
   });
   std::string line = "held " + std::to_string(open) + "\n";
   if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ::_exit(4);
   char byte = 0;
   if (::read(go, &byte, 1) != 1)
      ::_exit(5);
   open = std::count_if(peers.begin(), peers.end(), [](int fd) { return !closedByServer(fd); });
   line = "still " + std::to_string(open) + "\n";
   if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ::_exit(4);
   ::_exit(0);
}

std::string readLine(int fd)
{
   std::string line;
   char c = 0;
   while (::read(fd, &c, 1) == 1 && c != '\n')
      line += c;
   return line;
}

TEST(EndToEndPeerShareTests, OneUsersIdleConnectionsDoNotLockOthersOut)
{
   TempDir dir;
   // The unprivileged user must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir);

   int report[2];
   int go[2];
   ASSERT_EQ(0, ::pipe(report));
   ASSERT_EQ(0, ::pipe(go));
   // More than the daemon's 512 connections and its backlog of 128 together.
   const pid_t holder = ::fork();
   if (holder == 0)
   {
      ::close(report[0]);
      ::close(go[1]);
      holdIdleConnections(monitor.socketPath(), 700, report[1], go[0]);
   }
   ASSERT_LT(0, holder);
   ::close(report[1]);
   ::close(go[0]);

   // The user keeps its bound of connections; the others were closed at once.
   EXPECT_EQ("held 64", readLine(report[0]));
   // Root is served while the user still holds them all.
   EXPECT_EQ(200, monitor.post("/log_metrics", kMetric).status);
   ASSERT_EQ(1, ::write(go[1], "g", 1));
   EXPECT_EQ("still 64", readLine(report[0]));
   EXPECT_EQ(0, vexmoor::test::waitForExit(holder));
   ::close(report[0]);
   ::close(go[1]);

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos,
             log.find("uid " + std::to_string(vexmoor::test::kUnprivilegedUid) + " already has 64"))
       << log;
}

} // namespace
} // namespace e2e
} // namespace kestrad
