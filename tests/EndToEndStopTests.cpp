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

// Into each of files files "stop.m<i>", the values of rounds from to to
// (not included), a second apart from first on, round r giving r + 1, in
// batches of 100 metrics.
void postRounds(const MonitorProcess& monitor, int files, int from, int to, long first)
{
   for (int round = from; round < to; ++round)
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

// How many of the files do not hold the value of the last of rounds rounds
// at its time; the first of them, with what it holds, in *pFirstMissing.
int filesBehind(const TempDir& dir, const MonitorProcess& monitor, int files, int rounds,
                long first, std::string* pFirstMissing)
{
   std::vector<std::string> names;
   for (int i = 0; i < files; ++i)
      names.push_back("stop.m" + std::to_string(i) + ".rrd");
   const std::vector<std::string> last = lastUpdates(dir, monitor.dataPath() + "/rrd", names);
   const std::string expected =
       std::to_string(first + rounds - 1) + ": " + std::to_string(rounds) + ".000000";
   int missing = 0;
   for (std::size_t i = 0; i < names.size(); ++i)
   {
      if (i < last.size() && last[i] == expected)
         continue;
      if (missing++ == 0)
         *pFirstMissing = names[i] + ": '" + (i < last.size() ? last[i] : std::string()) +
                          "', expected '" + expected + "'";
   }
   return missing;
}

// The first of rounds rounds, written: rrdtool has made every file before
// the stop, whose deadline is for what is left. Making a file takes long on
// a busy machine. The time of the first round in *pFirst.
void makeFiles(const TempDir& dir, const MonitorProcess& monitor, int files, int rounds,
               long* pFirst)
{
   *pFirst = static_cast<long>(std::time(nullptr)) - rounds;
   ASSERT_NO_FATAL_FAILURE(postRounds(monitor, files, 0, 1, *pFirst));
   std::string firstMissing;
   ASSERT_TRUE(lookUntil([&] {
      return filesBehind(dir, monitor, files, 1, *pFirst, &firstMissing) == 0;
   })) << firstMissing;
}

// Every file holds the last value posted, at its time.
void expectEveryLastValue(const TempDir& dir, const MonitorProcess& monitor, int files, int rounds,
                          long first)
{
   std::string firstMissing;
   EXPECT_EQ(0, filesBehind(dir, monitor, files, rounds, first, &firstMissing))
       << firstMissing << "\n"
       << readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
}

// Lets a process stopped with SIGSTOP go on at the end of the scope.
class StoppedProcess
{
public:
   explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
   ~StoppedProcess() { resume(); }
   StoppedProcess(const StoppedProcess&) = delete;
   StoppedProcess& operator=(const StoppedProcess&) = delete;

   bool stopped() const { return stopped_; }
   void resume()
   {
      if (stopped_)
         ::kill(pid_, SIGCONT);
      stopped_ = false;
   }

private:
   pid_t pid_;
   bool stopped_;
};

TEST(EndToEndStopTests, AnOrdinaryStopKeepsEveryValueAnswered200)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1", "--monitor-stderr-enabled=0"});
   constexpr int kFiles = 200;
   constexpr int kRounds = 5;
   long first = 0;
   ASSERT_NO_FATAL_FAILURE(makeFiles(dir, monitor, kFiles, kRounds, &first));
   // rrdtool stands still while the other values are posted, so that every
   // one of them waits when the stop begins, however fast the machine.
   const std::vector<pid_t> children = descendants(monitor.pid());
   ASSERT_EQ(1u, children.size());
   const pid_t rrdtool = children.front();
   StoppedProcess standingStill(rrdtool);
   ASSERT_TRUE(standingStill.stopped());
   ASSERT_NO_FATAL_FAILURE(postRounds(monitor, kFiles, 1, kRounds, first));

   // As a service manager that signals every process of the service, and
   // a terminal that signals a process group: the rrdtool child, run with
   // no shell between, in a group of its own and with the three signals
   // blocked, goes on until the daemon has given it everything.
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
   ::kill(monitor.pid(), SIGTERM);
   standingStill.resume();
   EXPECT_EQ(0, monitor.waitForEnd());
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
   ASSERT_NO_FATAL_FAILURE(makeFiles(dir, monitor, kFiles, kRounds, &first));
   ASSERT_NO_FATAL_FAILURE(postRounds(monitor, kFiles, 1, kRounds, first));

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
   ASSERT_TRUE(lookUntil([&] {
      return readWholeFile(logFile).find("Stopping on signal") != std::string::npos;
   })) << readWholeFile(logFile);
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

   // What the host holds of a connection at the most (the kernel's count,
   // which includes its own overhead).
   int receiveBufferBytes() const
   {
      int bytes = 0;
      socklen_t length = sizeof(bytes);
      ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
      return bytes;
   }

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

   // Every line either reached the server's host or is in that count. The
   // count is of the lines not acknowledged when the connection was reset:
   // it may also hold some that were on their way then, which a busy
   // machine's kernel delivers all the same, as many as the host's buffer
   // takes (each line is more than 20 bytes).
   const std::string received = server.takeEverything();
   const long arrived = static_cast<long>(countOf(received, "\n"));
   EXPECT_LE(kMetrics, arrived + givenUp) << log;
   EXPECT_GE(kMetrics + server.receiveBufferBytes() / 20, arrived + givenUp) << log;
   // What arrived is the start of what was posted, in order, each line once;
   // the reset may cut the last line short, which the count above holds.
   std::istringstream lines(received.substr(0, received.rfind('\n') + 1));
   std::string line;
   long inOrder = 0;
   while (std::getline(lines, line) &&
          line.find(".e2e.m" + std::to_string(inOrder) + " ") != std::string::npos)
      ++inOrder;
   EXPECT_EQ(arrived, inOrder) << received.substr(0, 4000);
}

} // namespace
} // namespace e2e
} // namespace kestrad
