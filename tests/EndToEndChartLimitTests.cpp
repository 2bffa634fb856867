// The chart route of the real daemon needs no secret, so what one request
// may cost is bounded before rrdtool runs: the series of one export, and the
// export slots one user may hold.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <monitor/rrd/ChartEndpoint.hpp>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::monitor::rrd::kMaxChartSeries;
using vexmoor::test::TempDir;

std::string repeated(const std::string& text, std::size_t count)
{
   std::string all;
   for (std::size_t i = 0; i < count; ++i)
      all += text;
   return all;
}

// The status of a reply that has arrived, read without taking it off the
// socket; 0 when none came within the bound.
int peekStatus(int fd)
{
   pollfd ready = {fd, POLLIN, 0};
   if (::poll(&ready, 1, 60000) <= 0)
      return 0;
   char head[12] = {};
   const ssize_t n = ::recv(fd, head, sizeof(head), MSG_PEEK);
   return statusOf(std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// 699 series of one variable in a 7 KB request were a 21 MB reply, held
// while the peer does not read it: such a request is refused before rrdtool
// runs, and peers that send many and read nothing leave the daemon's size
// where it was. A request at the bound is served in full.
TEST(EndToEndChartLimitTests, TooManySeriesAreRefusedAndUnreadRepliesCostNothing)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-stderr-enabled=0"}, "e2e-secret", freedMemoryGoesBack);
   // 400 minutes of rows (unknown values, written as 0): as many as an
   // export returns.
   const long now = static_cast<long>(std::time(nullptr));
   const std::string create = "rrdtool create '" + monitor.dataPath() +
                              "/rrd/chart.big.rrd' --start " + std::to_string(now - 30000) +
                              " --step 60 DS:value:GAUGE:120:U:U RRA:AVERAGE:0.5:1:1000";
   ASSERT_EQ(0, std::system(create.c_str()));
   const std::string data = "start=-400min&end=now&data[]=DEF,a,chart.big,value,AVERAGE";

   const HttpReply atBound = sendRaw(
       monitor.socketPath(), chartRequest(data + repeated("&xport[]=a,A", kMaxChartSeries)));
   ASSERT_EQ(200, atBound.status) << atBound.raw.substr(0, 300);
   EXPECT_EQ(kMaxChartSeries, countOf(atBound.body, "\"label\" : \"A\""));

   const HttpReply refused =
       sendRaw(monitor.socketPath(), chartRequest(data + repeated("&xport[]=a", 699)));
   EXPECT_EQ(400, refused.status);
   EXPECT_NE(std::string::npos, refused.body.find("Too many xport[] values (at most 64)"))
       << refused.raw;

   const long residentBefore = statusKb(monitor.pid(), "VmRSS");
   ASSERT_LT(0, residentBefore);
   // One after the other, each answered before the next is sent, and none
   // read: each would have had an export slot of its own.
   std::vector<int> unread;
   for (int i = 0; i < 20; ++i)
   {
      const int fd = vexmoor::test::connectUnixSocket(monitor.socketPath());
      ASSERT_LE(0, fd);
      unread.push_back(fd);
      ASSERT_TRUE(vexmoor::test::sendAll(fd, chartRequest(data + repeated("&xport[]=a", 699))));
      EXPECT_EQ(400, peekStatus(fd)) << i;
   }
   const long growth = statusKb(monitor.pid(), "VmRSS") - residentBefore;
   EXPECT_LT(growth, kResidentSlackKb);
   for (int fd : unread)
      ::close(fd);
}

// In a forked child, as the unprivileged user: one chart request, whose
// reply's status, divided by 100, is the exit status.
[[noreturn]] void chartAsOtherUser(const std::string& socketPath, const std::string& request)
{
   if (!vexmoor::test::dropToUnprivilegedUser())
      ::_exit(255);
   const HttpReply reply = sendRaw(socketPath, request);
   ::_exit(reply.status / 100);
}

// One user holds at most two of the four export slots: a third request of
// theirs is answered 503 while another user's export still starts.
TEST(EndToEndChartLimitTests, OneUserHoldsAtMostTwoExportSlots)
{
   TempDir dir;
   // The other user must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string gate = dir.file("gate");
   const std::string starts = dir.file("starts");
   const std::string fake = dir.file("fake-rrdtool");
   {
      std::ofstream script(fake);
      script << "#!/bin/sh\necho started >> '" << starts << "'\n"
             << "while [ ! -e '" << gate << "' ]; do sleep 0.05; done\n"
             << "echo '<?xml version=\"1.0\"?><xport><meta><start>600</start><end>600</end>"
                "<step>60</step><rows>1</rows><columns>1</columns><legend><entry>A</entry>"
                "</legend></meta><data><row><v>1</v></row></data></xport>'\n";
   }
   ASSERT_EQ(0, ::chmod(fake.c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + fake});
   const std::string request = chartRequest("data[]=DEF,a,system.cpu,value,AVERAGE&xport[]=a");
   auto startsNoted = [&starts] {
      return static_cast<int>(countOf(readWholeFile(starts), "\n"));
   };

   std::vector<int> mine;
   for (int i = 0; i < 2; ++i)
   {
      mine.push_back(vexmoor::test::connectUnixSocket(monitor.socketPath()));
      ASSERT_TRUE(vexmoor::test::sendAll(mine.back(), request));
   }
   ASSERT_TRUE(vexmoor::test::pollUntil([&] { return startsNoted() == 2; }));
   const HttpReply third = sendRaw(monitor.socketPath(), request);
   EXPECT_EQ(503, third.status) << third.raw;

   const pid_t other = ::fork();
   if (other == 0)
      chartAsOtherUser(monitor.socketPath(), request);
   ASSERT_LT(0, other);
   EXPECT_TRUE(vexmoor::test::pollUntil([&] { return startsNoted() == 3; }))
       << "another user's export starts";

   std::ofstream(gate).close();
   for (int fd : mine)
   {
      const std::string reply = vexmoor::test::receiveAll(fd);
      EXPECT_EQ(0u, reply.find("HTTP/1.1 200 ")) << reply;
      ::close(fd);
   }
   EXPECT_EQ(2, vexmoor::test::waitForExit(other));
   EXPECT_EQ(3, startsNoted());
}

} // namespace
} // namespace e2e
} // namespace kestrad
