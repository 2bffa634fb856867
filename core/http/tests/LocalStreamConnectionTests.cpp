// One connection of the lean server alone, over a socket pair, behind a small
// host of the test's own: what its peer sees, and what its place waits for in
// each phase.
#include "../LocalStreamConnection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <core/ScopedDescriptor.hpp>
#include <core/http/AsyncConnection.hpp>

#include "EventLoopSupport.hpp"
#include "HttpTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace test_support;

// Routes by prefix, admits bodies and replies as the server's policy does
// with whole budgets, and counts what the connection tells it.
class TestHost final : public ConnectionHost
{
public:
   explicit TestHost(boost::asio::io_context& ioContext) : context(*this, ioContext, "test")
   {
      context.places.setCap(8);
   }

   const Route* route(const Request& request, int* pRefusal) override
   {
      for (const Route& route : routes)
      {
         if (request.uri().compare(0, route.prefix.size(), route.prefix) == 0)
            return &route;
      }
      *pRefusal = 404;
      return nullptr;
   }
   BudgetAdmission admitBody(const Route& route, std::int64_t length) override
   {
      return http::admitBody(length, route.takesBody, route.guarded, kRequestBodyBudgetBytes);
   }
   BudgetAdmission admitReply(const LocalStreamConnection&, std::int64_t length) override
   {
      return http::admitReply(length, kReplyBudgetBytes);
   }
   void waitsForPeer() override { ++peerWaits; }
   bool draining() const override { return false; }
   LocalStreamConnection& connection(std::uint32_t) override { throw std::logic_error("one"); }
   void closed(LocalStreamConnection&) noexcept override { ++closedCount; }
   void unused(LocalStreamConnection& c) noexcept override
   {
      ++unusedCount;
      c.freed();
   }
   // Its one route, "/later", keeps the connection in *pHeld for the test to
   // answer.
   void holdAt(std::shared_ptr<AsyncConnection>* pHeld)
   {
      Route later;
      later.prefix = "/later";
      later.deferred = [pHeld](std::shared_ptr<AsyncConnection> pConnection) {
         *pHeld = std::move(pConnection);
      };
      routes = {later};
   }

   std::vector<Route> routes;
   int peerWaits = 0;
   int closedCount = 0;
   int unusedCount = 0;

   ConnectionContext context;
};

// The server's end (non-blocking, passing credentials, as accepted sockets
// are) and the peer's end (blocking).
struct SocketPair
{
   SocketPair()
   {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
         return;
      server = fds[0];
      peer.reset(fds[1]);
      const int on = 1;
      ::setsockopt(server, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      test::boundReceiveWait(peer.get(), std::chrono::seconds(30));
   }

   // Taken over by the connection.
   int server = -1;
   ScopedDescriptor peer;
};

// What has come on the peer's end so far, without waiting; true once the
// other end closed.
bool receiveSome(int fd, std::string* pReceived)
{
   char buffer[65536];
   for (;;)
   {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0)
         pReceived->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0)
         return true;
      else if (errno != EINTR)
         return false;
   }
}

TEST(LocalStreamConnectionTests, ARequestIsAnsweredOrRefusedAsItsPeerSentIt)
{
   struct Case
   {
      const char* name;
      // The first part is there before the connection starts; the others
      // come while it waits.
      std::vector<std::string> parts;
      int status; // 0: closed unanswered
      std::string body;
      bool drainingNow = false;
      bool peerGivesUp = false;
   };
   const std::string get = "GET /echo HTTP/1.1\r\n";
   const std::vector<Case> cases = {
       {"whole at once", {get + "\r\n"}, 200, "echo:"},
       {"head and body in pieces, waited for",
        {"GET /ec", "ho HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
        200,
        "echo:abcde"},
       {"nothing yet, then all of it", {"", get + "\r\n"}, 200, "echo:"},
       {"no route", {"GET /elsewhere HTTP/1.1\r\n\r\n"}, 404, ""},
       {"malformed", {"GET / http/1.1\r\n\r\n"}, 400, ""},
       {"a body on a route that takes none",
        {"POST /query HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        413,
        ""},
       {"a body framed by chunks", {get + "Transfer-Encoding: chunked\r\n\r\n"}, 501, ""},
       {"silent at a drain", {""}, 0, "", true},
       {"the peer gives up halfway", {"GET /echo HT"}, 0, "", false, true},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      boost::asio::io_context ioContext;
      auto pHost = std::make_shared<TestHost>(ioContext);
      pHost->context.pHost = pHost;
      int handled = 0;
      int user = kUnknownUser;
      Route echo;
      echo.prefix = "/echo";
      echo.immediate = [&](const Request& request, Response* pResponse) {
         ++handled;
         user = request.remoteUid();
         answerWith(pResponse, "echo:" + request.body());
      };
      Route query;
      query.prefix = "/query";
      query.takesBody = false;
      query.immediate = echo.immediate;
      pHost->routes = {echo, query};

      SocketPair pair;
      ASSERT_GE(pair.server, 0);
      ASSERT_TRUE(test::sendAll(pair.peer.get(), c.parts[0]) || c.parts[0].empty());
      LocalStreamConnection connection(0, pHost->context);
      const Clock::time_point acceptedAt = Clock::now();
      connection.start(pair.server, acceptedAt, kUnknownUser);
      if (c.drainingNow)
         connection.drain();
      std::int64_t sent = 0;
      for (std::size_t part = 1; part < c.parts.size(); ++part)
      {
         // The place waits for its peer from its accept, and what the peer
         // sent bought it time at the least rate of progress.
         sent += static_cast<std::int64_t>(c.parts[part - 1].size());
         const auto bought = std::chrono::nanoseconds(sent * 1000000000 / kMinPeerBytesPerSecond);
         const auto due = pHost->context.places.overdueFrom() - acceptedAt - kFirstBytesGrace;
         EXPECT_NEAR(bought.count(), std::chrono::nanoseconds(due).count(), 1000);
         EXPECT_TRUE(pHost->context.deadlines.runs(connection));
         ASSERT_TRUE(test::sendAll(pair.peer.get(), c.parts[part]));
         test::runLoopUntil(
             ioContext, [&] { return pHost->closedCount > 0; }, 200);
      }
      if (c.peerGivesUp)
         ::shutdown(pair.peer.get(), SHUT_WR);

      std::string reply;
      ASSERT_TRUE(
          test::runLoopUntil(ioContext, [&] { return receiveSome(pair.peer.get(), &reply); }));
      EXPECT_EQ(c.status, test::statusOf(reply));
      EXPECT_EQ(c.body, bodyOf(reply));
      EXPECT_EQ(c.status == 200 ? 1 : 0, handled);
      // Learned from the credentials that came with the first bytes.
      EXPECT_EQ(handled > 0 ? static_cast<int>(::getuid()) : kUnknownUser, user);
      EXPECT_EQ(1, pHost->closedCount);
      // Back to the pool once the loop's waits for it have ended.
      EXPECT_TRUE(test::runLoopUntil(ioContext, [&] { return pHost->unusedCount == 1; }));
      EXPECT_EQ(ConnectionPhase::Free, connection.phase());
      EXPECT_EQ(Clock::time_point::max(), pHost->context.places.overdueFrom());
      EXPECT_FALSE(pHost->context.deadlines.runs(connection));
   }
}

TEST(LocalStreamConnectionTests, ThePlaceWaitsForWhatTheConnectionWaitsFor)
{
   boost::asio::io_context ioContext;
   auto pHost = std::make_shared<TestHost>(ioContext);
   pHost->context.pHost = pHost;
   std::shared_ptr<AsyncConnection> pHeld;
   pHost->holdAt(&pHeld);

   SocketPair pair;
   ASSERT_GE(pair.server, 0);
   ASSERT_TRUE(test::sendAll(pair.peer.get(), "GET /later HTTP/1.1\r\n\r\n"));
   LocalStreamConnection connection(0, pHost->context);
   connection.start(pair.server, Clock::now(), kUnknownUser);

   // With its handler: no place waits for its peer, and no deadline runs.
   ASSERT_TRUE(pHeld);
   EXPECT_EQ(ConnectionPhase::Handling, connection.phase());
   EXPECT_EQ(Clock::time_point::max(), pHost->context.places.overdueFrom());
   EXPECT_FALSE(pHost->context.deadlines.runs(connection));
   EXPECT_TRUE(pHeld->beginWaiting("log"));
   EXPECT_EQ(1u, pHost->context.places.waitingHandlers());
   pHeld->endWaiting();
   EXPECT_EQ(0u, pHost->context.places.waitingHandlers());

   // A reply larger than the socket takes at once, left open: it waits for
   // its peer, whose grace runs from the first wait.
   const std::string body(8 * 1024 * 1024, 'r');
   answerWith(&pHeld->response(), body);
   const int peerWaits = pHost->peerWaits;
   const Clock::time_point answeredAt = Clock::now();
   pHeld->writeResponse(false);
   EXPECT_EQ(ConnectionPhase::Delivering, connection.phase());
   EXPECT_EQ(peerWaits + 1, pHost->peerWaits);
   EXPECT_LE(answeredAt + kPeerGrace, pHost->context.places.overdueFrom());
   EXPECT_GE(Clock::now() + kPeerGrace, pHost->context.places.overdueFrom());
   EXPECT_TRUE(pHost->context.deadlines.runs(connection));
   EXPECT_FALSE(pHeld->beginWaiting("log"));

   // Taken whole, the connection stays with its handler, open.
   std::string reply;
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] {
      receiveSome(pair.peer.get(), &reply);
      return bodyOf(reply).size() == body.size();
   }));
   EXPECT_EQ(200, test::statusOf(reply));
   EXPECT_EQ(ConnectionPhase::Answered, connection.phase());
   EXPECT_EQ(Clock::time_point::max(), pHost->context.places.overdueFrom());
   EXPECT_FALSE(pHost->context.deadlines.runs(connection));
   EXPECT_EQ(0, pHost->closedCount);

   // The handler lets go: closed, and back to the pool once the loop's wait
   // for it has ended.
   pHeld.reset();
   EXPECT_EQ(1, pHost->closedCount);
   EXPECT_TRUE(receiveSome(pair.peer.get(), &reply));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return pHost->unusedCount == 1; }));
   EXPECT_EQ(ConnectionPhase::Free, connection.phase());
}

// A peer that closes its end while a deferred handler works on its request
// has hung up: the loop's wait for the socket reports it (POLLHUP) while the
// request waits, not only once the answer is written, and the handler's work
// ends; one that only shuts down its writing, as "nc -N" does, still waits
// for its answer. A hang-up that came before the wait began, with the loop's
// wait for the socket made already while the request was read, is found too.
TEST(LocalStreamConnectionTests, AHangUpEndsTheHandlersWorkAndAHalfCloseDoesNot)
{
   struct Case
   {
      const char* name;
      // The first part is there before the connection starts.
      std::vector<std::string> parts;
      bool fullClose;
      // The peer closes before the handler says how its work ends.
      bool closesFirst;
   };
   const std::string whole = "GET /later HTTP/1.1\r\n\r\n";
   const std::vector<std::string> pieces = {"GET /later HT", "TP/1.1\r\n\r\n"};
   const std::vector<Case> cases = {
       {"closed while the handler works", {whole}, true, false},
       {"closed before, the request read at its accept", {whole}, true, true},
       {"closed before, the request read in pieces", pieces, true, true},
       {"half closed while the handler works", {whole}, false, false},
       {"half closed before, the request read in pieces", pieces, false, true},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      boost::asio::io_context ioContext;
      auto pHost = std::make_shared<TestHost>(ioContext);
      pHost->context.pHost = pHost;
      std::shared_ptr<AsyncConnection> pHeld;
      pHost->holdAt(&pHeld);

      SocketPair pair;
      ASSERT_GE(pair.server, 0);
      ASSERT_TRUE(test::sendAll(pair.peer.get(), c.parts[0]));
      LocalStreamConnection connection(0, pHost->context);
      connection.start(pair.server, Clock::now(), kUnknownUser);
      for (std::size_t part = 1; part < c.parts.size(); ++part)
      {
         ASSERT_TRUE(test::sendAll(pair.peer.get(), c.parts[part]));
         test::runLoopUntil(ioContext, [&] { return pHeld != nullptr; });
      }
      ASSERT_TRUE(pHeld);

      const auto peerActs = [&] {
         if (c.fullClose)
            pair.peer.reset(-1);
         else
            ::shutdown(pair.peer.get(), SHUT_WR);
      };
      std::vector<bool> told;
      if (c.closesFirst)
      {
         peerActs();
         // The loop takes in what the socket reports meanwhile.
         test::runLoopTurns(ioContext, 4);
      }
      // As a console action behind a locked log, or a waiting export.
      pHeld->endsWith([&told](bool peerLeft) { told.push_back(peerLeft); });
      EXPECT_TRUE(pHeld->beginWaiting("log"));
      EXPECT_EQ(1u, pHost->context.places.waitingHandlers());
      if (!c.closesFirst)
         peerActs();

      if (c.fullClose)
      {
         ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return !told.empty(); }));
         EXPECT_EQ(std::vector<bool>{true}, told);
         // Its place and its waiting turn are free at once.
         EXPECT_EQ(ConnectionPhase::Closed, connection.phase());
         EXPECT_EQ(1, pHost->closedCount);
         EXPECT_EQ(0u, pHost->context.places.waitingHandlers());
      }
      else
      {
         test::runLoopTurns(ioContext, 10);
         EXPECT_TRUE(told.empty());
         EXPECT_EQ(1u, pHost->context.places.waitingHandlers());
      }

      // The handler's answer goes to the peer that still waits, and nowhere
      // once it has hung up; then the connection goes back to the pool.
      answerWith(&pHeld->response(), "late");
      pHeld->writeResponse(true);
      pHeld.reset();
      if (!c.fullClose)
      {
         std::string reply;
         ASSERT_TRUE(
             test::runLoopUntil(ioContext, [&] { return receiveSome(pair.peer.get(), &reply); }));
         EXPECT_EQ("late", bodyOf(reply));
      }
      EXPECT_TRUE(test::runLoopUntil(ioContext, [&] { return pHost->unusedCount == 1; }));
      EXPECT_EQ(1, pHost->closedCount);
      EXPECT_EQ(ConnectionPhase::Free, connection.phase());
      EXPECT_LE(told.size(), 1u);
   }
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace vexmoor
