/*
 * Checks the canned replies that AtOnceReplies writes straight to a socket. Each kind is sent into
 * one end of a nonblocking Unix socket pair, that end is closed, and the other end is drained into
 * a string. The received head must carry a Date header that parses. Only that date is taken from
 * the reply itself; everything else is compared byte for byte with the expected head.
 */
#include "../Refusals.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <core/http/Util.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace {

// The bytes the peer of a socket pair receives of one reply written at once.
std::string sentAtOnce(const AtOnceReplies& replies, AtOnceReplies::Kind kind)
{
   int fds[2];
   EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
   replies.send(fds[0], kind);
   ::close(fds[0]);
   std::string received;
   char buffer[512];
   ssize_t got;
   // Closing fds[0] before reading makes recv return 0 after the last byte. With SOCK_NONBLOCK, an
   // empty buffer would also end the loop, with -1.
   while ((got = ::recv(fds[1], buffer, sizeof(buffer), 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
   ::close(fds[1]);
   return received;
}

TEST(RefusalsTests, RepliesWrittenAtOnceAreWholeAndDatedNow)
{
   const AtOnceReplies replies("Vexmoor Monitor");
   struct Case
   {
      AtOnceReplies::Kind kind;
      std::string statusLine;
      std::string retryAfter;
   };
   const Case cases[] = {
       {AtOnceReplies::kUnavailable, "HTTP/1.1 503 Service Unavailable\r\n", "Retry-After: 1\r\n"},
       {AtOnceReplies::kOutOfMemory, "HTTP/1.1 500 Internal Server Error\r\n", ""},
   };
   for (const Case& c : cases)
   {
      const std::string reply = sentAtOnce(replies, c.kind);
      SCOPED_TRACE(reply);
      // When the header is missing, find returns npos, and npos + 8 wraps to 7, which the
      // ASSERT_LT below rejects.
      const std::size_t dateAt = reply.find("\r\nDate: ") + 8;
      ASSERT_LT(8u, dateAt);
      const std::string date = reply.substr(dateAt, util::kHttpDateBytes);
      EXPECT_FALSE(util::parseHttpDate(date).is_not_a_date_time());
      EXPECT_EQ(c.statusLine + c.retryAfter + "Date: " + date +
                    "\r\nConnection: close\r\nServer: Vexmoor Monitor\r\n\r\n",
                reply);
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
