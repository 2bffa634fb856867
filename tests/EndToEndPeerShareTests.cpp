// The real daemon shared by peers of which one misbehaves: a body announced
// where none is taken, large bodies that hold the budget while small ones
// arrive, a local user who opens many connections and sends nothing, or asks
// for charts and never reads them, at any limit on descriptors. The others
// are served meanwhile, and a burst of whole requests is served in full.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <monitor/rrd/RRDGraph.hpp>

#include "MonitorProcess.hpp"
#include "PeerShareSupport.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::monitor::rrd::RRDGraphLimits;
using vexmoor::test::TempDir;

// What the daemon may hold of a body below its limit.
const std::size_t kLargestBody = 64 * 1024 * 1024 - 1;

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

// The log entry of a place given up to a newcomer of the same user, and of
// one given up by a user above its share to root's (user: "uid N").
std::string ownPeerGivesWay(const std::string& user)
{
   return "Connection closed for want of places: the peer of " + user +
          " that progressed least, overdue";
}
std::string userAboveItsShareGivesWay(const std::string& user)
{
   return "Connection closed for want of places: " + user +
          " holds more places than uid 0, which waits for one";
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

// As the other user: opens `opened` connections and sends nothing on any,
// waits until the daemon has closed all but heldAtMost of them, reports how
// many it holds, and once told to, how many the daemon still left open.
void holdIdleConnections(OtherUser& user, const std::string& socketPath, std::size_t opened,
                         std::size_t heldAtMost)
{
   std::vector<int> peers;
   for (std::size_t i = 0; i < opened; ++i)
   {
      const int fd = vexmoor::test::connectUnixSocket(socketPath);
      if (fd < 0)
         ::_exit(3);
      peers.push_back(fd);
   }
   std::size_t open = 0;
   vexmoor::test::pollUntil([&] { return (open = openOnes(peers)) <= heldAtMost; });
   user.report("held " + std::to_string(open));
   user.awaitGo();
   user.report("still " + std::to_string(openOnes(peers)));
}

TEST(EndToEndPeerShareTests, OneUsersIdleConnectionsDoNotLockOthersOut)
{
   TempDir dir;
   // The unprivileged user must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   // Descriptors for every place.
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(4096));

   // More than the daemon's 512 places and its backlog of 128 together.
   const std::size_t places = 512;
   OtherUser idleUser(
       [&](OtherUser& user) { holdIdleConnections(user, monitor.socketPath(), 700, places); });

   // The user keeps as many places as there are; the connections beyond them
   // waited for one, and took those of its own that had sent nothing within
   // their grace.
   EXPECT_EQ("held " + std::to_string(places), idleUser.nextLine());
   // Root is served while the user holds them: one of them goes to it.
   EXPECT_EQ(200, postWithinBound(monitor));
   idleUser.go();
   EXPECT_EQ("still " + std::to_string(places - 1), idleUser.nextLine());
   EXPECT_EQ(0, idleUser.exitStatus());

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   const std::string uid = "uid " + std::to_string(vexmoor::test::kUnprivilegedUid);
   EXPECT_NE(std::string::npos, log.find(ownPeerGivesWay(uid))) << log;
   EXPECT_NE(std::string::npos, log.find(userAboveItsShareGivesWay(uid))) << log;
}

// A daemon with few descriptors has few places, and a user's share of them
// is as small: one user's idle connections keep no other user waiting.
TEST(EndToEndPeerShareTests, SharesHoldAtAnyDescriptorLimit)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(64));

   // Far more than the places that 64 descriptors leave.
   const std::size_t opened = 100;
   OtherUser idleUser([&](OtherUser& user) {
      holdIdleConnections(user, monitor.socketPath(), opened, opened - 1);
   });
   const std::string held = idleUser.nextLine();
   EXPECT_EQ(0u, held.find("held ")) << held;
   for (int i = 0; i < 3; ++i)
      EXPECT_EQ(200, postWithinBound(monitor)) << i;
   idleUser.go();
   EXPECT_EQ(0u, idleUser.nextLine().find("still "));
   EXPECT_EQ(0, idleUser.exitStatus());
}

// Chart data of a metric just posted, with RRD files kept, as soon as the
// daemon answers it whole; then the resident size.
std::string chartOfAFreshMetric(const MonitorProcess& monitor)
{
   const std::string ts = std::to_string(static_cast<long>(std::time(nullptr)));
   EXPECT_EQ(200, monitor
                      .post("/log_metrics", R"({"scope":"chart","type":"gauge","unit":"","ts":)" +
                                                ts + R"(,"name":"cpu","value":1})")
                      .status);
   const std::string request =
       chartRequest("start=-1d&data[]=DEF,a,chart.cpu,cpu,AVERAGE&xport[]=a,a");
   EXPECT_TRUE(vexmoor::test::pollUntil(
       [&] { return sendRaw(monitor.socketPath(), request).status == 200; }));
   return request;
}

// Many processes of another user ask for chart data in a loop, each again as
// soon as it is answered, most of them 503 (the export slots and the places of
// waiting handlers are taken): the daemon serves them in turns with the rest
// of its work, root among it, and what the flood made goes once it ends.
TEST(EndToEndPeerShareTests, AFloodOfPeersLeavesNoMemoryBehind)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1", "--monitor-stderr-enabled=0"},
                          "e2e-secret", freedMemoryGoesBack);
   const std::string request = chartOfAFreshMetric(monitor);
   EXPECT_EQ(200, postWithinBound(monitor));
   const long before = statusKb(monitor.pid(), "VmRSS");

   OtherUser flood([&](OtherUser& user) {
      std::vector<pid_t> peers;
      for (int i = 0; i < 200; ++i)
      {
         const pid_t pid = ::fork();
         if (pid == 0)
         {
            for (int r = 0; r < 100; ++r)
               statusWithin(monitor.socketPath(), request, 10);
            ::_exit(0);
         }
         peers.push_back(pid);
      }
      for (const pid_t pid : peers)
         vexmoor::test::waitForExit(pid);
      user.report("flooded");
   });
   // Root is served while it lasts.
   EXPECT_EQ(200, postWithinBound(monitor));
   EXPECT_EQ("flooded", flood.nextLine());
   EXPECT_EQ(0, flood.exitStatus());

   long after = 0;
   EXPECT_TRUE(vexmoor::test::pollUntil([&] {
      after = statusKb(monitor.pid(), "VmRSS");
      return after - before < kResidentSlackKb;
   })) << before
       << " kB before, " << after << " kB after";
}

// At few descriptors (about fifteen places), another user's idle connections,
// each opened again as soon as the daemon closes it, far more than the places
// and the backlog together: root's posts, ten at a time, are each answered.
TEST(EndToEndPeerShareTests, AnotherUsersReopenedIdleConnectionsHoldNoPostBack)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(64));
   OtherUser idleUser([&](OtherUser& user) { keepPeers(user, monitor.socketPath(), 300, ""); });
   EXPECT_EQ("holding", idleUser.nextLine());

   const std::vector<int> statuses = postsAtOnce(monitor, 10, 10, 10);
   idleUser.go();
   const std::string reopened = idleUser.nextLine();
   EXPECT_EQ(0u, reopened.find("reopened ")) << reopened;
   EXPECT_EQ(0, idleUser.exitStatus());
   EXPECT_EQ(std::vector<int>(100, 200), statuses) << reopened;
   // The other user's newcomers beyond the places and those that wait for
   // one were answered at once, so that root's waited behind none of them for
   // long.
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("Connection refused for want of places: uid " +
                                         std::to_string(vexmoor::test::kUnprivilegedUid) +
                                         " holds the most of the newcomers that wait for a place"))
       << log;
}

// Connections of the test's own user that send nothing; -1 for one that
// could not connect.
std::vector<int> idleConnections(const std::string& socketPath, int count)
{
   std::vector<int> idle;
   for (int i = 0; i < count; ++i)
      idle.push_back(vexmoor::test::connectUnixSocket(socketPath));
   return idle;
}

// A user's own leak (connections opened and left idle, more than the places)
// costs that user its oldest idle connections, never its whole requests: its
// newcomers take the places of its own oldest idle ones, which are answered
// 503 as they go.
TEST(EndToEndPeerShareTests, AUsersOwnIdleConnectionsCostItNoWholeRequest)
{
   TempDir dir;
   // Descriptors for every place.
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(4096));

   // More than the 512 places; the rest wait in the backlog.
   const std::vector<int> idle = idleConnections(monitor.socketPath(), 600);
   ASSERT_EQ(0, std::count(idle.begin(), idle.end(), -1));
   // Each answered within a bound far below the seconds a request was kept
   // waiting for before, while places became free only at the deadline.
   const std::string request = postRequest("/log_metrics", kMetric, monitor.secret());
   for (int i = 0; i < 20; ++i)
      EXPECT_EQ(200, statusWithin(monitor.socketPath(), request, 2)) << i;

   // The idle ones that gave their places are told why.
   std::size_t told = 0;
   for (int fd : idle)
   {
      if (closedByServer(fd))
      {
         const std::string reply = vexmoor::test::receiveAll(fd);
         EXPECT_EQ(503, statusOf(reply)) << reply;
         EXPECT_NE(std::string::npos, reply.find("\r\nRetry-After: 1\r\n")) << reply;
         ++told;
      }
      ::close(fd);
   }
   EXPECT_LE(20u, told);
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find(ownPeerGivesWay("uid " + std::to_string(::getuid()))))
       << log;
}

// At few descriptors, a user's idle connections and a burst of its own posts:
// every post gets a status (200, or 503 with a time to try again), never a
// close without one.
TEST(EndToEndPeerShareTests, EveryPostGetsAStatusAtAnyDescriptorLimit)
{
   TempDir dir;
   MonitorProcess monitor(dir, {}, "e2e-secret", withOpenFilesLimit(64));
   const std::vector<int> idle = idleConnections(monitor.socketPath(), 100);
   ASSERT_EQ(0, std::count(idle.begin(), idle.end(), -1));

   const std::vector<int> statuses = postsAtOnce(monitor, 40, 5, 30);
   for (int fd : idle)
      ::close(fd);

   ASSERT_EQ(200u, statuses.size());
   const std::size_t answered =
       std::count_if(statuses.begin(), statuses.end(), [](int status) { return status == 200; });
   const std::size_t refused = std::count(statuses.begin(), statuses.end(), 503);
   EXPECT_EQ(statuses.size(), answered + refused)
       << answered << " answered 200, " << refused << " 503";
}

// Chart data needs no secret: a user who asks for exports and never reads
// the replies holds places whose replies wait for it. A daemon with few
// descriptors, so that its places fill within the connection deadline.
TEST(EndToEndPeerShareTests, UnreadChartRepliesDoNotKeepOthersWaiting)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"}, "e2e-secret", withOpenFilesLimit(64));
   const std::string ts = std::to_string(static_cast<long>(std::time(nullptr)));
   ASSERT_EQ(200, monitor
                      .post("/log_metrics", R"({"scope":"chart","type":"gauge","unit":"","ts":)" +
                                                ts + R"(,"name":"cpu","value":1})")
                      .status);

   // A year of many series: a reply larger than the socket takes.
   std::string query = "start=-1y&end=now";
   for (int i = 0; i < 24; ++i)
   {
      const std::string name = "a" + std::to_string(i);
      query += "&data[]=DEF," + name + ",chart.cpu,cpu,AVERAGE&xport[]=" + name + "," + name;
   }
   const std::string request = chartRequest(query);
   HttpReply reply;
   ASSERT_TRUE(vexmoor::test::pollUntil([&] {
      reply = sendRaw(monitor.socketPath(), request);
      return reply.status == 200;
   }));
   ASSERT_LT(512u * 1024u, reply.body.size());

   // Threads that ask and read the status line only, holding the
   // connections answered 200, until the daemon gives the places of 20 of
   // them to their newer ones: the user holds its share of places whose
   // replies wait for it. Each ask that is not held (every export slot of the
   // user busy) is asked again a little later; on a busy machine the places
   // may take many seconds to fill. None is closed without a status line.
   OtherUser reader([&](OtherUser& user) {
      std::atomic<bool> stop(false);
      std::atomic<int> closedUnanswered(0);
      std::mutex heldMutex;
      std::vector<int> held;
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
      {
         threads.emplace_back([&] {
            while (!stop)
            {
               const int fd = vexmoor::test::connectUnixSocket(monitor.socketPath());
               if (fd < 0)
                  continue;
               vexmoor::test::sendAll(fd, request);
               char status[12];
               const ssize_t got = ::recv(fd, status, sizeof(status), MSG_WAITALL);
               if (got == sizeof(status) && statusOf(std::string(status, sizeof(status))) == 200)
               {
                  std::lock_guard<std::mutex> lock(heldMutex);
                  held.push_back(fd);
                  continue;
               }
               ::close(fd);
               if (got <= 0)
                  ++closedUnanswered;
               std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
         });
      }
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      std::size_t reclaimed = 0;
      while (reclaimed < 20 && std::chrono::steady_clock::now() < giveUp)
      {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
         std::lock_guard<std::mutex> lock(heldMutex);
         reclaimed = held.size() - openOnes(held);
      }
      {
         std::lock_guard<std::mutex> lock(heldMutex);
         user.report("held " + std::to_string(held.size()) + ", of which " +
                     std::to_string(reclaimed) + " gave their places, " +
                     std::to_string(closedUnanswered.load()) + " closed unanswered");
      }
      user.awaitGo();
      stop = true;
      for (std::thread& thread : threads)
         thread.join();
   });

   // Root is served meanwhile: one of the places whose reply its reader did
   // not take within a second goes to it, every time.
   const std::string held = reader.nextLine();
   EXPECT_EQ(0u, held.find("held ")) << held;
   EXPECT_NE(std::string::npos, held.find(", 0 closed unanswered")) << held;
   for (int i = 0; i < 3; ++i)
      EXPECT_EQ(200, postWithinBound(monitor)) << i << ", " << held;
   reader.go();
   EXPECT_EQ(0, reader.exitStatus());

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   const std::string uid = "uid " + std::to_string(vexmoor::test::kUnprivilegedUid);
   EXPECT_NE(std::string::npos, log.find(ownPeerGivesWay(uid))) << held << "\n" << log;
   EXPECT_NE(std::string::npos, log.find(userAboveItsShareGivesWay(uid))) << held << "\n" << log;
}

// What the daemon holds at most of the replies that their peers have not
// taken yet.
const std::size_t kReplyBudget = 64 * 1024 * 1024;

// As the other user, on threads of its own: asks for the chart with a small
// receive buffer and reads its status line only, keeping the connections
// answered 200, until the daemon keeps `fill` of them open at once, and asks
// no more. Reports how many it holds, and holds them until told to go on.
void holdUnreadCharts(OtherUser& user, const std::string& socketPath, const std::string& request,
                      std::size_t fill)
{
   std::atomic<bool> stop(false);
   std::mutex heldMutex;
   std::vector<int> held;
   std::vector<std::thread> threads;
   for (int t = 0; t < 2; ++t)
   {
      threads.emplace_back([&] {
         while (!stop)
         {
            const int fd = vexmoor::test::connectUnixSocket(socketPath);
            if (fd < 0)
               continue;
            const int receiveBuffer = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
            vexmoor::test::sendAll(fd, request);
            char status[12];
            if (::recv(fd, status, sizeof(status), MSG_WAITALL) == sizeof(status) &&
                statusOf(std::string(status, sizeof(status))) == 200)
            {
               std::lock_guard<std::mutex> lock(heldMutex);
               held.push_back(fd);
               continue;
            }
            // Every export slot of the user busy, or no room yet.
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
      });
   }
   // Replies end at the daemon's connection deadline, and the latest ones
   // take their place: on a busy machine the budget may take a while to
   // fill.
   std::size_t open = 0;
   vexmoor::test::pollUntil([&] {
      std::lock_guard<std::mutex> lock(heldMutex);
      return (open = openOnes(held)) >= fill;
   });
   stop = true;
   for (std::thread& thread : threads)
      thread.join();
   user.report("held " + std::to_string(open));
   user.awaitGo();
   for (int fd : held)
      ::close(fd);
}

// Chart replies that a user without the secret asks for and never reads past
// the status line fill the replies' budget; another user's export of about
// 1.5 MB, within its share of the budget, takes the room of the one of them
// that progressed least, at once. The unread ones are of the largest export's
// size, about 2.5 MB, so that 26 of them fill the budget.
TEST(EndToEndPeerShareTests, UnreadLargeRepliesMakeRoomForAnotherUsersExport)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string largeXml = dir.file("large.xml");
   const std::string unreadXml = dir.file("unread.xml");
   const std::string fake = dir.file("fake-rrdtool");
   std::ofstream(largeXml) << exportXml(350);
   std::ofstream(unreadXml) << exportXml(401);
   std::ofstream(fake) << "#!/bin/sh\ncase \"$*\" in *--start=-3d*) exec cat '" << unreadXml
                       << "' ;; esac\nexec cat '" << largeXml << "'\n";
   ASSERT_EQ(0, ::chmod(fake.c_str(), 0755));
   ASSERT_GE(RRDGraphLimits::kMaxOutputBytes, readWholeFile(unreadXml).size());
   // Freed memory goes back at once: the sanitizers' quarantine would have
   // every large reply touch fresh pages.
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + fake}, "e2e-secret",
                          freedMemoryGoesBack);
   const std::string request = largeChartRequest("-2d");
   const std::string unreadRequest = largeChartRequest("-3d");
   const HttpReply large = sendRaw(monitor.socketPath(), request);
   ASSERT_EQ(200, large.status) << large.raw.substr(0, 300);
   ASSERT_LT(1400u * 1000u, large.body.size());
   // As many unread ones as fit the budget: a large one does not fit beside
   // them.
   const HttpReply unread = sendRaw(monitor.socketPath(), unreadRequest);
   ASSERT_EQ(200, unread.status) << unread.raw.substr(0, 300);
   const std::size_t fill = kReplyBudget / unread.body.size();
   ASSERT_LT(kReplyBudget - fill * unread.body.size(), large.body.size());

   OtherUser reader(
       [&](OtherUser& user) { holdUnreadCharts(user, monitor.socketPath(), unreadRequest, fill); });
   const std::string held = reader.nextLine();
   ASSERT_EQ(0u, held.find("held ")) << held;
   ASSERT_LE(fill, std::stoul(held.substr(5))) << held;
   // Served within a bound far below the replies' own deadline, which would
   // give their room back too.
   EXPECT_EQ(200, statusWithin(monitor.socketPath(), request, 5)) << held;
   reader.go();
   EXPECT_EQ(0, reader.exitStatus());

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos,
             log.find("Connection closed for want of room in the replies' budget: uid " +
                      std::to_string(vexmoor::test::kUnprivilegedUid) +
                      " holds more of it than uid 0, which waits for room"))
       << held << "\n"
       << log;
}

// Whole requests of one user at once, more than the places and the backlog
// together: each connects, then writes, so that many are accepted before
// their bytes come. Every one is answered.
TEST(EndToEndPeerShareTests, ABurstOfWholeRequestsIsServedInFull)
{
   TempDir dir;
   MonitorProcess monitor(dir);
   const std::string request = postRequest("/log_metrics", kMetric, monitor.secret());
   for (const int burst : {500, 1000})
   {
      std::promise<void> start;
      std::shared_future<void> started = start.get_future().share();
      std::atomic<int> answered(0);
      std::vector<std::thread> peers;
      for (int i = 0; i < burst; ++i)
      {
         peers.emplace_back([&] {
            started.wait();
            const int fd = vexmoor::test::connectUnixSocket(monitor.socketPath());
            if (fd < 0)
               return;
            vexmoor::test::sendAll(fd, request);
            answered += statusOf(vexmoor::test::receiveAll(fd)) == 200;
            ::close(fd);
         });
      }
      start.set_value();
      for (std::thread& peer : peers)
         peer.join();
      EXPECT_EQ(burst, answered.load());
   }
}

} // namespace
} // namespace e2e
} // namespace kestrad
