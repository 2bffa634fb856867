// What a deferred handler of the lean server answers through, and how one
// that waits its turn behind others' work holds its place among the waiting.
#include <core/http/LocalStreamServer.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <core/http/AsyncConnection.hpp>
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
using namespace test_support;

bool closedByServer(int fd)
{
   pollfd end = {fd, POLLRDHUP, 0};
   return ::poll(&end, 1, 0) > 0;
}

// "/wait/<key>" waits its turn under the key, as a chart export or a
// console action behind a locked log does, and is held until the test
// answers it; one refused a place among the waiting is answered 503
// "refused" at once, one that gives way to another 503 "gave way" then.
// "/hold" is held without waiting its turn, "/now" answered at once.
void addRoutes(LocalStreamServer& server, std::vector<std::shared_ptr<AsyncConnection>>* pHeld)
{
   Route now;
   now.prefix = "/now";
   now.immediate = [](const Request&, Response* pResponse) {
      answerWith(pResponse, "now");
   };
   server.addRoute(now);
   Route hold;
   hold.prefix = "/hold";
   hold.deferred = [pHeld](std::shared_ptr<AsyncConnection> pConnection) {
      pHeld->push_back(std::move(pConnection));
   };
   server.addRoute(hold);

   Route wait;
   wait.prefix = "/wait/";
   wait.deferred = [pHeld](std::shared_ptr<AsyncConnection> pConnection) {
      AsyncConnection* const pWaiting = pConnection.get();
      pConnection->endsWith([=](bool peerLeft) {
         const auto found = std::find_if(
             pHeld->begin(), pHeld->end(),
             [pWaiting](const std::shared_ptr<AsyncConnection>& p) { return p.get() == pWaiting; });
         ASSERT_TRUE(found != pHeld->end());
         const std::shared_ptr<AsyncConnection> pGiven = *found;
         pHeld->erase(found);
         pGiven->response().setError(503, peerLeft ? "peer left" : "gave way");
         pGiven->writeResponse(true);
      });
      const bool waits = pConnection->beginWaiting(pConnection->request().uri().substr(6));
      if (!waits)
      {
         pConnection->response().setError(503, "refused");
         pConnection->writeResponse(true);
         return;
      }
      pHeld->push_back(std::move(pConnection));
   };
   server.addRoute(wait);
}

TEST(LocalStreamServerTests, HandlersThatWaitTheirTurnHoldAtMostHalfOfThePlaces)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   boost::asio::io_context ioContext;
   // Loop thread only; declared before the server, so that it is let go
   // after the server has gone.
   std::vector<std::shared_ptr<AsyncConnection>> held;
   LocalStreamServer server(ioContext, "Test Server", system::EveryoneReadWriteMode);
   addRoutes(server, &held);
   // Half of them may wait their turn.
   server.setMaxConnections(8);
   ASSERT_FALSE(server.init(FilePath(socket)));
   ASSERT_FALSE(server.start());

   // Each request is handed over before the next is sent, so that the
   // newest is known.
   auto ask = [&](const std::string& uri) {
      const int fd = test::connectUnixSocket(socket);
      test::sendAll(fd, "GET " + uri + " HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(test::runLoopUntil(ioContext, [fd] { return test::takenByPeer(fd); })) << uri;
      return fd;
   };
   auto reply = [&](int fd) {
      test::runLoopUntil(ioContext, [fd] { return closedByServer(fd); });
      const std::string text = test::receiveAll(fd);
      ::close(fd);
      return statusLine(text) + "|" + bodyOf(text);
   };
   auto answer = [&](const std::string& uri) {
      const auto found =
          std::find_if(held.begin(), held.end(), [&](const std::shared_ptr<AsyncConnection>& p) {
             return p->request().uri() == uri;
          });
      ASSERT_TRUE(found != held.end()) << uri;
      answerWith(&(*found)->response(), uri);
      (*found)->writeResponse(true);
      held.erase(found);
   };

   const int x1 = ask("/wait/x");
   const int x2 = ask("/wait/x");
   const int x3 = ask("/wait/x");
   const int y1 = ask("/wait/y");
   // A handler that waits for nothing is never refused for the others'
   // waiting, nor is an immediate one.
   const int hold = ask("/hold");
   ASSERT_EQ(5u, held.size());
   EXPECT_EQ("HTTP/1.1 200 OK|now", reply(ask("/now")));

   // The newest of the key holding the most is refused when it would be
   // the newcomer, and gives way to one of a key holding fewer.
   EXPECT_EQ("HTTP/1.1 503 Service Unavailable|refused", reply(ask("/wait/x")));
   const int y2 = ask("/wait/y");
   EXPECT_EQ("HTTP/1.1 503 Service Unavailable|gave way", reply(x3));
   EXPECT_EQ(5u, held.size());

   // A handler that answers gives its turn back.
   answer("/wait/x");
   EXPECT_EQ("HTTP/1.1 200 OK|/wait/x", reply(x1));
   const int z = ask("/wait/z");
   EXPECT_EQ(5u, held.size());
   for (const char* uri : {"/wait/x", "/wait/y", "/wait/y", "/wait/z", "/hold"})
      answer(uri);
   EXPECT_EQ("HTTP/1.1 200 OK|/wait/x", reply(x2));
   EXPECT_EQ("HTTP/1.1 200 OK|/wait/y", reply(y1));
   EXPECT_EQ("HTTP/1.1 200 OK|/wait/y", reply(y2));
   EXPECT_EQ("HTTP/1.1 200 OK|/wait/z", reply(z));
   EXPECT_EQ("HTTP/1.1 200 OK|/hold", reply(hold));
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
