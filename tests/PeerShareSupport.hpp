// What the end-to-end tests of peers sharing the daemon have in common: root's
// posts awaited within a bound, another user acting in a forked child, its
// peers that hold places in many ways, and exports large for little input.
#ifndef KESTRAD_E2E_PEER_SHARE_SUPPORT_HPP
#define KESTRAD_E2E_PEER_SHARE_SUPPORT_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {

constexpr const char* kMetric =
    R"({"scope":"share","type":"gauge","unit":"","ts":1700000000,"name":"kept","value":1})";

inline bool closedByServer(int fd)
{
   pollfd end = {fd, POLLRDHUP, 0};
   return ::poll(&end, 1, 0) > 0;
}

// The status of a metric post whose answer is awaited at most for a bound far
// longer than a place takes to be given up, and far shorter than the
// connection deadline that would end the wait otherwise; 0 when unanswered.
inline int postWithinBound(const MonitorProcess& monitor)
{
   return statusWithin(monitor.socketPath(), postRequest("/log_metrics", kMetric, monitor.secret()),
                       10);
}

// The statuses of root's metric posts from threads at once, posts each in
// turn, each awaited at most seconds (0: unanswered).
inline std::vector<int> postsAtOnce(const MonitorProcess& monitor, int threads, int posts,
                                    int seconds)
{
   const std::string request = postRequest("/log_metrics", kMetric, monitor.secret());
   std::mutex statusesMutex;
   std::vector<int> statuses;
   std::vector<std::thread> posters;
   for (int t = 0; t < threads; ++t)
   {
      posters.emplace_back([&] {
         for (int i = 0; i < posts; ++i)
         {
            const int status = statusWithin(monitor.socketPath(), request, seconds);
            std::lock_guard<std::mutex> lock(statusesMutex);
            statuses.push_back(status);
         }
      });
   }
   for (std::thread& poster : posters)
      poster.join();
   return statuses;
}

// For a child of the test (the daemon's, or a peer's): a limit on open
// files, which decides how many places the daemon has.
inline std::function<void()> withOpenFilesLimit(rlim_t files)
{
   return [files] {
      rlimit limit = {files, files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
   };
}

inline std::size_t openOnes(const std::vector<int>& peers)
{
   return std::count_if(peers.begin(), peers.end(), [](int fd) { return !closedByServer(fd); });
}

// A forked child that acts as the unprivileged user and reports lines on a
// pipe; it goes on once the test writes a byte on the other.
class OtherUser
{
public:
   template <typename Body> explicit OtherUser(Body body)
   {
      if (::pipe(report_) != 0 || ::pipe(go_) != 0)
         throw std::runtime_error("no pipes");
      pid_ = ::fork();
      if (pid_ == 0)
      {
         ::close(report_[0]);
         ::close(go_[1]);
         // Room for its many peers, given up with root.
         withOpenFilesLimit(4096)();
         if (!vexmoor::test::dropToUnprivilegedUser())
            ::_exit(2);
         body(*this);
         ::_exit(0);
      }
      ::close(report_[1]);
      ::close(go_[0]);
   }
   ~OtherUser()
   {
      ::close(report_[0]);
      ::close(go_[1]);
      if (pid_ > 0)
         vexmoor::test::waitForExit(pid_);
   }

   // In the child.
   void report(const std::string& text)
   {
      const std::string line = text + "\n";
      if (::write(report_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
         ::_exit(4);
   }
   void awaitGo()
   {
      char byte = 0;
      if (::read(go_[0], &byte, 1) != 1)
         ::_exit(5);
   }

   // In the test.
   std::string nextLine()
   {
      std::string line;
      char c = 0;
      while (::read(report_[0], &c, 1) == 1 && c != '\n')
         line += c;
      return line;
   }
   void go() { ASSERT_EQ(1, ::write(go_[1], "g", 1)); }
   int exitStatus()
   {
      const int status = vexmoor::test::waitForExit(pid_);
      pid_ = -1;
      return status;
   }

private:
   int report_[2];
   int go_[2];
   pid_t pid_ = -1;
};

// A request head that a peer sends a byte at a time, and whose last byte it
// keeps sending: one header that never ends.
constexpr char kDrippedHead[] = "GET /log_metrics HTTP/1.1\r\nX-Drip: a";

// As the other user: keeps count connections open, each of which sends
// firstBytes at once and, every period when there is one, one more byte of
// kDrippedHead; opens again at once each one the daemon closes, until told to
// go on. Reports that it holds them, then how many it opened again.
inline void keepPeers(OtherUser& user, const std::string& socketPath, std::size_t count,
                      const std::string& firstBytes,
                      std::chrono::milliseconds period = std::chrono::milliseconds(0))
{
   std::vector<pollfd> peers;
   std::vector<std::size_t> sent;
   const auto open = [&] {
      const int fd = vexmoor::test::connectUnixSocket(socketPath);
      if (fd >= 0)
         vexmoor::test::sendAll(fd, firstBytes);
      return pollfd{fd, POLLRDHUP, 0};
   };
   for (std::size_t i = 0; i < count; ++i)
   {
      peers.push_back(open());
      sent.push_back(firstBytes.size());
   }
   std::atomic<bool> stop(false);
   std::size_t reopened = 0;
   std::thread keeper([&] {
      auto nextDrip = std::chrono::steady_clock::now() + period;
      while (!stop)
      {
         if (period.count() > 0 && std::chrono::steady_clock::now() >= nextDrip)
         {
            for (std::size_t i = 0; i < peers.size(); ++i)
            {
               const char byte = kDrippedHead[std::min(sent[i]++, sizeof(kDrippedHead) - 2)];
               ::send(peers[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            nextDrip += period;
         }
         if (::poll(peers.data(), peers.size(), 10) <= 0)
            continue;
         for (std::size_t i = 0; i < peers.size(); ++i)
         {
            if (peers[i].revents == 0)
               continue;
            ::close(peers[i].fd);
            peers[i] = open();
            sent[i] = firstBytes.size();
            ++reopened;
         }
      }
   });
   user.report("holding");
   user.awaitGo();
   stop = true;
   keeper.join();
   for (const pollfd& peer : peers)
      ::close(peer.fd);
   user.report("reopened " + std::to_string(reopened));
}

// An export's XML of 64 columns of rows rows, each value in the form rrdtool
// prints it, so that the reply's JSON of a point (its time and value,
// indented) takes about four times its XML: the largest export (401 rows)
// makes a reply of about 2.5 MB from about 600 KB of output.
inline std::string exportXml(std::size_t rows)
{
   std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<xport><meta>"
                     "<start>600</start><step>60</step><end>600</end><rows>" +
                     std::to_string(rows) + "</rows><columns>64</columns><legend>";
   for (int i = 0; i < 64; ++i)
      xml += "<entry>a" + std::to_string(i) + "</entry>";
   xml += "</legend></meta><data>";
   for (std::size_t row = 0; row < rows; ++row)
   {
      xml += "<row>";
      for (int i = 0; i < 64; ++i)
         xml += "<v>1.2345678900e+01</v>";
      xml += "</row>";
   }
   return xml + "</data></xport>\n";
}

// 64 series of one file, from `start` on.
inline std::string largeChartRequest(const std::string& start)
{
   std::string query = "start=" + start;
   for (int i = 0; i < 64; ++i)
   {
      const std::string name = "a" + std::to_string(i);
      query += "&data[]=DEF," + name + ",chart.cpu,cpu,AVERAGE&xport[]=" + name + "," + name;
   }
   return chartRequest(query);
}

} // namespace e2e
} // namespace kestrad

#endif
