#include <core/http/LocalStreamServer.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <core/Log.hpp>
#include <core/LogRegistry.hpp>
#include <core/PeerText.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/FileDescriptors.hpp>

#include "../ServerPolicy.hpp"
#include "EventLoopSupport.hpp"
#include "HttpTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

const char* const kServerName = "Test Server";
const char* const kKeyHeader = "X-Key";
const char* const kKey = "open sesame";

// The client, the parts of a reply and the shortage are shared with the
// asynchronous server's tests.
using namespace test_support;
using test::runPeerBesideTheLoop;

// A server on its own io_context, run on a thread of its own for the life
// of the object; the routes are set up by the test first.
class ServerThread
{
public:
   explicit ServerThread(const std::string& socketPath)
       : server_(ioContext_, kServerName, system::EveryoneReadWriteMode), socketPath_(socketPath)
   {}

   ~ServerThread()
   {
      if (thread_.joinable())
      {
         // Stops from the loop's own thread; the loop then runs out of work.
         boost::asio::post(ioContext_, [this] { server_.stop(); });
         thread_.join();
      }
   }

   LocalStreamServer& server() { return server_; }
   boost::asio::io_context& ioContext() { return ioContext_; }

   void start()
   {
      Error error = server_.init(FilePath(socketPath_));
      if (error)
         throw std::runtime_error(log::errorAsLogEntry(error));
      error = server_.start();
      if (error)
         throw std::runtime_error(log::errorAsLogEntry(error));
      thread_ = std::thread([this] { ioContext_.run(); });
   }

private:
   boost::asio::io_context ioContext_;
   LocalStreamServer server_;
   std::string socketPath_;
   std::thread thread_;
};

// Routes most tests share: an echo of the body, the same behind the guard,
// and one that sets headers of its own.
void addTestRoutes(LocalStreamServer& server)
{
   server.setGuard([](const Request& request) { return request.headerValue(kKeyHeader) == kKey; });
   Route echo;
   echo.prefix = "/echo";
   echo.immediate = [](const Request& request, Response* pResponse) {
      answerWith(pResponse, request.body());
   };
   server.addRoute(echo);
   Route guarded = echo;
   guarded.prefix = "/guarded";
   guarded.guarded = true;
   server.addRoute(guarded);
   Route headers;
   headers.prefix = "/headers";
   headers.immediate = [](const Request&, Response* pResponse) {
      pResponse->setHeader("Server", "the handler's own");
      pResponse->setHeader("X-Mine", "kept");
      pResponse->setHeader("date", "long ago");
   };
   server.addRoute(headers);
   // Its input is the query: it takes no body.
   Route query;
   query.prefix = "/query";
   query.takesBody = false;
   query.immediate = [](const Request& request, Response* pResponse) {
      answerWith(pResponse, request.uri());
   };
   server.addRoute(query);
   // Registered after "/echo": shadowed by it for every URI it would take.
   Route shadowed = echo;
   shadowed.prefix = "/echo-shadowed";
   shadowed.immediate = [](const Request&, Response* pResponse) {
      answerWith(pResponse, "never");
   };
   server.addRoute(shadowed);
}

// "/big" answers with the body, which must outlive the server.
void addBigRoute(LocalStreamServer& server, const std::string& bigBody)
{
   Route big;
   big.prefix = "/big";
   big.immediate = [&bigBody](const Request&, Response* pResponse) {
      answerWith(pResponse, bigBody);
   };
   server.addRoute(big);
}

// What the server sent, read once it has closed its end. For connections
// that no deadline of the server's bounds (held by a handler, or waiting in
// the backlog): a server that never closes one fails the test after the
// common bound instead of holding it for ever.
std::string receiveOnceClosed(int fd)
{
   const bool closed = test::pollUntil([fd] {
      pollfd end = {fd, POLLRDHUP, 0};
      return ::poll(&end, 1, 0) > 0;
   });
   return closed ? test::receiveAll(fd) : "(never closed by the server)";
}

// Runs the loop on this thread until it has no work left; false when the
// bound is reached first.
bool runUntilOutOfWork(boost::asio::io_context& ioContext)
{
   for (int step = 0; step < test::kMaxPollIterations; ++step)
   {
      if (ioContext.run_one_for(std::chrono::milliseconds(1)) == 0 && ioContext.stopped())
         return true;
   }
   return false;
}

TEST(LocalStreamServerTests, RoutesGuardAndFramingAreDecidedFromTheHeaderBlock)
{
   const std::string huge = std::to_string(kMaxRequestBodyBytes + 1);
   const std::string small = std::to_string(kSmallRequestBodyBytes);
   const std::string large = std::to_string(kSmallRequestBodyBytes + 1);
   const std::int64_t budget = 2 * kSmallRequestBodyBytes;
   const std::string overBudget = std::to_string(budget + 1);
   const std::string key = std::string(kKeyHeader) + ": " + kKey + "\r\n";
   struct Case
   {
      std::string head;     // sent first
      std::string body;     // sent only if the server has not answered by then
      std::string expected; // status line, "|", body of the reply
   };
   const std::vector<Case> cases = {
       {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "helloXYZ", "HTTP/1.1 200 OK|hello"},
       {"POST /echo?x=1 HTTP/1.1\r\n\r\n", "trailing bytes", "HTTP/1.1 200 OK|"},
       {"POST /echo-shadowed HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "ab", "HTTP/1.1 200 OK|ab"},
       {"POST /guarded HTTP/1.1\r\n" + key + "Content-Length: 3\r\n\r\n", "abc",
        "HTTP/1.1 200 OK|abc"},
       // Refused from the header block alone: the body is never sent, so a
       // server that waited for it would never answer.
       {"POST /guarded HTTP/1.1\r\nContent-Length: 67108863\r\n\r\n", "",
        "HTTP/1.1 401 Unauthorized|"},
       {"POST /guarded HTTP/1.1\r\nX-Key: open\r\nContent-Length: 9\r\n\r\n", "",
        "HTTP/1.1 401 Unauthorized|"},
       {"POST /nothing/here HTTP/1.1\r\nContent-Length: 67108863\r\n\r\n", "",
        "HTTP/1.1 404 Not Found|"},
       {"POST /echo HTTP/1.1\r\nContent-Length: " + huge + "\r\n\r\n", "",
        "HTTP/1.1 413 Request Entity Too Large|"},
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "",
        "HTTP/1.1 501 Not Implemented|"},
       {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "",
        "HTTP/1.1 400 Bad Request|"},
       // A large body fits the limit but not the budget that this server was
       // given; a small one never draws on it.
       {"POST /guarded HTTP/1.1\r\n" + key + "Content-Length: " + overBudget + "\r\n\r\n", "",
        "HTTP/1.1 503 Service Unavailable|"},
       {"POST /guarded HTTP/1.1\r\n" + key + "Content-Length: " + small + "\r\n\r\n",
        std::string(1024, 's') + std::string(kSmallRequestBodyBytes - 1024, 't'),
        "HTTP/1.1 200 OK|" + std::string(1024, 's') +
            std::string(kSmallRequestBodyBytes - 1024, 't')},
       // Without the guard a body must be small.
       {"POST /echo HTTP/1.1\r\nContent-Length: " + large + "\r\n\r\n", "",
        "HTTP/1.1 413 Request Entity Too Large|"},
       // A route that reads the query takes no body at all.
       {"POST /query?a=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\n", "",
        "HTTP/1.1 413 Request Entity Too Large|"},
       {"GET /query?a=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", "HTTP/1.1 200 OK|/query?a=1"},
       {"GARBAGE\r\n\r\n", "", "HTTP/1.1 400 Bad Request|"},
   };

   TempDir dir;
   const std::string socket = dir.file("s");
   ServerThread running(socket);
   addTestRoutes(running.server());
   running.server().setBodyBudget(budget);
   running.start();

   for (const Case& c : cases)
   {
      int fd = test::connectUnixSocket(socket);
      ASSERT_LE(0, fd);
      ASSERT_TRUE(test::sendAll(fd, c.head));
      if (!c.body.empty())
         test::sendAll(fd, c.body);
      const std::string reply = test::receiveAll(fd);
      ::close(fd);
      EXPECT_TRUE(c.expected == statusLine(reply) + "|" + bodyOf(reply))
          << c.head << " answered " << reply.substr(0, 200);
      if (statusLine(reply) != "HTTP/1.1 200 OK")
      {
         // Refusals carry the server's headers and nothing else.
         std::vector<std::string> lines = headerLines(reply);
         ASSERT_EQ(3u, lines.size()) << reply;
         EXPECT_EQ(0u, lines[0].find("Date: ")) << reply;
         EXPECT_EQ("Connection: close", lines[1]);
         EXPECT_EQ("Server: Test Server", lines[2]);
      }
   }

   // The server's headers replace the handler's in place, letter case and
   // all, and follow the handler's own otherwise.
   const std::string reply = askServer(socket, "GET /headers HTTP/1.1\r\n\r\n");
   std::vector<std::string> lines = headerLines(reply);
   ASSERT_EQ(4u, lines.size()) << reply;
   EXPECT_EQ("Server: Test Server", lines[0]);
   EXPECT_EQ("X-Mine: kept", lines[1]);
   EXPECT_EQ(0u, lines[2].find("Date: ")) << reply;
   EXPECT_THAT(lines[2], HasSubstr(" GMT"));
   EXPECT_EQ("Connection: close", lines[3]);
}

TEST(LocalStreamServerTests, RefusalsAreLoggedCutAndAtMostOncePerIntervalAndKind)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   // Within the request line limit: the path alone is what a peer may make long.
   const std::string longPath = "/" + std::string(8000, 'p');
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      auto pRecorder = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pRecorder);
      std::vector<std::string> lines;
      {
         ServerThread running(socket);
         addTestRoutes(running.server());
         running.start();
         for (int i = 0; i < 50; ++i)
         {
            lines.push_back(statusLine(askServer(socket, "GET " + longPath + " HTTP/1.1\r\n\r\n")));
            lines.push_back(statusLine(askServer(socket, "GET /guarded HTTP/1.1\r\n\r\n")));
            lines.push_back(statusLine(askServer(socket, "GARBAGE\r\n\r\n")));
         }
      }
      lines.push_back("warnings:");
      for (const std::string& warning : pRecorder->messages(system::LogLevelWarning))
         lines.push_back(warning);
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   const auto warnings = std::find(outcome.lines.begin(), outcome.lines.end(), "warnings:");
   ASSERT_EQ(150, warnings - outcome.lines.begin());
   // Every request was answered, however little was logged.
   for (std::size_t i = 0; i < 150; i += 3)
   {
      EXPECT_EQ("HTTP/1.1 404 Not Found", outcome.lines[i]);
      EXPECT_EQ("HTTP/1.1 401 Unauthorized", outcome.lines[i + 1]);
      EXPECT_EQ("HTTP/1.1 400 Bad Request", outcome.lines[i + 2]);
   }

   // One entry per kind for the 150 refusals; as the server ends, one for
   // each kind with the count it held back.
   const std::string heldBack = ": 49 more like it since the last entry, not logged";
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0],
               HasSubstr("Handler not found for uri: " + peer_text::forLogLine(longPath)));
   EXPECT_GT(600u, outcome.errorEntries[0].size());
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Handler not found" + heldBack));
   const std::vector<std::string> warningLines(warnings + 1, outcome.lines.end());
   ASSERT_EQ(4u, warningLines.size());
   EXPECT_THAT(
       warningLines[0],
       HasSubstr("Request refused with status 401 (Unauthorized) for uri: /guarded from uid " +
                 std::to_string(::getuid())));
   EXPECT_THAT(warningLines[1], HasSubstr("Request refused with status 400 (Bad Request)"));
   EXPECT_THAT(warningLines[2], HasSubstr("Request refused with status 401" + heldBack));
   EXPECT_THAT(warningLines[3], HasSubstr("Request refused with status 400" + heldBack));
}

TEST(LocalStreamServerTests, LargeBodiesShareOneBudgetThatSmallOnesNeverWaitFor)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   ServerThread running(socket);
   addTestRoutes(running.server());
   running.server().setBodyBudget(3 * kSmallRequestBodyBytes);
   running.start();
   auto post = [](std::int64_t length) {
      return "POST /guarded HTTP/1.1\r\n" + std::string(kKeyHeader) + ": " + kKey +
             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
   };

   // Holds two thirds of the budget while its body is on the way.
   const std::int64_t slowLength = 2 * kSmallRequestBodyBytes;
   int slow = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(slow, post(slowLength) + "0123456789"));
   // The server has taken the head (and the budget) once it answers a later
   // peer: connections are served in the order they came.
   EXPECT_EQ("HTTP/1.1 200 OK", statusLine(askServer(socket, "GET /echo HTTP/1.1\r\n\r\n")));

   // What is left is less than any large body; small ones are served all
   // the same.
   const std::int64_t largeLength = kSmallRequestBodyBytes + 1;
   EXPECT_EQ("HTTP/1.1 503 Service Unavailable", statusLine(askServer(socket, post(largeLength))));
   const std::string small(kSmallRequestBodyBytes, 'y');
   EXPECT_TRUE(small == bodyOf(askServer(socket, post(small.size()) + small)));

   ASSERT_TRUE(test::sendAll(slow, std::string(slowLength - 10, 'z')));
   EXPECT_TRUE("0123456789" + std::string(slowLength - 10, 'z') == bodyOf(test::receiveAll(slow)));
   ::close(slow);

   // The slow body has ended: its share is back.
   const std::string large(largeLength, 'x');
   EXPECT_TRUE(large == bodyOf(askServer(socket, post(largeLength) + large)));
}

// "/uid" answers with the peer's user id as the server saw it.
void addUidRoute(LocalStreamServer& server)
{
   Route uid;
   uid.prefix = "/uid";
   uid.immediate = [](const Request& request, Response* pResponse) {
      answerWith(pResponse, std::to_string(request.remoteUid()));
   };
   server.addRoute(uid);
}

// In the forked peer: asks for its uid as the test's user, then as the
// unprivileged one with the request in pieces, the first without a line
// end. 0 when the server saw both users.
int askForPeerUids(const std::string& socket)
{
   if (bodyOf(askServer(socket, "GET /uid HTTP/1.1\r\n\r\n")) != std::to_string(::geteuid()))
      return 1;
   if (!test::dropToUnprivilegedUser())
      return 2;
   int fd = test::connectUnixSocket(socket);
   test::sendAll(fd, "GE");
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   test::sendAll(fd, "T /uid HTTP/1.1\r\n\r\n");
   const std::string reply = test::receiveAll(fd);
   return bodyOf(reply) == std::to_string(test::kUnprivilegedUid) ? 0 : 3;
}

TEST(LocalStreamServerTests, HandlersLearnThePeersUserId)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string socket = dir.file("run/s");
   boost::asio::io_context ioContext;
   LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
   addUidRoute(server);
   ASSERT_FALSE(server.init(FilePath(socket)));
   ASSERT_FALSE(server.start());

   EXPECT_EQ(0, runPeerBesideTheLoop(ioContext, [&] { return askForPeerUids(socket); }));
}

TEST(LocalStreamServerTests, SlowAndVanishingPeersAndLargeRepliesAreServed)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   // Far more than the socket buffers hold: written in many turns.
   const std::string bigBody(8 * 1024 * 1024, 'b');
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ServerThread running(socket);
      addTestRoutes(running.server());
      addBigRoute(running.server(), bigBody);
      running.start();

      std::vector<std::string> lines;
      // Vanishing before the request is complete, or before the reply.
      for (const std::string& sent :
           {std::string("GET /ec"),
            std::string("POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"),
            std::string("GET /big HTTP/1.1\r\n\r\n")})
      {
         int fd = test::connectUnixSocket(socket);
         test::sendAll(fd, sent);
         ::close(fd);
      }

      // One byte per send, with pauses that make them separate reads.
      const std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\npieces";
      int fd = test::connectUnixSocket(socket);
      for (char c : request)
      {
         test::sendAll(fd, std::string(1, c));
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      lines.push_back(bodyOf(test::receiveAll(fd)));
      ::close(fd);

      // Taken slowly, a little at a time.
      fd = test::connectUnixSocket(socket);
      test::sendAll(fd, "GET /big HTTP/1.1\r\n\r\n");
      std::string reply;
      char buffer[65536];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
      {
         reply.append(buffer, static_cast<std::size_t>(n));
         if (reply.size() < 1024 * 1024)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
      lines.push_back(bodyOf(reply) == bigBody ? "whole" : "cut: " + std::to_string(reply.size()));
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"pieces", "whole"}), outcome.lines);
   // Peers that leave are not worth a log entry.
   EXPECT_EQ(std::vector<std::string>(), outcome.errorEntries);
}

TEST(LocalStreamServerTests, PeersThatStallAreClosedWithoutAnAnswer)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   const std::string bigBody(8 * 1024 * 1024, 'b');
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ServerThread running(socket);
      running.server().setConnectionDeadline(std::chrono::seconds(1));
      addBigRoute(running.server(), bigBody);
      running.start();

      // Silent, stopping half-way through the request line, or through the body.
      return stallingPeers(
          socket,
          {std::string(), "GET /big HT", "POST /big HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"},
          bigBody.size());
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"[]", "[]", "[]", "cut short", "HTTP/1.1 200 OK"}),
             outcome.lines);
   EXPECT_EQ(std::vector<std::string>(), outcome.errorEntries);
}

TEST(LocalStreamServerTests, DeferredHandlersAnswerLaterOrCloseByLettingGo)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ServerThread running(socket);
      boost::asio::io_context& ioContext = running.ioContext();
      Route later;
      later.prefix = "/later";
      later.deferred = [&ioContext](std::shared_ptr<AsyncConnection> pConnection) {
         // From a later turn of the loop, as a child's completion would.
         boost::asio::post(ioContext, [pConnection] {
            answerWith(&pConnection->response(), "later " + pConnection->request().uri());
            pConnection->writeResponse(true);
            // A second answer goes nowhere.
            pConnection->writeError(systemError(EIO, ERROR_LOCATION));
         });
      };
      running.server().addRoute(later);
      Route dropped;
      dropped.prefix = "/dropped";
      dropped.deferred = [](std::shared_ptr<AsyncConnection>) {
      };
      running.server().addRoute(dropped);
      Route error;
      error.prefix = "/error";
      error.deferred = [](std::shared_ptr<AsyncConnection> pConnection) {
         pConnection->writeError(systemError(EIO, ERROR_LOCATION));
      };
      running.server().addRoute(error);
      Route throws;
      throws.prefix = "/throws";
      throws.immediate = [](const Request&, Response* pResponse) {
         answerWith(pResponse, "half done");
         throw std::runtime_error("handler failed");
      };
      running.server().addRoute(throws);
      Route deferredThrows;
      deferredThrows.prefix = "/deferred-throws";
      deferredThrows.deferred = [](std::shared_ptr<AsyncConnection> pConnection) {
         answerWith(&pConnection->response(), "half done");
         pConnection.reset();
         throw std::runtime_error("deferred handler failed");
      };
      running.server().addRoute(deferredThrows);
      // Memory running out is the daemon's failure, told with a status line
      // that needs none.
      Route outOfMemory;
      outOfMemory.prefix = "/out-of-memory";
      outOfMemory.immediate = [](const Request&, Response* pResponse) {
         answerWith(pResponse, "half done");
         throw std::bad_alloc();
      };
      running.server().addRoute(outOfMemory);
      Route fine;
      fine.prefix = "/fine";
      fine.immediate = [](const Request&, Response* pResponse) {
         answerWith(pResponse, "fine");
      };
      running.server().addRoute(fine);
      running.start();

      std::vector<std::string> lines;
      for (const char* uri : {"/later/7", "/dropped", "/error", "/throws", "/deferred-throws",
                              "/out-of-memory", "/fine"})
      {
         const std::string reply =
             askServer(socket, "GET " + std::string(uri) + " HTTP/1.1\r\n\r\n");
         lines.push_back(std::string(uri) + "=" + statusLine(reply) + "|" +
                         bodyOf(reply).substr(0, 20));
      }
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(
                 {"/later/7=HTTP/1.1 200 OK|later /later/7", "/dropped=|",
                  "/error=HTTP/1.1 500 Internal Server Error|Input&#x2F;output er", "/throws=|",
                  "/deferred-throws=|", "/out-of-memory=HTTP/1.1 500 Internal Server Error|",
                  "/fine=HTTP/1.1 200 OK|fine"}),
             outcome.lines);
   ASSERT_EQ(3u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Unexpected exception: handler failed"));
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Unexpected exception: deferred handler failed"));
   EXPECT_THAT(outcome.errorEntries[2], HasSubstr("Memory ran out while a request was read"));
}

TEST(LocalStreamServerTests, AcceptingPausesAtTheConnectionCap)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   // Loop thread only. Declared before the server, so that what is still
   // held is let go after the loop has ended.
   std::vector<std::shared_ptr<AsyncConnection>> held;
   std::atomic<std::size_t> heldCount(0);
   std::atomic<bool> otherSawOneHeld(false);
   ServerThread running(socket);
   // One place for a deferred handler, one for a peer.
   running.server().setMaxConnections(2);
   Route hold;
   hold.prefix = "/hold";
   hold.deferred = [&](std::shared_ptr<AsyncConnection> pConnection) {
      held.push_back(pConnection);
      heldCount = held.size();
   };
   running.server().addRoute(hold);
   Route other;
   other.prefix = "/other";
   other.immediate = [&](const Request&, Response* pResponse) {
      otherSawOneHeld = otherSawOneHeld || !held.empty();
      answerWith(pResponse, "other");
   };
   running.server().addRoute(other);
   running.start();

   int first = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(first, "GET /hold/first HTTP/1.1\r\n\r\n"));
   ASSERT_TRUE(test::pollUntil([&] { return heldCount == 1; }));
   // Within its grace: the server waits for the rest of its request.
   int second = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(second, "GET /other/second HTTP/1.1\r\n"));
   // Waits in the backlog until the held connection goes (well within the
   // second's grace, after which it could have its place).
   int third = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(third, "GET /other HTTP/1.1\r\n\r\n"));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   boost::asio::post(running.ioContext(), [&held] {
      answerWith(&held[0]->response(), "held");
      held[0]->writeResponse(true);
      held.clear();
   });

   const std::string firstReply = receiveOnceClosed(first);
   EXPECT_EQ("held", bodyOf(firstReply)) << firstReply;
   const std::string otherReply = receiveOnceClosed(third);
   EXPECT_EQ("other", bodyOf(otherReply)) << otherReply;
   ASSERT_TRUE(test::sendAll(second, "\r\n"));
   const std::string secondReply = receiveOnceClosed(second);
   EXPECT_EQ("other", bodyOf(secondReply)) << secondReply;
   EXPECT_FALSE(otherSawOneHeld);
   ::close(first);
   ::close(second);
   ::close(third);
}

TEST(LocalStreamServerTests, StopEndsTheLoopsWorkAndKeepsNoDescriptor)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   boost::asio::io_context ioContext;
   auto pServer =
       std::make_unique<LocalStreamServer>(ioContext, kServerName, system::EveryoneReadWriteMode);
   pServer->setMaxConnections(2);
   std::shared_ptr<AsyncConnection> pHeld;
   Route hold;
   hold.prefix = "/hold";
   hold.deferred = [&pHeld](std::shared_ptr<AsyncConnection> pConnection) {
      pHeld = std::move(pConnection);
   };
   pServer->addRoute(hold);
   ASSERT_FALSE(pServer->init(FilePath(socket)));
   ASSERT_FALSE(pServer->start());

   // At the cap: one peer waits for the rest of its request (its deadline
   // armed), the other is held by its handler.
   int waiting = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(waiting, "GET /ho"));
   int answered = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(answered, "GET /hold HTTP/1.1\r\n\r\n"));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return pHeld != nullptr; }));

   // The answer frees a place, which resumes accepting from a later turn of
   // the loop; the server stops before that turn comes.
   answerWith(&pHeld->response(), "answered");
   pHeld->writeResponse(true);
   pHeld.reset();
   pServer->stop();
   ASSERT_TRUE(runUntilOutOfWork(ioContext));
   const std::size_t afterStop = system::openDescriptorCount();
   pServer.reset();

   EXPECT_EQ(afterStop, system::openDescriptorCount());
   EXPECT_EQ("answered", bodyOf(test::receiveAll(answered)));
   EXPECT_EQ("", test::receiveAll(waiting));
   ::close(waiting);
   ::close(answered);
}

TEST(LocalStreamServerTests, ExcessPeerIsClosedWhileDescriptorsRunOut)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      auto pRecorder = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pRecorder);
      lowerDescriptorLimit(256);

      std::vector<std::string> lines;
      ServerThread running(socket);
      addTestRoutes(running.server());
      running.start();
      // Everything the sanitizers look up the first time it runs (which
      // takes them a descriptor) has run once before the shortage.
      lines.push_back(statusLine(askServer(socket, "GET /echo HTTP/1.1\r\n\r\n")));
      {
         Error warmUp(boost::system::error_code(EMFILE, boost::system::system_category()),
                      ERROR_LOCATION);
         log::errorAsLogEntry(warmUp);
         LOG_WARNING_MESSAGE("shortage begins");
      }

      // The peer connects and the descriptors run out within one turn of
      // the loop, so that the server accepts it only during the shortage.
      // The same steps run once before without the shortage: a check the
      // sanitizers make the first time needs descriptors, and the test's
      // own thread must not be the one that finds none.
      std::unique_ptr<DescriptorShortage> pShortage;
      for (const bool shortage : {false, true})
      {
         std::promise<int> connected;
         boost::asio::post(running.ioContext(), [&] {
            int fd = test::connectUnixSocket(socket);
            test::sendAll(fd, "GET /echo HTTP/1.1\r\n\r\n");
            if (shortage)
               pShortage = std::make_unique<DescriptorShortage>();
            connected.set_value(fd);
         });
         const int peer = connected.get_future().get();
         // During the shortage answered 503 and closed at once: the server
         // took it with its spare descriptor.
         const std::string reply = test::receiveAll(peer);
         if (shortage)
         {
            pShortage->end();
            const std::vector<std::string> headers = headerLines(reply);
            const bool retryAfter =
                std::find(headers.begin(), headers.end(), "Retry-After: 1") != headers.end();
            lines.push_back(statusLine(reply) + (retryAfter ? ", Retry-After: 1" : "") + " [" +
                            bodyOf(reply) + "]");
         }
         ::close(peer);
      }
      // Over: served again, once the back-off has passed.
      lines.push_back(statusLine(askServer(socket, "GET /echo HTTP/1.1\r\n\r\n")));
      lines.push_back(std::to_string(pRecorder->messages(system::LogLevelWarning).size()));
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"HTTP/1.1 200 OK",
                                       "HTTP/1.1 503 Service Unavailable, Retry-After: 1 []",
                                       "HTTP/1.1 200 OK", "2"}),
             outcome.lines);
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Too many open files"));
}

// "/hold" keeps every connection in *pHeld for the test to answer (loop
// thread only); *pHeld must outlive the server.
void addHoldRoute(LocalStreamServer& server, std::vector<std::shared_ptr<AsyncConnection>>* pHeld)
{
   Route hold;
   hold.prefix = "/hold";
   hold.deferred = [pHeld](std::shared_ptr<AsyncConnection> pConnection) {
      pHeld->push_back(std::move(pConnection));
   };
   server.addRoute(hold);
}

TEST(LocalStreamServerTests, DrainFinishesBegunRequestsAndClosesSilentPeers)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   boost::asio::io_context ioContext;
   LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
   addTestRoutes(server);
   std::shared_ptr<AsyncConnection> pHeld;
   Route hold;
   hold.prefix = "/hold";
   hold.deferred = [&pHeld](std::shared_ptr<AsyncConnection> pConnection) {
      pHeld = std::move(pConnection);
   };
   server.addRoute(hold);
   ASSERT_FALSE(server.init(FilePath(socket)));
   ASSERT_FALSE(server.start());

   // Accepted in the order they came, so the first ones have been taken once
   // the last is held: one says nothing, one is half-way through its body,
   // two have sent nothing yet, one waits for its deferred handler.
   int silent = test::connectUnixSocket(socket);
   int partial = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(partial, "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe"));
   int late = test::connectUnixSocket(socket);
   int lateHalf = test::connectUnixSocket(socket);
   int held = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(held, "GET /hold HTTP/1.1\r\n\r\n"));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return pHeld != nullptr; }));
   ASSERT_EQ(5u, server.openConnections());
   // Just before the drain, unread yet when it begins (as when the loop has
   // the stop to handle before their readiness): one whole request, and the
   // first bytes of another.
   ASSERT_TRUE(test::sendAll(late, "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nlate"));
   ASSERT_TRUE(test::sendAll(lateHalf, "POST /echo HTTP/1.1\r\nContent-Le"));

   int idleCalls = 0;
   server.drain([&idleCalls] { ++idleCalls; });
   // At once: no new peer, no socket file, the silent peer is let go, and
   // the request that was all there is answered.
   struct stat info;
   EXPECT_NE(0, ::lstat(socket.c_str(), &info));
   EXPECT_GT(0, test::connectUnixSocket(socket));
   EXPECT_TRUE(closedByServer(silent));
   EXPECT_EQ("", test::receiveAll(silent));
   EXPECT_TRUE(closedByServer(late));
   EXPECT_EQ("late", bodyOf(test::receiveAll(late)));
   EXPECT_EQ(3u, server.openConnections());

   // The begun requests are read, handled and answered; only then is the
   // server idle.
   ASSERT_TRUE(test::sendAll(partial, "llo"));
   ASSERT_TRUE(test::sendAll(lateHalf, "ngth: 4\r\n\r\nhalf"));
   ASSERT_TRUE(test::runLoopUntil(
       ioContext, [&] { return closedByServer(partial) && closedByServer(lateHalf); }));
   EXPECT_EQ("hello", bodyOf(test::receiveAll(partial)));
   EXPECT_EQ("half", bodyOf(test::receiveAll(lateHalf)));
   test::runLoopTurns(ioContext, 2);
   EXPECT_EQ(0, idleCalls);
   EXPECT_EQ(1u, server.openConnections());
   answerWith(&pHeld->response(), "answered");
   pHeld->writeResponse(true);
   pHeld.reset();
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return idleCalls > 0; }));
   EXPECT_EQ("answered", bodyOf(test::receiveAll(held)));
   EXPECT_EQ(0u, server.openConnections());

   // Nothing of the server is left on the loop, which now runs out of work.
   EXPECT_TRUE(runUntilOutOfWork(ioContext));
   EXPECT_EQ(1, idleCalls);
   for (int fd : {silent, partial, late, lateHalf, held})
      ::close(fd);

   // With no connection open, idle at once.
   ioContext.restart();
   LocalStreamServer unused(ioContext, kServerName, system::EveryoneReadWriteMode);
   ASSERT_FALSE(unused.init(FilePath(dir.file("unused"))));
   ASSERT_FALSE(unused.start());
   unused.drain([&idleCalls] { ++idleCalls; });
   EXPECT_TRUE(runUntilOutOfWork(ioContext));
   EXPECT_EQ(2, idleCalls);
   EXPECT_NE(0, ::lstat(dir.file("unused").c_str(), &info));
}

// A request that came just before the drain, unread when it begins, is read
// by the drain while the wait for it is still outstanding; its reply, larger
// than the socket takes, then waits for the peer as well. The connection
// goes back to the pool only once both waits have ended, whether its reply
// is taken or a stop closes it first.
TEST(LocalStreamServerTests, DrainReadsARequestWhoseWaitIsOutstandingAndWaitsToWriteItsReply)
{
   TempDir dir;
   const std::string bigBody(2 * 1024 * 1024, 'b');
   for (const bool stopAtOnce : {false, true})
   {
      const std::string socket = dir.file(stopAtOnce ? "stopped" : "drained");
      test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
         boost::asio::io_context ioContext;
         LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
         addBigRoute(server, bigBody);
         if (server.init(FilePath(socket)) || server.start())
            return std::vector<std::string>{"not started"};
         // Accepted, read in vain and waited for.
         const int peer = test::connectUnixSocket(socket);
         test::runLoopUntil(ioContext, [&] { return server.openConnections() == 1; });
         test::sendAll(peer, "GET /big HTTP/1.1\r\n\r\n");
         bool idle = false;
         server.drain([&idle] { idle = true; });
         if (stopAtOnce)
            server.stop();
         std::string reply;
         test::runLoopUntil(ioContext, [&] {
            char buffer[65536];
            const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
               reply.append(buffer, static_cast<std::size_t>(n));
            return n == 0;
         });
         ::close(peer);
         const bool outOfWork = runUntilOutOfWork(ioContext);
         return std::vector<std::string>{bodyOf(reply) == bigBody ? "whole reply" : "cut reply",
                                         idle ? "idle" : "not idle",
                                         std::to_string(server.openConnections()) + " open",
                                         outOfWork ? "out of work" : "busy"};
      });
      ASSERT_EQ(0, outcome.status);
      EXPECT_EQ(
          std::vector<std::string>({stopAtOnce ? "cut reply" : "whole reply",
                                    stopAtOnce ? "not idle" : "idle", "0 open", "out of work"}),
          outcome.lines)
          << stopAtOnce;
      // No wait of a connection reused meanwhile reports a failure.
      EXPECT_EQ(std::vector<std::string>(), outcome.errorEntries) << stopAtOnce;
   }
}

TEST(LocalStreamServerTests, DrainBoundsDeferredHandlersByTheConnectionDeadline)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   boost::asio::io_context ioContext;
   LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
   server.setConnectionDeadline(std::chrono::milliseconds(100));
   // Loop thread only; declared before the server, so that it is let go
   // after the server has gone.
   std::vector<std::shared_ptr<AsyncConnection>> held;
   addHoldRoute(server, &held);
   ASSERT_FALSE(server.init(FilePath(socket)));
   ASSERT_FALSE(server.start());

   // One that is half-way through its request at the drain is held once it
   // is whole, one is held before; neither is ever answered. Accepted in
   // the order they came, so the first has been read once the second is held.
   int during = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(during, "GET /hold HTTP/1.1\r\n"));
   int before = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(before, "GET /hold HTTP/1.1\r\n\r\n"));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return held.size() == 1; }));
   bool idle = false;
   server.drain([&idle] { idle = true; });
   ASSERT_TRUE(test::sendAll(during, "\r\n"));

   // Both are closed unanswered once their deadline has passed.
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return idle; }));
   EXPECT_EQ(2u, held.size());
   EXPECT_EQ("", test::receiveAll(before));
   EXPECT_EQ("", test::receiveAll(during));
   // Answers that come too late go nowhere.
   for (const std::shared_ptr<AsyncConnection>& pConnection : held)
      pConnection->writeResponse(true);
   held.clear();
   ::close(before);
   ::close(during);
}

TEST(LocalStreamServerTests, WaitsGoThroughTheLoopAndEndWithTheirConnections)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   boost::asio::io_context ioContext;
   LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
   addTestRoutes(server);
   const std::string bigBody(2 * 1024 * 1024, 'b');
   addBigRoute(server, bigBody);
   // One connection at a time, so that each peer below takes the place
   // that the one before it left, whatever became of its wait.
   server.setMaxConnections(1);
   ASSERT_FALSE(server.init(FilePath(socket)));
   // The loop's own descriptors, made with the first object that uses them.
   boost::asio::steady_timer loopInUse(ioContext);
   const std::size_t beforeStart = system::openDescriptorCount();
   ASSERT_FALSE(server.start());
   // The pair kept for a shortage, and no waiting set of its own.
   EXPECT_EQ(beforeStart + 2, system::openDescriptorCount());

   // Waited for until, overdue before its deadline, it gives its place to
   // the next peer, its wait still outstanding.
   int silent = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return server.openConnections() == 1; }));
   EXPECT_EQ(beforeStart + 4, system::openDescriptorCount());
   // Waits behind it, its request begun; then comes in pieces, waited for to
   // read each.
   int pieces = test::connectUnixSocket(socket);
   const std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\npieces";
   ASSERT_TRUE(test::sendAll(pieces, request.substr(0, 10)));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return closedByServer(silent); }));
   EXPECT_EQ("HTTP/1.1 503 Service Unavailable", statusLine(test::receiveAll(silent)));
   for (std::size_t at = 10; at < request.size(); at += 10)
   {
      test::runLoopTurns(ioContext, 1);
      ASSERT_TRUE(test::sendAll(pieces, request.substr(at, 10)));
   }
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return closedByServer(pieces); }));
   EXPECT_EQ("pieces", bodyOf(test::receiveAll(pieces)));

   // A reply larger than the socket takes: waited for to write, while the
   // peer reads nothing until the server has written it all.
   int big = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(big, "GET /big HTTP/1.1\r\n\r\n"));
   std::string reply;
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] {
      char buffer[65536];
      const ssize_t n = ::recv(big, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0)
         reply.append(buffer, static_cast<std::size_t>(n));
      return n == 0;
   }));
   EXPECT_TRUE(bodyOf(reply) == bigBody) << reply.size();
   for (int fd : {silent, pieces, big})
      ::close(fd);

   EXPECT_EQ(0u, server.openConnections());
   EXPECT_EQ(beforeStart + 2, system::openDescriptorCount());
   server.stop();
   EXPECT_TRUE(runUntilOutOfWork(ioContext));
}

// In the forked peer, as the unprivileged user: its uid as the server saw
// it, answered within a bound far below the connection deadline, or why
// not.
int askForUidAsAnotherUser(const std::string& socket)
{
   if (!test::dropToUnprivilegedUser())
      return 2;
   const int fd = test::connectUnixSocket(socket);
   if (fd < 0 || !test::boundReceiveWait(fd, std::chrono::seconds(10)))
      return 3;
   test::sendAll(fd, "GET /uid HTTP/1.1\r\n\r\n");
   const std::string reply = test::receiveAll(fd);
   ::close(fd);
   return bodyOf(reply) == std::to_string(test::kUnprivilegedUid) ? 0 : 4;
}

TEST(LocalStreamServerTests, APlaceOfAUserAboveItsShareGoesToAnotherUsersRequest)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string socket = dir.file("run/s");
   const std::size_t cap = 8;
   test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter& recorder) {
          std::vector<std::string> lines;
          boost::asio::io_context ioContext;
          LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
          addTestRoutes(server);
          addUidRoute(server);
          server.setMaxConnections(cap);
          if (server.init(FilePath(socket)) || server.start())
             return lines;

          // This user's peers take every place and send nothing; the two
          // beyond them wait for one until this user's oldest are overdue,
          // and take their places.
          std::vector<int> idle;
          for (std::size_t i = 0; i < cap + 2; ++i)
             idle.push_back(test::connectUnixSocket(socket));
          test::runLoopUntil(ioContext,
                             [&] { return closedByServer(idle[0]) && closedByServer(idle[1]); });

          // Another user's request comes: this user holds more than its share,
          // and its peer that progressed least gives its place.
          const int status =
              runPeerBesideTheLoop(ioContext, [&] { return askForUidAsAnotherUser(socket); });
          lines.push_back(status == 0 ? "served" : "not served: " + std::to_string(status));

          // Each that gave its place is answered 503 (x: closed without a
          // status); the rest are served once they send.
          std::string pattern;
          std::size_t served = 0;
          for (int fd : idle)
          {
             if (closedByServer(fd))
                pattern += statusLine(test::receiveAll(fd)) == "HTTP/1.1 503 Service Unavailable"
                               ? '5'
                               : 'x';
             else
             {
                pattern += '.';
                test::sendAll(fd, "GET /echo HTTP/1.1\r\n\r\n");
                test::runLoopUntil(ioContext, [fd] { return closedByServer(fd); });
                served += statusLine(test::receiveAll(fd)) == "HTTP/1.1 200 OK";
             }
             ::close(fd);
          }
          lines.push_back(pattern + ", " + std::to_string(served) + " served");
          for (const std::string& warning : recorder.messages(system::LogLevelWarning))
             lines.push_back(warning);
          return lines;
       });

   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(4u, outcome.lines.size()) << ::testing::PrintToString(outcome.lines);
   EXPECT_EQ("served", outcome.lines[0]);
   EXPECT_EQ("555......., 7 served", outcome.lines[1]);
   // Once each: the next entries, an interval later, count the others.
   const std::string uid = "uid " + std::to_string(::getuid());
   EXPECT_THAT(outcome.lines[2],
               HasSubstr("Connection closed for want of places: the peer of " + uid +
                         " that progressed least, overdue (a request's first bytes not within "
                         "250 ms of its accept, a reply not taken within 1 s of its first wait, "
                         "or less than 64 KiB a second since), gives its place to the user's "
                         "newcomer (a share is 8)"));
   EXPECT_THAT(outcome.lines[3],
               HasSubstr("Connection closed for want of places: " + uid +
                         " holds more places than uid " + std::to_string(test::kUnprivilegedUid) +
                         ", which waits for one (a share is 4), and its peer that progressed "
                         "least gives its place"));
}

TEST(LocalStreamServerTests, AReplyLeftUntakenAtTheCapGivesItsPlaceInTime)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string socket = dir.file("run/s");
   test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter&) {
          std::vector<std::string> lines;
          boost::asio::io_context ioContext;
          LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
          addUidRoute(server);
          std::vector<std::shared_ptr<AsyncConnection>> held;
          addHoldRoute(server, &held);
          // The one place is with its handler, so no place can become overdue
          // when the other user's peer comes; its reply then waits for a peer
          // that never takes it.
          server.setMaxConnections(1);
          if (server.init(FilePath(socket)) || server.start())
             return lines;
          const int holder = test::connectUnixSocket(socket);
          test::sendAll(holder, "GET /hold HTTP/1.1\r\n\r\n");
          test::runLoopUntil(ioContext, [&] { return held.size() == 1; });

          boost::asio::steady_timer answer(ioContext);
          answer.expires_after(std::chrono::milliseconds(300));
          answer.async_wait([&](const boost::system::error_code&) {
             answerWith(&held.front()->response(), std::string(8 * 1024 * 1024, 'r'));
             held.front()->writeResponse(true);
             held.clear();
          });
          // Served well before the held reply's own deadline would free the place.
          const int status =
              runPeerBesideTheLoop(ioContext, [&] { return askForUidAsAnotherUser(socket); });
          lines.push_back(status == 0 ? "served" : "not served: " + std::to_string(status));
          ::close(holder);
          return lines;
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>{"served"}, outcome.lines);
}

TEST(LocalStreamServerTests, OneUsersBurstOfWholeRequestsAboveTheCapIsAllAnswered)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   ServerThread running(socket);
   addTestRoutes(running.server());
   running.server().setMaxConnections(8);
   running.start();

   // Each peer connects, then writes its request: one accepted in between
   // holds its place until its bytes come, which is no reason to turn away
   // the next.
   std::vector<std::string> replies(200);
   std::vector<std::thread> peers;
   for (std::size_t i = 0; i < replies.size(); ++i)
   {
      peers.emplace_back([&socket, &replies, i] {
         const std::string body = std::to_string(i);
         replies[i] = askServer(socket, "POST /echo HTTP/1.1\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
      });
   }
   for (std::thread& peer : peers)
      peer.join();
   std::size_t answered = 0;
   for (std::size_t i = 0; i < replies.size(); ++i)
      answered += bodyOf(replies[i]) == std::to_string(i);
   EXPECT_EQ(replies.size(), answered);
}

// Another user's unread reply, within its share of the replies' budget, holds
// it; a reply of this user that would hold more than its own share beside it
// is refused before a byte of it is written, and none is closed for it,
// however long the unread one has waited. Small replies never wait for the
// budget, and a reply taken gives its room back.
TEST(LocalStreamServerTests, LargeRepliesNotTakenShareOneBudget)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string socket = dir.file("s");
   // Far more than the socket buffers hold: a reply waits for its peer.
   const std::string bigBody(4 * 1024 * 1024, 'b');
   const std::string otherBody(3 * 1024 * 1024, 'o');
   boost::asio::io_context ioContext;
   LocalStreamServer server(ioContext, kServerName, system::EveryoneReadWriteMode);
   addTestRoutes(server);
   addBigRoute(server, bigBody);
   std::size_t otherAsked = 0;
   Route other;
   other.prefix = "/other-big";
   other.immediate = [&](const Request&, Response* pResponse) {
      ++otherAsked;
      answerWith(pResponse, otherBody);
   };
   server.addRoute(other);
   server.setReplyBudget(6 * 1024 * 1024);
   ASSERT_FALSE(server.init(FilePath(socket)));
   ASSERT_FALSE(server.start());

   int go[2];
   ASSERT_EQ(0, ::pipe(go));
   const pid_t holder = test::forkPeer([&] {
      ::close(go[1]);
      if (!test::dropToUnprivilegedUser())
         return 2;
      const int fd = test::connectUnixSocket(socket);
      if (fd < 0 || !test::sendAll(fd, "GET /other-big HTTP/1.1\r\n\r\n"))
         return 3;
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1)
         return 4;
      return bodyOf(test::receiveAll(fd)) == otherBody ? 0 : 5;
   });
   ::close(go[0]);
   ASSERT_TRUE(test::runLoopUntil(ioContext, [&] { return otherAsked == 1; }));

   EXPECT_EQ(0, test::runPeerBesideTheLoop(ioContext, [&] {
                const std::string refused = askServer(socket, "GET /big HTTP/1.1\r\n\r\n");
                if (statusLine(refused) != "HTTP/1.1 503 Service Unavailable" ||
                    !bodyOf(refused).empty() || headerLines(refused).size() != 3)
                   return 6;
                const std::string small(kSmallReplyBytes, 's');
                const std::string echoed = bodyOf(
                    askServer(socket, "POST /echo HTTP/1.1\r\nContent-Length: " +
                                          std::to_string(small.size()) + "\r\n\r\n" + small));
                return echoed == small ? 0 : 7;
             }));

   // Once the other reply has been taken and its connection has ended, its
   // room is back.
   ASSERT_EQ(1, ::write(go[1], "g", 1));
   ::close(go[1]);
   EXPECT_EQ(0, test::runLoopUntilPeerEnds(ioContext, holder));
   EXPECT_EQ(0, test::runPeerBesideTheLoop(ioContext, [&] {
                return bodyOf(askServer(socket, "GET /big HTTP/1.1\r\n\r\n")) == bigBody ? 0 : 8;
             }));
   server.stop();
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
