// An ordinary stop of the real daemon, as a service manager makes it: what
// was answered 200 before the signal is where it belongs after the exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

// The last "<time>: <value>" line that `rrdtool lastupdate` prints for each
// file, asked of one rrdtool in pipe mode; empty for a file it cannot read.
std::vector<std::string> lastUpdates(const TempDir& dir, const std::string& rrdDir,
                                     const std::vector<std::string>& files)
{
   const std::string commands = dir.file("lastupdate.txt");
   {
      std::ofstream out(commands);
      for (const std::string& file : files)
         out << "lastupdate " << file << "\n";
   }
   const std::string replies = dir.file("lastupdate.out");
   const std::string command =
       "cd '" + rrdDir + "' && rrdtool - < '" + commands + "' > '" + replies + "' 2>&1";
   EXPECT_EQ(0, std::system(command.c_str()));

   std::vector<std::string> last;
   std::istringstream in(readWholeFile(replies));
   std::string line, value;
   while (std::getline(in, line))
   {
      if (line.compare(0, 3, "OK ") == 0 || line.compare(0, 6, "ERROR:") == 0)
      {
         last.push_back(line.compare(0, 3, "OK ") == 0 ? value : std::string());
         value.clear();
      }
      else if (line.find(": ") != std::string::npos)
      {
         value = line;
      }
   }
   return last;
}

// The processes below pid, read from /proc.
std::vector<pid_t> descendants(pid_t pid)
{
   std::vector<pid_t> found{pid};
   for (std::size_t i = 0; i < found.size(); ++i)
   {
      std::istringstream children(readWholeFile("/proc/" + std::to_string(found[i]) + "/task/" +
                                                std::to_string(found[i]) + "/children"));
      pid_t child = 0;
      while (children >> child)
         found.push_back(child);
   }
   found.erase(found.begin());
   return found;
}

// Values 1 to rounds into each of files files "stop.m<i>", a second apart,
// in batches of 100 metrics; the files are made as the first values
// arrive, so rrdtool is far behind when the posting ends. *pFirst is the
// time of the first round.
void postRounds(const MonitorProcess& monitor, int files, int rounds, long* pFirst)
{
   const long first = static_cast<long>(std::time(nullptr)) - rounds;
   *pFirst = first;
   for (int round = 0; round < rounds; ++round)
   {
      for (int batch = 0; batch < files / 100; ++batch)
      {
         std::string body = "[";
         for (int i = batch * 100; i < (batch + 1) * 100; ++i)
         {
            if (body.size() > 1)
               body += ",";
            body += R"({"scope":"stop","type":"gauge","unit":"n","ts":)" +
                    std::to_string(first + round) + R"(,"name":"m)" + std::to_string(i) +
                    R"(","value":)" + std::to_string(round + 1) + "}";
         }
         body += "]";
         ASSERT_EQ(200, monitor.post("/log_metrics", body).status);
      }
   }
}

// Every file holds the last value posted, at its time.
void expectEveryLastValue(const TempDir& dir, const MonitorProcess& monitor, int files, int rounds,
                          long first)
{
   std::vector<std::string> names;
   for (int i = 0; i < files; ++i)
      names.push_back("stop.m" + std::to_string(i) + ".rrd");
   const std::vector<std::string> last = lastUpdates(dir, monitor.dataPath() + "/rrd", names);
   ASSERT_EQ(names.size(), last.size());
   const std::string expected =
       std::to_string(first + rounds - 1) + ": " + std::to_string(rounds) + ".000000";
   int missing = 0;
   for (std::size_t i = 0; i < names.size(); ++i)
   {
      if (last[i] != expected)
      {
         if (missing++ == 0)
            ADD_FAILURE() << names[i] << ": '" << last[i] << "', expected '" << expected << "'";
      }
   }
   EXPECT_EQ(0, missing) << monitor.stderrText();
}

TEST(EndToEndStopTests, AnOrdinaryStopKeepsEveryValueAnswered200)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1", "--monitor-stderr-enabled=0"});
   constexpr int kFiles = 1000;
   constexpr int kRounds = 5;
   long first = 0;
   ASSERT_NO_FATAL_FAILURE(postRounds(monitor, kFiles, kRounds, &first));

   // As a service manager that signals every process of the service, and
   // a terminal that signals a process group: the rrdtool child, run with
   // no shell between, in a group of its own and with the three signals
   // blocked, goes on until the daemon has given it everything.
   const std::vector<pid_t> children = descendants(monitor.pid());
   ASSERT_EQ(1u, children.size());
   const pid_t rrdtool = children.front();
   const std::string proc = "/proc/" + std::to_string(rrdtool);
   const std::string cmdline = readWholeFile(proc + "/cmdline");
   EXPECT_EQ(std::string("rrdtool\0-\0", 10), cmdline.substr(cmdline.rfind('/') + 1)) << cmdline;
   EXPECT_EQ(rrdtool, ::getpgid(rrdtool));
   const std::string status = readWholeFile(proc + "/status");
   EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000004003\n")) << status;
   for (int signal : {SIGTERM, SIGHUP, SIGINT})
   {
      ::kill(rrdtool, signal);
      ::kill(-rrdtool, signal);
   }
   EXPECT_EQ(0, monitor.stop());
   EXPECT_NE(0, ::access(monitor.socketPath().c_str(), F_OK));
   expectEveryLastValue(dir, monitor, kFiles, kRounds, first);
}

// The terminal that started the daemon closes: the same orderly stop.
TEST(EndToEndStopTests, AHangUpStopsInOrderAsSIGTERMDoes)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1", "--monitor-stderr-enabled=0"},
                          "e2e-secret", [] { ::signal(SIGHUP, SIG_DFL); });
   constexpr int kFiles = 200;
   constexpr int kRounds = 3;
   long first = 0;
   ASSERT_NO_FATAL_FAILURE(postRounds(monitor, kFiles, kRounds, &first));

   EXPECT_EQ(0, monitor.stop(SIGHUP));
   EXPECT_NE(0, ::access(monitor.socketPath().c_str(), F_OK));
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("Stopping on signal " + std::to_string(SIGHUP) + ":"))
       << log;
   EXPECT_NE(std::string::npos, log.find("every request answered and every backend drained"))
       << log;
   expectEveryLastValue(dir, monitor, kFiles, kRounds, first);
}

// A port on the loopback address where nothing listens.
unsigned short closedPort()
{
   const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof(address);
   unsigned short port = 0;
   if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
   ::close(fd);
   return port;
}

TEST(EndToEndStopTests, ASecondSignalEndsAStopThatWaitsForGraphite)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-graphite-enabled=1", "--monitor-graphite-host=127.0.0.1",
                                "--monitor-graphite-port=" + std::to_string(closedPort())});
   ASSERT_EQ(200,
             monitor
                 .post("/log_metrics", R"({"scope":"s","type":"gauge","unit":"","ts":1700000000,)"
                                       R"("name":"m","value":1})")
                 .status);

   // The line waits for a Graphite server that is not there: the stop waits
   // with it, until the second signal.
   ::kill(monitor.pid(), SIGTERM);
   const std::string logFile = monitor.dataPath() + "/log/vexmoor-server.log";
   for (int i = 0;
        i < 1000 && readWholeFile(logFile).find("Stopping on signal") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   ASSERT_NE(std::string::npos, readWholeFile(logFile).find("Stopping on signal"))
       << readWholeFile(logFile);
   EXPECT_EQ(128 + SIGTERM, monitor.stop()) << monitor.stderrText();
}

// The last entry of the stop, after "Stopped after N ms: ".
std::string stopSummary(const std::string& log)
{
   const std::size_t at = log.rfind("Stopped after ");
   const std::size_t start = at == std::string::npos ? at : log.find(" ms: ", at);
   if (start == std::string::npos)
      return std::string();
   return log.substr(start + 5, log.find("; LOGGED FROM: ", start) - start - 5);
}

// A Graphite server whose host takes connections into a receive buffer of
// 2 KB and whose program never reads, until the test takes what it holds.
class NeverReadingServer
{
public:
   NeverReadingServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
   {
      const int bufferBytes = 2048;
      // Before listen, so that the connections take it.
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
         port_ = ntohs(address.sin_port);
   }
   ~NeverReadingServer() { ::close(fd_); }

   unsigned short port() const { return port_; }

   // Everything that reached each connection the host took, to its end: the
   // sender's close or reset, or a minute without a byte.
   std::string takeEverything()
   {
      ::fcntl(fd_, F_SETFL, O_NONBLOCK);
      std::string all;
      for (int connection; (connection = ::accept(fd_, nullptr, nullptr)) >= 0;)
      {
         char buffer[65536];
         pollfd readable = {connection, POLLIN, 0};
         while (::poll(&readable, 1, 60000) > 0)
         {
            const ssize_t got = ::read(connection, buffer, sizeof(buffer));
            if (got <= 0)
               break;
            all.append(buffer, static_cast<std::size_t>(got));
         }
         ::close(connection);
      }
      return all;
   }

private:
   int fd_;
   unsigned short port_ = 0;
};

// The stop cannot hand the Graphite server its lines: its last entry says
// how many lines were given up, not that every backend drained, and that
// count is what did not arrive.
TEST(EndToEndStopTests, TheLastEntryNamesTheGraphiteLinesAServerNeverRead)
{
   TempDir dir;
   NeverReadingServer server;
   ASSERT_NE(0, server.port());
   MonitorProcess monitor(dir, {"--monitor-stderr-enabled=0", "--monitor-graphite-enabled=1",
                                "--monitor-graphite-host=127.0.0.1",
                                "--monitor-graphite-port=" + std::to_string(server.port())});
   constexpr long kMetrics = 20000;
   constexpr long kPerPost = 1000;
   for (long post = 0; post < kMetrics / kPerPost; ++post)
   {
      std::string body = "[";
      for (long i = post * kPerPost; i < (post + 1) * kPerPost; ++i)
      {
         body += std::string(body.size() > 1 ? "," : "") +
                 R"({"scope":"e2e","type":"gauge","unit":"","ts":1700000000,"name":"m)" +
                 std::to_string(i) + R"(","value":1})";
      }
      ASSERT_EQ(200, monitor.post("/log_metrics", body + "]").status);
   }

   EXPECT_EQ(0, monitor.stop());
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   const std::string summary = stopSummary(log);
   const std::string marker = "; given up: ";
   const std::size_t at = summary.find(marker);
   ASSERT_NE(std::string::npos, at) << log;
   EXPECT_EQ(std::string::npos, summary.find("every backend drained")) << summary;
   const std::string count = summary.substr(at + marker.size());
   EXPECT_NE(std::string::npos, count.find(" Graphite lines (logged above)")) << summary;
   const long givenUp = std::atol(count.c_str());
   EXPECT_GT(givenUp, 0) << summary;
   // The Graphite entry told the same count, in lines.
   EXPECT_TRUE(log.find("nor acknowledged the last " + std::to_string(givenUp) + " lines (") !=
                   std::string::npos ||
               log.find(std::to_string(givenUp) + " Graphite lines given up at the stop") !=
                   std::string::npos)
       << log;

   // Every line either reached the server's host or is in that count.
   const std::string received = server.takeEverything();
   EXPECT_EQ(kMetrics, static_cast<long>(countOf(received, "\n")) + givenUp) << summary;
}

} // namespace
} // namespace e2e
} // namespace kestrad
