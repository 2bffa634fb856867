/*
 * End-to-end tests of LocalStreamAsyncServer over a real Unix stream socket inside a temporary
 * directory. They cover dispatch, filters, failures, request checks, socket files, scheduled
 * commands and resource limits. Many tests run the server through runInChildCapturingLog, which
 * hands back the exit status, the returned lines and the error log entries in a ChildOutcome, so
 * logging and aborts can be asserted. Requests go through the shared test_support client.
 * ServerThread runs the loop for a scope, so it must be declared after all configuration.
 */
#include <core/http/async/LocalStreamAsyncServer.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <core/Log.hpp>
#include <core/LogRegistry.hpp>
#include <core/ScheduledCommand.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include "../../ServerPolicy.hpp"
#include "../../tests/HttpTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

// Checked against the Server header that connectionResponseFilter sets on replies.
const char* const kServerName = "Test Server";

// The client, the parts of a reply and the shortage are shared with the
// lean server's tests.
using namespace test_support;

std::string get(const std::string& path, const std::string& uri)
{
   // A minimal HTTP/1.1 GET carrying only a Host header; the raw reply is taken apart by the
   // shared helpers.
   return askServer(path, "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

mode_t modeOf(const std::string& path)
{
   struct stat info = {};
   // lstat reports a symlink's own mode rather than its target's, and 0 means nothing exists at
   // the path, which the tests use to check removal.
   if (::lstat(path.c_str(), &info) != 0)
      return 0;
   return info.st_mode;
}

// ---------------------------------------------------------------------------

// Runs the server's loop on a thread of its own for the life of the object.
class ServerThread
{
public:
   // The thread starts in the initializer, so the server must be fully configured first: the
   // setters assert that it is not running.
   explicit ServerThread(AsyncServer& server)
       : server_(server), thread_([&server] {
            // runSingleThreaded blocks until stop() ends the loop; its result is ignored since it
            // always returns Success.
            Error error = server.runSingleThreaded();
            (void)error;
         })
   {}
   ~ServerThread()
   {
      // stop() dispatches the acceptor close and the loop stop onto the loop, so runSingleThreaded
      // returns and the join below can finish.
      server_.stop();
      thread_.join();
   }

private:
   AsyncServer& server_;
   std::thread thread_;
};

// Calls the function on every tick.
std::shared_ptr<PeriodicCommand> everyTick(const boost::function<bool()>& function)
{
   // The function's result decides whether the command goes on. The onceRuns case below expects a
   // false result to leave the command finished, and the server drops finished commands after the
   // tick.
   return std::make_shared<PeriodicCommand>(function, boost::posix_time::time_duration(), true);
}

TEST(LocalStreamAsyncServerTests, DispatchesByPrefixAndAnswersUnknownUrisWith404)
{
   TempDir dir;
   const std::string socket = dir.file("monitor.socket");
   // The server lives inside the child's lambda, so its error log entries are the ones captured
   // and compared below.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return std::vector<std::string>{"init failed"};
      server.addBlockingHandler("/a", [](const Request& request, Response* pResponse) {
         answerWith(pResponse, "a " + request.uri());
      });
      server.addBlockingHandler(
          "/ab", [](const Request&, Response* pResponse) { answerWith(pResponse, "ab"); });
      server.addHandler("/later", [](std::shared_ptr<AsyncConnection> pConnection) {
         // Answers from a later completion, as a handler waiting on a child would.
         boost::asio::post(pConnection->ioService(), [pConnection] {
            answerWith(&pConnection->response(), "async " + pConnection->request().uri());
            pConnection->writeResponse(true);
         });
      });
      // A null function still claims the '/empty' prefix, so that request gets the 404 path rather
      // than reaching any later match.
      server.addHandler("/empty", nullptr);

      std::vector<std::string> lines;
      ServerThread running(server);
      // '/abc' and '/ab' go to '/a' because it was registered first. '/A' misses because matching
      // is case-sensitive, and '/empty' and '/zzz' find no function.
      for (const char* uri : {"/a", "/a?x=1", "/abc", "/ab", "/later/7", "/A", "/empty", "/zzz"})
      {
         std::string reply = get(socket, uri);
         lines.push_back(statusLine(reply) + "|" + bodyOf(reply));
      }
      // One more request, kept whole so that its header names can be listed in order.
      std::string reply = get(socket, "/a");
      for (const std::string& name : headerNames(reply))
         lines.push_back(name);
      // On a miss the whole reply is pushed, so the failure shows what actually came back.
      lines.push_back(reply.find("\r\nServer: Test Server\r\n") != std::string::npos ? "named"
                                                                                     : reply);
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   const std::vector<std::string> expected = {
       "HTTP/1.1 200 OK|a /a",
       "HTTP/1.1 200 OK|a /a?x=1",
       "HTTP/1.1 200 OK|a /abc",
       "HTTP/1.1 200 OK|a /ab",
       "HTTP/1.1 200 OK|async /later/7",
       "HTTP/1.1 404 Not Found|",
       "HTTP/1.1 404 Not Found|",
       "HTTP/1.1 404 Not Found|",
       // The handler's own headers, then those of the connection and server.
       "Content-Type",
       "Content-Length",
       "Date",
       "Connection",
       "Server",
       "named",
   };
   EXPECT_EQ(expected, outcome.lines);
   // One entry per 404: handleConnection logs each URI that found no function, in request order.
   ASSERT_EQ(3u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Handler not found for uri: /A"));
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Handler not found for uri: /empty"));
   EXPECT_THAT(outcome.errorEntries[2], HasSubstr("Handler not found for uri: /zzz"));
}

TEST(LocalStreamAsyncServerTests, DefaultHandlerAndFiltersSeeEveryRequest)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   // The base URI '/base' is prepended to each registered prefix, so '/x' is registered as
   // '/base/x', and a bare '/x' falls to the default handler.
   LocalStreamAsyncServer server(kServerName, "/base", system::EveryoneReadWriteMode);
   ASSERT_FALSE(server.init(FilePath(socket)));
   server.addBlockingHandler(
       "/x", [](const Request&, Response* pResponse) { answerWith(pResponse, "x"); });
   server.setBlockingDefaultHandler([](const Request& request, Response* pResponse) {
      answerWith(pResponse, "default " + request.uri());
   });
   // A null response lets the request go on to dispatch. A non-null one is answered instead, so no
   // handler runs for '/refused'.
   server.setRequestFilter(
       [](boost::asio::io_context&, Request* pRequest, RequestFilterContinuation continuation) {
          if (pRequest->uri() != "/refused")
             return continuation(nullptr);
          auto pResponse = std::make_shared<Response>();
          pResponse->setStatusCode(403);
          continuation(pResponse);
       });
   server.setResponseFilter([](const std::string& uri, Response* pResponse) {
      pResponse->setHeader("X-Filtered", uri);
   });
   ServerThread running(server);

   // The base URI comes before every registered prefix.
   std::string reply = get(socket, "/base/x");
   EXPECT_EQ("x", bodyOf(reply));
   EXPECT_THAT(reply, HasSubstr("\r\nX-Filtered: http://localhost/base/x\r\n"));
   EXPECT_EQ("default /x", bodyOf(get(socket, "/x")));
   reply = get(socket, "/refused");
   EXPECT_EQ("HTTP/1.1 403 Forbidden", statusLine(reply));
   // A reply produced by the request filter still gets the server's name header.
   EXPECT_THAT(reply, HasSubstr("\r\nServer: Test Server\r\n"));
}

TEST(LocalStreamAsyncServerTests, HandlerThatThrowsGetsNoAnswerAndIsLogged)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return std::vector<std::string>{"init failed"};
      server.addBlockingHandler("/blocking", [](const Request&, Response* pResponse) {
         // The response is partly filled before the throw, yet nothing is sent: blockingAdapter
         // never reaches its writeResponse call.
         answerWith(pResponse, "half done");
         throw std::runtime_error("blocking failed");
      });
      // A non-standard exception type, which the log records as an unknown exception.
      server.addHandler("/async", [](std::shared_ptr<AsyncConnection>) { throw 42; });
      server.addBlockingHandler(
          "/fine", [](const Request&, Response* pResponse) { answerWith(pResponse, "fine"); });

      std::vector<std::string> lines;
      ServerThread running(server);
      for (const char* uri : {"/blocking", "/async", "/fine"})
         lines.push_back(uri + std::string("=") + get(socket, uri).substr(0, 15));
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"/blocking=", "/async=", "/fine=HTTP/1.1 200 OK"}),
             outcome.lines);
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Unexpected exception: blocking failed"));
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Unknown exception"));
}

TEST(LocalStreamAsyncServerTests, RequestsAreCheckedAsTheyArrive)
{
   // One past the body limit, written as decimal text for the Content-Length header.
   const std::string tooLong = std::to_string(kMaxRequestBodyBytes + 1);
   struct Case
   {
      std::string request;
      std::string expected; // status line, "|", body seen by the handler
   };
   // The first case sends eight body bytes under a length of five, so only 'hello' reaches the
   // handler.
   const std::vector<Case> cases = {
       {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloXYZ", "HTTP/1.1 200 OK|hello"},
       // Complete at the blank line; what follows is never read.
       {"POST /echo HTTP/1.1\r\n\r\ntrailing bytes", "HTTP/1.1 200 OK|"},
       {"POST /echo HTTP/1.1\r\nContent-Length: " + tooLong + "\r\n\r\nabc",
        "HTTP/1.1 413 Request Entity Too Large|"},
       {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request|"},
       // A chunked body is never taken for the bytes that its length would frame.
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 501 Not Implemented|"},
       {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 400 Bad Request|"},
       {"GET /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request|"},
   };

   TempDir dir;
   const std::string socket = dir.file("s");
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return std::vector<std::string>{"init failed"};
      server.addBlockingHandler("/echo", [](const Request& request, Response* pResponse) {
         answerWith(pResponse, request.body());
      });

      std::vector<std::string> lines;
      ServerThread running(server);
      for (const Case& c : cases)
      {
         std::string reply = askServer(socket, c.request);
         lines.push_back(statusLine(reply) + "|" + bodyOf(reply));
      }
      // A refused request still carries the connection's and server's headers.
      for (const std::string& name : headerNames(askServer(socket, "GARBAGE\r\n\r\n")))
         lines.push_back(name);
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   // The three extra lines are the header names of the separate GARBAGE request sent after the
   // cases.
   ASSERT_EQ(cases.size() + 3, outcome.lines.size());
   for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(cases[i].expected, outcome.lines[i]) << cases[i].request;
   EXPECT_EQ(std::vector<std::string>({"Date", "Connection", "Server"}),
             std::vector<std::string>(outcome.lines.begin() + cases.size(), outcome.lines.end()));
   // Refusing a request is not worth a log entry.
   EXPECT_EQ(std::vector<std::string>(), outcome.errorEntries);
}

TEST(LocalStreamAsyncServerTests, HandlersLearnThePeersUserId)
{
   TempDir dir;
   // The unprivileged peer must be able to reach the socket.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   // The parent 'run' does not exist yet, so init has to create it.
   const std::string socket = dir.file("run/s");
   LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
   ASSERT_FALSE(server.init(FilePath(socket)));
   server.addBlockingHandler("/uid", [](const Request& request, Response* pResponse) {
      answerWith(pResponse, std::to_string(request.remoteUid()));
   });
   ServerThread running(server);

   // The test process is the peer here, so the handler sees its effective UID, which onRequest
   // reads from the socket's peer credentials.
   EXPECT_EQ(std::to_string(::geteuid()), bodyOf(get(socket, "/uid")));
   // A child that drops to the unprivileged UID and asks again must be told that UID instead. Exit
   // code 2 marks a failed drop, and 1 marks a wrong answer.
   const int status = test::runInChild([&] {
      if (!test::dropToUnprivilegedUser())
         return 2;
      return bodyOf(get(socket, "/uid")) == std::to_string(test::kUnprivilegedUid) ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

TEST(LocalStreamAsyncServerTests, SocketAndNewDirectoryGetTheirModesWhateverTheMask)
{
   TempDir dir;
   const int status = test::runInChild([&] {
      ::umask(077);
      const std::string socket = dir.file("a/b/s");
      {
         LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
         if (server.init(FilePath(socket)))
            return 1;
         if (modeOf(socket) != (S_IFSOCK | 0666))
            return 2;
         // The directory holding the socket is expected sticky and writable by all, while its own
         // parent 'a' keeps only what the mask allows.
         if (modeOf(dir.file("a/b")) != (S_IFDIR | 01777))
            return 3;
         // Parents come from the mask.
         if (modeOf(dir.file("a")) != (S_IFDIR | 0700))
            return 4;
      }
      // The server takes its socket file with it.
      if (modeOf(socket) != 0)
         return 5;

      // An existing directory keeps its mode.
      if (::chmod(dir.file("a/b").c_str(), 0750) != 0)
         return 6;
      // The first server's destructor removed the socket file, so this init binds afresh, and the
      // now existing 'a/b' must keep the 0750 just given to it.
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return 7;
      return modeOf(dir.file("a/b")) == (S_IFDIR | 0750) ? 0 : 8;
   });
   EXPECT_EQ(0, status);
}

TEST(LocalStreamAsyncServerTests, OnlyAStaleSocketIsReplaced)
{
   TempDir dir;

   // A socket file whose process died: bound, never listening, not removed.
   const std::string stale = dir.file("stale");
   {
      // Bound, never listening, and closed without unlink: the socket file stays behind with no
      // listener, which makes it stale.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      // Copying one byte less than the field leaves the zero-initialized last byte as terminator.
      std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
      ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
      ::close(fd);
   }
   {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      ASSERT_FALSE(server.init(FilePath(stale)));
      server.addBlockingHandler(
          "/", [](const Request&, Response* pResponse) { answerWith(pResponse, "new"); });
      ServerThread running(server);
      // The answer comes from the new server, showing that the stale file was replaced.
      EXPECT_EQ("new", bodyOf(get(stale, "/")));
   }

   // Another server listening on the path: the newcomer refuses and leaves
   // the socket alone, also when it is destroyed.
   const std::string live = dir.file("live");
   LocalStreamAsyncServer first(kServerName, "", system::EveryoneReadWriteMode);
   ASSERT_FALSE(first.init(FilePath(live)));
   {
      LocalStreamAsyncServer second(kServerName, "", system::EveryoneReadWriteMode);
      Error error = second.init(FilePath(live));
      // A live listener makes init fail with EADDRINUSE and record the path on the error.
      EXPECT_EQ(EADDRINUSE, error.code().value());
      EXPECT_EQ(live, error.getProperty("path"));
   }
   // The first server's socket survives both the failed init and the second server's destructor,
   // and still accepts connections.
   EXPECT_EQ(S_IFSOCK | 0666, modeOf(live));
   int fd = test::connectUnixSocket(live);
   EXPECT_LE(0, fd);
   ::close(fd);

   // Anything else at the path is left as it is.
   const std::string file = dir.file("file");
   std::ofstream(file) << "keep me";
   const std::string directory = dir.file("directory");
   ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
   std::ofstream(directory + "/inside") << "keep me";
   const std::string link = dir.file("link");
   ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
   const std::string danglingLink = dir.file("dangling");
   ASSERT_EQ(0, ::symlink(dir.file("nothing").c_str(), danglingLink.c_str()));
   // A regular file, a directory, a symlink and a dangling symlink. For each, init fails with
   // EEXIST and the mode is unchanged, even after that server's destructor has run at the end of
   // the iteration.
   for (const std::string& path : {file, directory, link, danglingLink})
   {
      const mode_t before = modeOf(path);
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      Error error = server.init(FilePath(path));
      EXPECT_EQ(EEXIST, error.code().value()) << path;
      EXPECT_EQ(before, modeOf(path)) << path;
   }
   std::string content;
   std::getline(std::ifstream(file), content);
   EXPECT_EQ("keep me", content);
   EXPECT_EQ(S_IFREG, modeOf(directory + "/inside") & S_IFMT);
   // The dangling link's target must still not exist: nothing was created through the link.
   EXPECT_EQ(0, modeOf(dir.file("nothing")));
}

TEST(LocalStreamAsyncServerTests, SocketPathMustFitTheAddress)
{
   TempDir dir;
   auto pathOfLength = [&dir](std::size_t length) {
      // Builds a path of exactly length characters by padding with 'x' after the separator; length
      // must be larger than dir.path().size() + 1.
      return dir.path() + "/" + std::string(length - dir.path().size() - 1, 'x');
   };

   LocalStreamAsyncServer fits(kServerName, "", system::EveryoneReadWriteMode);
   // 107 characters plus the terminating zero fill the 108 bytes of sun_path on Linux, the longest
   // path that fits.
   EXPECT_FALSE(fits.init(FilePath(pathOfLength(107))));
   EXPECT_EQ(S_IFSOCK | 0666, modeOf(pathOfLength(107)));

   LocalStreamAsyncServer tooLong(kServerName, "", system::EveryoneReadWriteMode);
   Error error = tooLong.init(FilePath(pathOfLength(108)));
   // 108 characters leave no room for the terminator: init fails with ENAMETOOLONG and creates
   // nothing at the path.
   EXPECT_EQ(ENAMETOOLONG, error.code().value());
   EXPECT_EQ(0, modeOf(pathOfLength(108)));
}

TEST(LocalStreamAsyncServerTests, FailingScheduledCommandsStayScheduled)
{
   TempDir dir;
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(dir.file("s"))))
         return std::vector<std::string>{"init failed"};
      // A 1 ms interval makes the ticks come quickly, so four rounds finish fast.
      server.setScheduledCommandInterval(boost::posix_time::milliseconds(1));

      int failingRuns = 0;
      int onceRuns = 0;
      int countingRuns = 0;
      // Throws a std::runtime_error on its first run and an int on its second, then returns true;
      // it must still run a third and a fourth time.
      server.addScheduledCommand(everyTick([&failingRuns]() -> bool {
         ++failingRuns;
         if (failingRuns == 1)
            throw std::runtime_error("tick failed");
         if (failingRuns == 2)
            throw 7;
         return true;
      }));
      // Finished after its first run, and dropped.
      server.addScheduledCommand(everyTick([&onceRuns] { return ++onceRuns < 1; }));
      // Registered last, so on its fourth run the other commands have already had four rounds.
      // stop() called on the loop thread runs inline, closing the acceptor and stopping the loop.
      server.addScheduledCommand(everyTick([&] {
         if (++countingRuns == 4)
            server.stop();
         return true;
      }));

      // Runs the loop on this thread until the counting command calls stop().
      Error error = server.runSingleThreaded();
      return std::vector<std::string>{error ? "failed" : "ok", std::to_string(failingRuns),
                                      std::to_string(onceRuns), std::to_string(countingRuns)};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"ok", "4", "1", "4"}), outcome.lines);
   // One entry per caught exception, in throw order: each is logged and the next command still
   // runs.
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Unexpected exception: tick failed"));
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Unknown exception"));
}

TEST(LocalStreamAsyncServerTests, ExceptionEscapingTheLoopIsLoggedAndServingGoesOn)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return std::vector<std::string>{"init failed"};
      server.addBlockingHandler(
          "/", [](const Request&, Response* pResponse) { answerWith(pResponse, "still serving"); });
      // Posted before the loop starts, so both throw from its first completions. runServiceThread
      // logs each one and runs the loop again.
      boost::asio::post(server.ioService(), [] { throw std::runtime_error("escaped"); });
      boost::asio::post(server.ioService(), [] { throw 1; });

      std::string body;
      {
         ServerThread running(server);
         // The request is served after both throws, by the restarted loop.
         body = bodyOf(get(socket, "/"));
      }
      return std::vector<std::string>{body};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"still serving"}), outcome.lines);
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Unexpected exception: escaped"));
   EXPECT_THAT(outcome.errorEntries[1], HasSubstr("Unknown exception"));
}

TEST(LocalStreamAsyncServerTests, PeersThatStallAreClosedWithoutAnAnswer)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   // Far more than the socket buffers hold: the write cannot finish unless
   // the peer reads.
   const std::string bigBody(8 * 1024 * 1024, 'b');
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
      if (server.init(FilePath(socket)))
         return std::vector<std::string>{"init failed"};
      // A one-second deadline keeps the stalled cases short.
      server.setConnectionDeadline(std::chrono::seconds(1));
      server.addBlockingHandler("/big", [&bigBody](const Request&, Response* pResponse) {
         answerWith(pResponse, bigBody);
      });
      ServerThread running(server);

      // Silent, and stopping half-way through the request line. Once the
      // deadline closes the server's end, a peer that never reads has only
      // what fitted into the socket buffers.
      return stallingPeers(socket, {std::string(), "GET /big HT"}, bigBody.size());
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>({"[]", "[]", "cut short", "HTTP/1.1 200 OK"}), outcome.lines);
   // A stalled peer is the peer's business, not the server's.
   EXPECT_EQ(std::vector<std::string>(), outcome.errorEntries);
}

TEST(LocalStreamAsyncServerTests, AcceptingPausesAtTheConnectionCap)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
   ASSERT_FALSE(server.init(FilePath(socket)));
   // With a cap of one, handleAccept marks acceptance paused after the held connection and starts
   // no new accept, so the second peer waits in the listen backlog.
   server.setMaxConnections(1);
   // Fast ticks drive the scheduled command that releases the held connection.
   server.setScheduledCommandInterval(boost::posix_time::milliseconds(1));

   std::shared_ptr<AsyncConnection> pHeld;
   std::promise<void> heldArrived;
   std::atomic<bool> otherHandled(false);
   std::atomic<bool> releaseAsked(false);
   // Starts true, so the check at the end fails if the release never records the real value.
   std::atomic<bool> otherHandledBeforeRelease(true);
   // Storing the connection keeps it alive after the handler returns, so its slot stays taken.
   server.addHandler("/hold", [&](std::shared_ptr<AsyncConnection> pConnection) {
      pHeld = pConnection;
      heldArrived.set_value();
   });
   server.addBlockingHandler("/other", [&](const Request&, Response* pResponse) {
      otherHandled = true;
      answerWith(pResponse, "other");
   });
   // A few ticks after the second peer has sent its whole request, which an
   // uncapped server would have served by then, the held connection goes.
   int ticksSinceAsked = 0;
   server.addScheduledCommand(everyTick([&] {
      // Five ticks after the second request was sent, the held reply is written and this reference
      // dropped. Once the connection is freed, releaseSlot queues a new accept, so '/other' can
      // only be handled after this point.
      if (pHeld && releaseAsked && ++ticksSinceAsked == 5)
      {
         // Read before the release: the second peer must not have been handled yet.
         otherHandledBeforeRelease = otherHandled.load();
         answerWith(&pHeld->response(), "held");
         pHeld->writeResponse(true);
         pHeld.reset();
      }
      return true;
   }));
   ServerThread running(server);

   int heldFd = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(heldFd, "GET /hold HTTP/1.1\r\n\r\n"));
   // Waits until the handler holds the connection, so the only slot is taken before the second
   // peer connects.
   heldArrived.get_future().wait();
   int otherFd = test::connectUnixSocket(socket);
   ASSERT_TRUE(test::sendAll(otherFd, "GET /other HTTP/1.1\r\n\r\n"));
   // Set only after the whole second request is sent, so the five-tick wait starts with that
   // request already queued.
   releaseAsked = true;

   EXPECT_EQ("held", bodyOf(test::receiveAll(heldFd)));
   EXPECT_EQ("other", bodyOf(test::receiveAll(otherFd)));
   EXPECT_FALSE(otherHandledBeforeRelease);
   ::close(heldFd);
   ::close(otherFd);
}

TEST(LocalStreamAsyncServerTests, PoolOfThreadsServesUntilStopped)
{
   TempDir dir;
   const std::string socket = dir.file("s");
   LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
   ASSERT_FALSE(server.init(FilePath(socket)));
   server.addBlockingHandler("/", [](const Request& request, Response* pResponse) {
      answerWith(pResponse, request.uri());
   });
   // run returns once the three worker threads are started, leaving this thread free to act as the
   // client.
   ASSERT_FALSE(server.run(3));
   EXPECT_TRUE(server.isRunning());

   std::vector<std::future<std::string>> replies;
   // Eight concurrent clients against three loop threads.
   for (int i = 0; i < 8; ++i)
   {
      replies.push_back(std::async(std::launch::async, [&socket, i] {
         return bodyOf(get(socket, "/" + std::to_string(i)));
      }));
   }
   for (int i = 0; i < 8; ++i)
      EXPECT_EQ("/" + std::to_string(i), replies[i].get());

   // stop queues the acceptor close and the loop stop; waitUntilStopped then joins the three
   // workers.
   server.stop();
   server.waitUntilStopped();
   // running_ is cleared by stop itself, so this does not depend on the join.
   EXPECT_FALSE(server.isRunning());
}

// Appends what the peer can read without waiting; true at the end of stream.
bool readAvailable(int fd, std::string* pReceived)
{
   char buffer[512];
   // MSG_DONTWAIT keeps a scheduled command from blocking the loop; with nothing to read, recv
   // returns -1 and nothing is appended.
   ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
   if (n > 0)
      pReceived->append(buffer, static_cast<std::size_t>(n));
   // Only 0 from recv means the server closed the stream; -1, including EAGAIN, counts as not
   // finished.
   return n == 0;
}

// In a child: one request is served normally, then a second peer connects
// while the process has no descriptor left, and the shortage ends after
// shortageTicks ticks. Returns both replies and the number of warnings.
std::vector<std::string> serveThroughDescriptorShortage(const std::string& socket,
                                                        bool abortOnResourceError,
                                                        int shortageTicks)
{
   // Records the child's log entries, so the warnings can be counted at the end.
   auto pRecorder = std::make_shared<test::RecordingLogWriter>();
   system::addLogWriter(pRecorder);

   LocalStreamAsyncServer server(kServerName, "", system::EveryoneReadWriteMode);
   if (server.init(FilePath(socket)))
      return {"init failed"};
   // Set before the loop runs, as the setter asserts.
   server.setAbortOnResourceError(abortOnResourceError);
   server.setScheduledCommandInterval(boost::posix_time::milliseconds(10));
   server.addBlockingHandler("/", [](const Request& request, Response* pResponse) {
      answerWith(pResponse, "served " + request.uri());
   });

   // Everything the sanitizers look up the first time it runs (which takes
   // them a descriptor) has run once before the shortage: a whole request,
   // a tick and a log entry.
   int firstFd = test::connectUnixSocket(socket);
   test::sendAll(firstFd, "GET /first HTTP/1.1\r\n\r\n");
   std::string firstReply;
   int secondFd = -1;
   std::string secondReply;
   std::unique_ptr<DescriptorShortage> pShortage;
   int ticksInShortage = 0;
   // Each tick first waits for the first reply to be complete, then starts the shortage. After
   // that it counts ticks, ends the shortage after shortageTicks, and stops once the second reply
   // is complete.
   server.addScheduledCommand(everyTick([&] {
      if (secondFd < 0)
      {
         if (readAvailable(firstFd, &firstReply))
         {
            LOG_INFO_MESSAGE("shortage begins");
            {
               // Formats an EMFILE error once, before descriptors run out.
               Error warmUp(boost::system::error_code(EMFILE, boost::system::system_category()),
                            ERROR_LOCATION);
               log::errorAsLogEntry(warmUp);
            }
            // The peer is queued, request and all, before the server may accept.
            secondFd = test::connectUnixSocket(socket);
            test::sendAll(secondFd, "GET /second HTTP/1.1\r\n\r\n");
            // From here the server's accepts fail for lack of a descriptor until the shortage
            // ends.
            lowerDescriptorLimit(256);
            pShortage = std::make_unique<DescriptorShortage>();
         }
      }
      else
      {
         // Ending the shortage lets the next back-off retry accept the queued peer.
         if (++ticksInShortage == shortageTicks)
            pShortage->end();
         if (readAvailable(secondFd, &secondReply))
            server.stop();
      }
      return true;
   }));
   // Blocks until the command above stops the server. With abortOnResourceError set, the first
   // failed accept aborts the process instead.
   Error error = server.runSingleThreaded();
   ::close(firstFd);
   ::close(secondFd);

   // The number of warning-level messages. handleAccept warns only while acceptBackoff_ is zero,
   // that is, on the first failed accept of a shortage.
   return {bodyOf(firstReply), bodyOf(secondReply),
           std::to_string(pRecorder->messages(system::LogLevelWarning).size())};
}

TEST(LocalStreamAsyncServerTests, AcceptBacksOffWhileDescriptorsRunOut)
{
   TempDir dir;
   // About a second and a half: several retries, the later ones a second apart.
   test::ChildOutcome outcome = test::runInChildCapturingLog(
       dir, [&] { return serveThroughDescriptorShortage(dir.file("s"), false, 150); });

   ASSERT_EQ(0, outcome.status);
   // One warning and one error for the whole shortage, however many retries.
   EXPECT_EQ(std::vector<std::string>({"served /first", "served /second", "1"}), outcome.lines);
   ASSERT_EQ(1u, outcome.errorEntries.size());
   // Later retries during the shortage log nothing, since acceptBackoff_ stays non-zero until an
   // accept succeeds.
   EXPECT_THAT(outcome.errorEntries[0], HasSubstr("Too many open files"));
}

TEST(LocalStreamAsyncServerTests, ResourceShortageAbortsWhenAskedTo)
{
   TempDir dir;
   // With abort set, the first failed accept calls std::abort, so one shortage tick suffices and
   // no lines come back.
   test::ChildOutcome outcome = test::runInChildCapturingLog(
       dir, [&] { return serveThroughDescriptorShortage(dir.file("s"), true, 1); });
   // Death by SIGABRT is expected back as 128 plus the signal number.
   EXPECT_EQ(128 + SIGABRT, outcome.status);
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
