// What the tests of both servers on a Unix socket share: a blocking peer that
// asks and reads the reply (or asks and never reads), the parts of a raw
// reply, a handler's plain answer, and a shortage of descriptors that a test
// causes in its forked child.
#ifndef VEXMOOR_CORE_HTTP_TESTS_HTTP_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_HTTP_TESTS_HTTP_TEST_SUPPORT_HPP

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <core/http/Response.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace test_support {

// One request on a connection of its own; the reply as read until the server
// closes, or why the connection failed.
inline std::string askServer(const std::string& path, const std::string& request)
{
   int fd = test::connectUnixSocket(path);
   if (fd < 0)
      return "connect failed: " + std::string(std::strerror(errno));
   test::sendAll(fd, request);
   std::string reply = test::receiveAll(fd);
   ::close(fd);
   return reply;
}

// Sends the request and reads nothing until the server has closed its end:
// what arrives then is what fitted into the socket buffers.
inline std::string askWithoutReading(const std::string& path, const std::string& request)
{
   int fd = test::connectUnixSocket(path);
   test::sendAll(fd, request);
   pollfd closed = {fd, POLLRDHUP, 0};
   while (::poll(&closed, 1, -1) < 0 && errno == EINTR)
   {}
   const std::string reply = test::receiveAll(fd);
   ::close(fd);
   return reply;
}

// True once the server has closed its end of the connection.
inline bool closedByServer(int fd)
{
   pollfd end = {fd, POLLRDHUP, 0};
   return ::poll(&end, 1, 0) > 0;
}

inline std::string statusLine(const std::string& reply)
{
   return reply.substr(0, reply.find("\r\n"));
}

inline std::string bodyOf(const std::string& reply)
{
   std::size_t end = reply.find("\r\n\r\n");
   return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// "name: value" lines of the reply's header block, in order.
inline std::vector<std::string> headerLines(const std::string& reply)
{
   std::vector<std::string> lines;
   std::size_t start = reply.find("\r\n");
   const std::size_t end = reply.find("\r\n\r\n");
   while (start != std::string::npos && start < end)
   {
      start += 2;
      const std::size_t next = reply.find("\r\n", start);
      lines.push_back(reply.substr(start, next - start));
      start = next;
   }
   return lines;
}

inline std::vector<std::string> headerNames(const std::string& reply)
{
   std::vector<std::string> names = headerLines(reply);
   for (std::string& name : names)
      name = name.substr(0, name.find(':'));
   return names;
}

// Peers that stall against a server with a short deadline whose "/big"
// answers more than the socket buffers hold: each of sent is sent, and the
// peer then waits for the server to close; the last asks for "/big" and
// never reads. What each got ("[...]"), then whether the reply was "cut
// short", and its status line.
inline std::vector<std::string> stallingPeers(const std::string& path,
                                              const std::vector<std::string>& sent,
                                              std::size_t bigBodyBytes)
{
   std::vector<std::string> lines;
   for (const std::string& bytes : sent)
      lines.push_back("[" + askServer(path, bytes) + "]");
   const std::string reply = askWithoutReading(path, "GET /big HTTP/1.1\r\n\r\n");
   lines.push_back(reply.size() < bigBodyBytes ? "cut short" : "complete");
   lines.push_back(statusLine(reply));
   return lines;
}

inline void answerWith(Response* pResponse, const std::string& body)
{
   pResponse->setContentType("text/plain");
   pResponse->setBodyUnencoded(body);
}

// In a forked child only: a limit that a test can exhaust quickly.
inline void lowerDescriptorLimit(rlim_t most)
{
   rlimit limit = {};
   ::getrlimit(RLIMIT_NOFILE, &limit);
   limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, most);
   ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Takes every free descriptor of the process; giving them back ends the
// shortage. In a forked child only.
class DescriptorShortage
{
public:
   DescriptorShortage()
   {
      for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
         fds_.push_back(fd);
   }
   ~DescriptorShortage() { end(); }
   DescriptorShortage(const DescriptorShortage&) = delete;
   DescriptorShortage& operator=(const DescriptorShortage&) = delete;

   void end()
   {
      for (int fd : fds_)
         ::close(fd);
      fds_.clear();
   }

private:
   std::vector<int> fds_;
};

} // namespace test_support
} // namespace http
} // namespace core
} // namespace vexmoor

#endif
