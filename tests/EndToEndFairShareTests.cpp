// Places shared fairly by user, whatever another user's peers do: they drip a
// byte now and then, send one and stall, or are reopened as fast as they are
// closed. Root's posts are each answered within a bound, root's reply read
// steadily is never cut, and root's connects are never turned away at the
// socket.
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "MonitorProcess.hpp"
#include "PeerShareSupport.hpp"

namespace kestrad {
namespace e2e {
namespace {

using std::chrono::milliseconds;
using vexmoor::test::TempDir;

// The attacker: a byte within every second.
constexpr milliseconds kDripPeriod(900);

TEST(EndToEndFairShareTests, AnotherUsersPeersThatDripOrStallHoldNoPostBack)
{
   struct Case
   {
      const char* name;
      rlim_t files;
      std::size_t peers;
      milliseconds dripPeriod;
   };
   const std::vector<Case> cases = {
       {"a byte every 0.9 s, at 64 descriptors (about fifteen places)", 64, 160, kDripPeriod},
       {"a byte every 0.9 s, more peers than the 512 places", 4096, 640, kDripPeriod},
       {"one byte, then nothing, at 64 descriptors", 64, 300, milliseconds(0)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      TempDir dir;
      ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
      MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(c.files));
      OtherUser other([&](OtherUser& user) {
         keepPeers(user, monitor.socketPath(), c.peers, "G", c.dripPeriod);
      });
      ASSERT_EQ("holding", other.nextLine());

      // Ten at a time, for as many seconds as the other user's peers drip.
      const std::vector<int> statuses = postsAtOnce(monitor, 10, 10, 10);
      other.go();
      const std::string reopened = other.nextLine();
      EXPECT_EQ(0, other.exitStatus());
      EXPECT_EQ(std::vector<int>(100, 200), statuses) << reopened;
   }
}

// Root asks for a large export and reads it steadily, far above the least
// rate, for seconds, while another user's dripping peers come for every place:
// root holds one place, within its share, and its reply comes whole.
TEST(EndToEndFairShareTests, ARootReplyReadSteadilyIsWholeWhileAnotherUserTakesEveryPlace)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string xml = dir.file("large.xml");
   const std::string fake = dir.file("fake-rrdtool");
   std::ofstream(xml) << exportXml(200);
   std::ofstream(fake) << "#!/bin/sh\nexec cat '" << xml << "'\n";
   ASSERT_EQ(0, ::chmod(fake.c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + fake}, "e2e-secret",
                          withOpenFilesLimit(64));

   const int fd = vexmoor::test::connectUnixSocket(monitor.socketPath());
   ASSERT_GE(fd, 0);
   const int receiveBuffer = 4096;
   ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
   ASSERT_TRUE(vexmoor::test::boundReceiveWait(fd, std::chrono::seconds(30)));
   ASSERT_TRUE(vexmoor::test::sendAll(fd, largeChartRequest("-1d")));

   std::string reply;
   char buffer[16 * 1024];
   const auto readSome = [&] {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got > 0)
         reply.append(buffer, static_cast<std::size_t>(got));
      return got > 0;
   };
   // The reply has begun, and waits for root, when the other user comes.
   ASSERT_TRUE(readSome());
   OtherUser other(
       [&](OtherUser& user) { keepPeers(user, monitor.socketPath(), 160, "G", kDripPeriod); });
   ASSERT_EQ("holding", other.nextLine());
   // About 320 KB a second.
   while (readSome())
      std::this_thread::sleep_for(milliseconds(50));
   ::close(fd);
   other.go();
   other.nextLine();
   EXPECT_EQ(0, other.exitStatus());

   ASSERT_EQ(200, statusOf(reply)) << reply.substr(0, 300);
   const std::size_t headEnd = reply.find("\r\n\r\n") + 4;
   const std::string body = reply.substr(headEnd);
   EXPECT_LT(1000u * 1000u, body.size());
   EXPECT_NE(std::string::npos,
             reply.substr(0, headEnd).find("Content-Length: " + std::to_string(body.size())));
   rapidjson::Document json;
   json.Parse(body.data(), body.size());
   EXPECT_FALSE(json.HasParseError()) << json.GetErrorOffset() << " of " << body.size();
}

// Root's connects, made as curl makes them on a Unix socket (non-blocking, so
// that a full backlog would refuse them at once), while another user's 700
// silent peers are reopened as fast as the daemon closes them: the socket
// takes every one, and each is answered.
TEST(EndToEndFairShareTests, ANonBlockingConnectBehindAReconnectingFloodIsTaken)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(64));
   OtherUser other([&](OtherUser& user) { keepPeers(user, monitor.socketPath(), 700, ""); });
   ASSERT_EQ("holding", other.nextLine());

   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   monitor.socketPath().copy(address.sun_path, sizeof(address.sun_path) - 1);
   const std::string request = postRequest("/log_metrics", kMetric, monitor.secret());
   int refused = 0;
   std::vector<int> statuses;
   for (int i = 0; i < 100; ++i)
   {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      {
         EXPECT_EQ(EAGAIN, errno);
         ++refused;
         ::close(fd);
         continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int status = 0;
      if (vexmoor::test::boundReceiveWait(fd, std::chrono::seconds(10)) &&
          vexmoor::test::sendAll(fd, request))
         status = statusOf(vexmoor::test::receiveAll(fd));
      statuses.push_back(status);
      ::close(fd);
   }
   other.go();
   const std::string reopened = other.nextLine();
   EXPECT_EQ(0, other.exitStatus());
   EXPECT_EQ(0, refused) << reopened;
   EXPECT_EQ(std::vector<int>(100 - refused, 200), statuses) << reopened;
}

} // namespace
} // namespace e2e
} // namespace kestrad
