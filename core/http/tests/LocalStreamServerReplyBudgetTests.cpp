// One connection's reply on the lean server, as peers of two users see it
// over a real socket: a large reply of a user within its share finds room in
// the replies' budget that another user's unread replies fill.
#include <core/http/LocalStreamServer.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include "EventLoopSupport.hpp"
#include "HttpTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using namespace test_support;

// In the forked peer, as the unprivileged user: asks for "/big" on two
// connections and reads nothing, until the server has closed both.
int holdUnreadReplies(const std::string& socket)
{
   if (!test::dropToUnprivilegedUser())
      return 2;
   std::vector<int> unread;
   for (int i = 0; i < 2; ++i)
   {
      unread.push_back(test::connectUnixSocket(socket));
      if (unread.back() < 0 || !test::sendAll(unread.back(), "GET /big HTTP/1.1\r\n\r\n"))
         return 3;
   }
   const bool closed =
       test::pollUntil([&] { return closedByServer(unread[0]) && closedByServer(unread[1]); });
   return closed ? 0 : 4;
}

// In the forked peer, as the test's user: asks for "/big" until it is
// answered, and reads it whole.
int askUntilServed(const std::string& socket, const std::string& bigBody)
{
   std::string reply;
   const bool served = test::pollUntil([&] {
      reply = askServer(socket, "GET /big HTTP/1.1\r\n\r\n");
      return statusLine(reply) != "HTTP/1.1 503 Service Unavailable";
   });
   return served && bodyOf(reply) == bigBody ? 0 : 5;
}

TEST(LocalStreamServerTests, AnotherUsersUnreadRepliesAboveItsShareMakeRoom)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string socket = dir.file("s");
   // Far more than the socket buffers hold: the reply waits for its peer.
   const std::string bigBody(4 * 1024 * 1024, 'b');
   test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter& recorder) {
          std::vector<std::string> lines;
          boost::asio::io_context ioContext;
          LocalStreamServer server(ioContext, "Test Server", system::EveryoneReadWriteMode);
          std::size_t asked = 0;
          Route big;
          big.prefix = "/big";
          big.immediate = [&](const Request&, Response* pResponse) {
             ++asked;
             answerWith(pResponse, bigBody);
          };
          server.addRoute(big);
          // Room for two, and no deadline that would end the unread ones.
          server.setReplyBudget(2 * static_cast<std::int64_t>(bigBody.size()) + 1);
          server.setConnectionDeadline(std::chrono::hours(1));
          if (server.init(FilePath(socket)) || server.start())
             return lines;

          // The other user's replies hold the budget once both are answered.
          const pid_t holder = test::forkPeer([&] { return holdUnreadReplies(socket); });
          test::runLoopUntil(ioContext, [&] { return asked == 2; });
          const int served = test::runPeerBesideTheLoop(
              ioContext, [&] { return askUntilServed(socket, bigBody); });
          lines.push_back("served: " + std::to_string(served));
          // Only as many as it needed: one of them is still open.
          lines.push_back("left open: " + std::to_string(server.openConnections()));
          server.stop();
          lines.push_back("holder: " +
                          std::to_string(test::runLoopUntilPeerEnds(ioContext, holder)));
          for (const std::string& warning : recorder.messages(system::LogLevelWarning))
          {
             if (warning.find("Connection closed") != std::string::npos)
                lines.push_back(warning);
          }
          return lines;
       });

   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(4u, outcome.lines.size()) << ::testing::PrintToString(outcome.lines);
   EXPECT_EQ("served: 0", outcome.lines[0]);
   EXPECT_EQ("left open: 1", outcome.lines[1]);
   EXPECT_EQ("holder: 0", outcome.lines[2]);
   // Two users share the budget: a share is half of it.
   EXPECT_THAT(outcome.lines[3],
               HasSubstr("Connection closed for want of room in the replies' budget: uid " +
                         std::to_string(test::kUnprivilegedUid) + " holds more of it than uid " +
                         std::to_string(::getuid()) + ", which waits for room (a share is " +
                         std::to_string(bigBody.size()) +
                         " bytes), and its reply that progressed least is closed"));
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
