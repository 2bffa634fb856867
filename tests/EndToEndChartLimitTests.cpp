// The chart route of the real daemon needs no secret, so what one request
// may cost is bounded before rrdtool runs: the series of one export; and the
// export slots are shared in turn by user, so that the one account that asks
// for every user's charts gets them all while alone, and no user keeps
// another waiting for more than one export's run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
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

// A fake rrdtool whose every export notes its start (its pid and who asked
// for it, from the name of the file it reads) and runs until the test lets
// it end, alone or with all the others.
class HeldExports
{
public:
   struct Start
   {
      std::string pid;
      std::string asker;
   };

   explicit HeldExports(const TempDir& dir)
       : script_(dir.file("fake-rrdtool")), starts_(dir.file("starts")),
         running_(dir.file("running")), open_(dir.file("open"))
   {
      ::mkdir(running_.c_str(), 0755);
      std::ofstream script(script_);
      script << "#!/bin/sh\ntouch '" << running_ << "'/$$\necho \"$$ $*\" >> '" << starts_
             << "'\nwhile [ -e '" << running_ << "'/$$ ] && [ ! -e '" << open_
             << "' ]; do sleep 0.05; done\n"
             << "echo '<?xml version=\"1.0\"?><xport><meta><start>600</start><end>600</end>"
                "<step>60</step><rows>1</rows><columns>1</columns><legend><entry>A</entry>"
                "</legend></meta><data><row><v>1</v></row></data></xport>'\n";
      script.close();
      ::chmod(script_.c_str(), 0755);
   }

   const std::string& path() const { return script_; }

   // The export that asker asks for.
   static std::string request(const std::string& asker)
   {
      return chartRequest("data[]=DEF,a," + asker + ".cpu,value,AVERAGE&xport[]=a");
   }

   // In the order they started.
   std::vector<Start> starts() const
   {
      std::vector<Start> all;
      std::istringstream lines(readWholeFile(starts_));
      std::string line;
      const std::string before = "DEF:a=";
      while (std::getline(lines, line))
      {
         const std::size_t from = line.find(before) + before.size();
         all.push_back(
             {line.substr(0, line.find(' ')), line.substr(from, line.find(".cpu.rrd") - from)});
      }
      return all;
   }

   void release(const std::string& pid) const { ::unlink((running_ + "/" + pid).c_str()); }
   void releaseAll() const { std::ofstream(open_).close(); }

private:
   std::string script_;
   std::string starts_;
   std::string running_;
   std::string open_;
};

// A forked child that asks for count exports at once as uid (0: root) and
// goes on once the daemon has read every request; its exit status is the
// count of them answered 200.
pid_t askAs(uid_t uid, const std::string& socketPath, const std::string& asker, int count)
{
   int taken[2];
   if (::pipe(taken) != 0)
      return -1;
   const pid_t pid = ::fork();
   if (pid == 0)
   {
      ::close(taken[0]);
      if (uid != 0 && !vexmoor::test::becomeUser(uid, uid))
         ::_exit(255);
      std::vector<int> peers;
      for (int i = 0; i < count; ++i)
      {
         peers.push_back(vexmoor::test::connectUnixSocket(socketPath));
         if (peers.back() < 0 || !vexmoor::test::sendAll(peers.back(), HeldExports::request(asker)))
            ::_exit(254);
      }
      const bool allTaken = vexmoor::test::pollUntil(
          [&] { return std::all_of(peers.begin(), peers.end(), vexmoor::test::takenByPeer); });
      if (!allTaken || ::write(taken[1], "t", 1) != 1)
         ::_exit(253);
      int answered = 0;
      for (int fd : peers)
         answered += statusOf(vexmoor::test::receiveAll(fd)) == 200;
      ::_exit(answered);
   }
   ::close(taken[1]);
   char byte = 0;
   // The child's end closes when it ends, whatever happened.
   (void)::read(taken[0], &byte, 1);
   ::close(taken[0]);
   return pid;
}

// The server that draws every user's charts asks under one account, for
// the several charts of a page at once: none is refused while slots serve
// them in turn.
TEST(EndToEndChartLimitTests, FiveExportsAtOnceOfOneUserAreAllAnswered)
{
   TempDir dir;
   const HeldExports exports(dir);
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + exports.path()});

   const pid_t asker = askAs(0, monitor.socketPath(), "root", 5);
   ASSERT_LT(0, asker);
   // Every request read, four exports running, the fifth waiting.
   ASSERT_TRUE(vexmoor::test::pollUntil([&] { return exports.starts().size() == 4; }));
   exports.releaseAll();
   EXPECT_EQ(5, vexmoor::test::waitForExit(asker));
   EXPECT_EQ(5u, exports.starts().size());
}

// However many exports the users before it hold and queue, a user's export
// starts once one export has ended, and is answered once it has run.
TEST(EndToEndChartLimitTests, AnotherUsersExportStartsOnceOneExportHasRun)
{
   // The other users must be able to reach the socket.
   const uid_t other = vexmoor::test::kUnprivilegedUid - 1;
   struct Phase
   {
      uid_t uid;
      const char* asker;
      int count;
   };
   struct Case
   {
      const char* name;
      // In order, each read whole by the daemon before the next asks; the
      // last asks once every slot is taken.
      std::vector<Phase> phases;
   };
   const std::vector<Case> cases = {
       {"one user with 20 queued, then another user",
        {{0, "root", 24}, {vexmoor::test::kUnprivilegedUid, "nobody", 1}}},
       {"two users holding every slot and queueing more, then root",
        {{vexmoor::test::kUnprivilegedUid, "nobody", 2},
         {other, "other", 2},
         {vexmoor::test::kUnprivilegedUid, "nobody", 2},
         {other, "other", 2},
         {0, "root", 1}}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      TempDir dir;
      ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
      const HeldExports exports(dir);
      MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + exports.path()});

      std::vector<pid_t> askers;
      for (const Phase& phase : c.phases)
      {
         askers.push_back(askAs(phase.uid, monitor.socketPath(), phase.asker, phase.count));
         ASSERT_LT(0, askers.back());
      }
      ASSERT_TRUE(vexmoor::test::pollUntil([&] { return exports.starts().size() == 4; }));
      exports.release(exports.starts().front().pid);
      ASSERT_TRUE(vexmoor::test::pollUntil([&] { return exports.starts().size() == 5; }));
      const HeldExports::Start next = exports.starts().back();
      EXPECT_EQ(c.phases.back().asker, next.asker);

      // Its answer needs no other export to end.
      exports.release(next.pid);
      EXPECT_EQ(c.phases.back().count, vexmoor::test::waitForExit(askers.back()));
      exports.releaseAll();
      for (std::size_t i = 0; i + 1 < askers.size(); ++i)
         EXPECT_EQ(c.phases[i].count, vexmoor::test::waitForExit(askers[i])) << i;
   }
}

// Exports whose peers hang up, as a user's page that is closed gives them
// up: those that wait for a slot leave the queue at once and never run, and
// those that run are stopped, so that the same user's next exports are all
// answered and a stop finds nothing of them to wait for or to count.
TEST(EndToEndChartLimitTests, ExportsGivenUpByTheirPeersNeitherWaitNorRun)
{
   TempDir dir;
   const std::string starts = dir.file("starts");
   const std::string stopped = dir.file("stopped");
   const std::string open = dir.file("open");
   // An export that runs until the test opens the way, and says when it is
   // stopped.
   const std::string slow = dir.file("slow-rrdtool");
   std::ofstream(slow) << "#!/bin/sh\ntrap 'echo $$ >> \"" << stopped << "\"; exit 143' TERM\n"
                       << "echo $$ >> '" << starts << "'\nwhile [ ! -e '" << open
                       << "' ]; do sleep 0.05 & wait $!; done\n"
                       << "echo '<?xml version=\"1.0\"?><xport><meta><start>600</start>"
                          "<end>600</end><step>60</step><rows>1</rows><columns>1</columns>"
                          "<legend><entry>A</entry></legend></meta><data><row><v>1</v></row>"
                          "</data></xport>'\n";
   ASSERT_EQ(0, ::chmod(slow.c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-rrdtool-binary=" + slow});
   const auto lines = [](const std::string& file) {
      return countOf(readWholeFile(file), "\n");
   };

   // Four run and 32 wait, the most a user may have waiting; every one is
   // read, then its peer goes.
   std::vector<int> givenUp;
   for (int i = 0; i < 36; ++i)
   {
      givenUp.push_back(vexmoor::test::connectUnixSocket(monitor.socketPath()));
      ASSERT_LE(0, givenUp.back());
      ASSERT_TRUE(vexmoor::test::sendAll(givenUp.back(), HeldExports::request("root")));
   }
   ASSERT_TRUE(vexmoor::test::pollUntil([&] {
      return lines(starts) == 4 &&
             std::all_of(givenUp.begin(), givenUp.end(), vexmoor::test::takenByPeer);
   }));
   for (int fd : givenUp)
      ::close(fd);
   EXPECT_TRUE(vexmoor::test::pollUntil([&] { return lines(stopped) == 4; }));

   // The same user's next exports are all answered, and only they run.
   std::ofstream(open).close();
   std::vector<int> next;
   for (int i = 0; i < 8; ++i)
   {
      next.push_back(vexmoor::test::connectUnixSocket(monitor.socketPath()));
      ASSERT_LE(0, next.back());
      ASSERT_TRUE(vexmoor::test::boundReceiveWait(next.back(), std::chrono::seconds(60)));
      ASSERT_TRUE(vexmoor::test::sendAll(next.back(), HeldExports::request("root")));
   }
   for (int fd : next)
   {
      const std::string reply = vexmoor::test::receiveAll(fd);
      EXPECT_EQ(200, statusOf(reply)) << reply;
      ::close(fd);
   }
   EXPECT_EQ(12u, lines(starts));
   EXPECT_EQ(4u, lines(stopped));

   // Nothing is left for the stop to wait for or count.
   EXPECT_EQ(0, monitor.stop());
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find(": every request answered and every backend drained"))
       << log;
   EXPECT_EQ(std::string::npos, log.find("closed unanswered")) << log;
}

} // namespace
} // namespace e2e
} // namespace kestrad
