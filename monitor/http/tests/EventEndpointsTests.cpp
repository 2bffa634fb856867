/*
 * Tests the event, console-action and process-info endpoints. Events and process-info queries go
 * straight to their handler functions with a hand-built Request, since their answer is ready when
 * the call returns. Console actions go through a real LocalStreamServer on a Unix socket, because
 * their answer may come after the handler returns; a peer thread asks while the test's loop turns.
 * The fixture binds the handlers to real event, console and session files below a temporary
 * directory. Failures are forced by putting a directory, or a link to /dev/full, where a file
 * belongs.
 */
#include <monitor/http/EventEndpoints.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "EventLoopSupport.hpp"
#include "SpawnedProcess.hpp"
#include "TestSupport.hpp"
#include <core/FilePath.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/LocalStreamServer.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/json/Json.hpp>
#include <monitor/EventDatabase.hpp>
#include <monitor/audit/AuditLogs.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>
#include <monitor/http/ErrorReply.hpp>

namespace vexmoor {
namespace monitor {
namespace http {
namespace {

namespace json = core::json;
using core::FilePath;
using core::http::Request;
using core::http::Response;
using test::TempDir;

// The well-formed event that the malformed cases vary. Its ts in seconds reaches the session log
// times 1000, so 1700000000 is written as 1700000000000.
const char* const kEvent =
    R"({"scope":1,"id":2001,"data":"","username":"alice","pid":77,"ts":1700000000})";
// The well-formed console action; its type 1 is written as "input" in the console log, as the
// first console test checks.
const char* const kConsoleAction =
    R"({"session_id":"s1","project":"p","pid":4242,"username":"alice",)"
    R"("timestamp":1700000000000,"type":1,"data":"x <- 1"})";

// The status and body of one answer; status -1 marks a raw reply that did not begin with an
// HTTP/1.1 status line.
struct Reply
{
   int status = 0;
   std::string body;
};

// Calls the event handler without a server, on a fresh Response, and copies out what it set.
Reply postEvent(const std::string& body, const EventHandler& handler)
{
   Request request;
   request.setBody(body);
   Response response;
   logEventHandler(request, &response, handler);
   return Reply{response.statusCode(), response.body()};
}

// The console-action route on a real server on the test's loop, registered
// as the service registers it; each peer asks from a thread of its own while
// the loop turns, since the answer may come later.
class ConsoleRoute
{
public:
   // Errors from init and start are recorded as test failures rather than thrown, so a broken
   // socket shows up as a failed expectation.
   ConsoleRoute(const TempDir& dir, ConsoleActionHandler handler)
       : socketPath_(dir.file("console.socket")),
         server_(ioContext_, "Test", core::system::AllReadWriteMode)
   {
      EXPECT_FALSE(server_.init(FilePath(socketPath_)));
      core::http::Route route;
      route.prefix = "/log_console_action";
      route.deferred = [handler](std::shared_ptr<core::http::AsyncConnection> pConnection) {
         logConsoleActionHandler(pConnection, handler);
      };
      server_.addRoute(std::move(route));
      EXPECT_FALSE(server_.start());
   }

   boost::asio::io_context& ioContext() { return ioContext_; }

   // The raw reply, once the server has answered and closed.
   std::future<std::string> send(const std::string& body) const
   {
      // The request is built whole, with a Content-Length that matches the body, so the peer
      // thread only writes it and reads the reply.
      const std::string request =
          "POST /log_console_action HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      // std::launch::async forces a separate thread. The loop runs on the test thread, and asking
      // from that thread would block while no one turns the loop to answer.
      return std::async(std::launch::async, [path = socketPath_, request] {
         return test::askUnixSocket(path, request);
      });
   }

   Reply receive(std::future<std::string>& reply)
   {
      // The server reads and answers only while the io_context runs, so the loop is turned here
      // until the peer thread's future holds the reply.
      EXPECT_TRUE(test::runLoopUntil(ioContext_, [&reply] { return isReady(reply); }));
      const std::string raw = reply.get();
      const std::size_t headEnd = raw.find("\r\n\r\n");
      // A reply that is not HTTP/1.1 or lacks a blank line comes back whole with status -1, so the
      // caller's status check fails and shows the raw text.
      if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos)
         return Reply{-1, raw};
      // The three characters after "HTTP/1.1 " are the code: "HTTP/1.1 503 ..." gives 503. The
      // body is everything after the blank line.
      return Reply{std::stoi(raw.substr(9, 3)), raw.substr(headEnd + 4)};
   }

   Reply post(const std::string& body)
   {
      std::future<std::string> reply = send(body);
      return receive(reply);
   }

   static bool isReady(const std::future<std::string>& reply)
   {
      // A zero wait only polls, so checking readiness never stalls the loop's thread.
      return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
   }

private:
   std::string socketPath_;
   boost::asio::io_context ioContext_;
   core::http::LocalStreamServer server_;
};

// Reads a file whole in binary mode; a file that does not exist reads as an empty string.
std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The run function's handlers on real files below a temporary directory.
class EventEndpointsTest : public ::testing::Test
{
protected:
   // The handlers write into these three directories, so they must exist before any post. With
   // sessions enabled, one stored event also writes a line to the session log.
   EventEndpointsTest()
   {
      boost::filesystem::create_directories(dir.file("events"));
      boost::filesystem::create_directories(dir.file("console"));
      boost::filesystem::create_directories(dir.file("sessions"));
      options.consoleMode = "all";
      options.consoleDir = FilePath(dir.file("console"));
      options.sessionsEnabled = true;
      options.sessionsDir = FilePath(dir.file("sessions"));
   }

   EventHandler eventHandler()
   {
      // Each call stores the event through the audit layer into the fixture's database and session
      // directory, using the options as they stand at that moment.
      return [this](const Event& event) {
         return audit::handleEvent(event, options, &database);
      };
   }

   Reply postConsoleAction(const std::string& body) { return route.post(body); }

   // Returns 0 when the event file has not been made; after one stored event it is sizeof(Event)
   // bytes long.
   std::uintmax_t eventFileSize() const
   {
      const std::string path = dir.file("events/events_v2");
      return boost::filesystem::exists(path) ? boost::filesystem::file_size(path) : 0;
   }

   TempDir dir;
   AuditOptions options;
   // Declared after dir and options, which are built first in declaration order, so the database
   // and the route can use both.
   EventDatabase database{FilePath(dir.file("events"))};
   // A writer per action, so that a test may change the options between
   // actions; no log here is locked, so each action is answered at once.
   ConsoleRoute route{dir, [this](const audit::ConsoleAction& action, ConsoleActionAnswer answer,
                                  ConsoleActionMayWait mayWait) {
                         audit::ConsoleLogWriter(route.ioContext(), options)
                             .write(action, std::move(answer), std::move(mayWait));
                      }};
};

TEST_F(EventEndpointsTest, EventIsStoredAndAnswered200)
{
   // White space after the event, CR and LF included, is accepted.
   const Reply reply = postEvent(std::string(kEvent) + " \r\n", eventHandler());
   EXPECT_EQ(200, reply.status);
   EXPECT_EQ("", reply.body);
   EXPECT_EQ(sizeof(Event), eventFileSize());
   EXPECT_EQ("pid, username, timestamp, type, data\n"
             "77, \"alice\", 1700000000000, session_start, \"\"\n",
             readFile(dir.file("sessions/r-sessions.csv")));
}

TEST_F(EventEndpointsTest, MalformedEventsReachNobody)
{
   const std::string event(kEvent);
   // Each body is either not JSON, not an object, missing scope, has a real pid (77.5), has a NUL
   // in the user name, or has text after the event.
   const std::string bodies[] = {
       "not json",
       "null",
       "[1]",
       R"("text")",
       R"({"id":2001,"data":"","username":"alice","pid":77,"ts":1700000000})",
       R"({"scope":1,"id":2001,"data":"","username":"alice","pid":77.5,"ts":1700000000})",
       // Kept, it would be the user "a", in the event file and the audit log.
       R"({"scope":1,"id":2001,"data":"","username":"a\u0000b","pid":77,"ts":1700000000})",
       // Only white space may follow the event.
       event + "\n" + event,
       event + "x",
   };
   for (const std::string& body : bodies)
   {
      // The counting handler shows that a refused body never reaches the handler, not only that
      // the reply is 400.
      int calls = 0;
      const Reply reply = postEvent(body, [&calls](const Event&) {
         ++calls;
         return core::Success();
      });
      EXPECT_EQ(400, reply.status) << body;
      EXPECT_EQ(kInvalidJsonParameterMessage, reply.body) << body;
      EXPECT_EQ(0, calls) << body;
   }
}

TEST_F(EventEndpointsTest, AnEventThatCannotBeStoredIsAnswered500)
{
   // A directory where the event file belongs.
   boost::filesystem::create_directory(dir.file("events/events_v2"));
   Reply reply = postEvent(kEvent, eventHandler());
   EXPECT_EQ(500, reply.status);
   // The error's system text is what the peer gets as the body of the 500.
   EXPECT_EQ("Is a directory", reply.body);
   // Each failure is undone before the next one is set up, so every case starts without an event
   // file.
   boost::filesystem::remove(dir.file("events/events_v2"));

   // An event file on a full device: the peer learns why.
   ASSERT_EQ(0, ::symlink("/dev/full", dir.file("events/events_v2").c_str()));
   reply = postEvent(kEvent, eventHandler());
   EXPECT_EQ(500, reply.status);
   EXPECT_EQ("No space left on device", reply.body);
   // A failed event write stops before the session log is touched.
   EXPECT_FALSE(boost::filesystem::exists(dir.file("sessions/r-sessions.csv")));
   boost::filesystem::remove(dir.file("events/events_v2"));

   // A session log on a full device: the event is taken back out of the
   // event file, so that the peer's retry, once the log takes it, stores it
   // once.
   boost::filesystem::remove(dir.file("sessions/r-sessions.csv"));
   ASSERT_EQ(0, ::symlink("/dev/full", dir.file("sessions/r-sessions.csv").c_str()));
   reply = postEvent(kEvent, eventHandler());
   EXPECT_EQ(500, reply.status);
   EXPECT_EQ("No space left on device", reply.body);
   EXPECT_EQ(0u, eventFileSize()) << "the event was kept";
   boost::filesystem::remove(dir.file("sessions/r-sessions.csv"));
   // With the link gone, the retry stores exactly one event and writes one session line.
   EXPECT_EQ(200, postEvent(kEvent, eventHandler()).status);
   EXPECT_EQ(sizeof(Event), eventFileSize());
   EXPECT_EQ("pid, username, timestamp, type, data\n"
             "77, \"alice\", 1700000000000, session_start, \"\"\n",
             readFile(dir.file("sessions/r-sessions.csv")));
}

TEST_F(EventEndpointsTest, AFullSessionLogIsNoFailure)
{
   // The session log already holds a full 1 times kBytesPerMb bytes, its limit, and the event is
   // still answered 200.
   options.sessionsLimitMb = 1;
   {
      std::ofstream out(dir.file("sessions/r-sessions.csv"));
      out << std::string(audit::kBytesPerMb, 'x');
   }
   EXPECT_EQ(200, postEvent(kEvent, eventHandler()).status);
}

TEST_F(EventEndpointsTest, ConsoleActionIsWrittenAndAnswered200)
{
   const Reply reply = postConsoleAction(kConsoleAction);
   EXPECT_EQ(200, reply.status);
   EXPECT_EQ("", reply.body);
   EXPECT_EQ("session_id, project, pid, username, timestamp, type, data\n"
             "\"s1\", \"p\", 4242, \"alice\", 1700000000000, input, \"x <- 1\"\n",
             readFile(dir.file("console/alice.csv")));

   // With console mode "none", the action is still accepted and answered 200.
   options.consoleMode = "none";
   EXPECT_EQ(200, postConsoleAction(kConsoleAction).status);
}

TEST_F(EventEndpointsTest, IncompleteOrMisnamedConsoleActionsAreRefused)
{
   const std::string action(kConsoleAction);
   // The user name picks the file console/<name>.csv. Empty names, "..", path-like names and names
   // holding a NUL are refused along with malformed text. Checking that the whole directory stays
   // empty shows that no file was made anywhere in it.
   const std::string bodies[] = {
       action + "\n" + action,
       action + "{}",
       "not json",
       "null",
       "{}",
       R"({"session_id":"s1","project":"p","pid":4242,"username":"alice",)"
       R"("timestamp":1,"type":1.0,"data":"x"})",
       R"({"session_id":"s1","project":"p","pid":4242,"timestamp":1,"type":1,"data":"x"})",
       R"({"session_id":"s1","project":"p","pid":4242,"username":"","timestamp":1,"type":1,)"
       R"("data":"x"})",
       R"({"session_id":"s1","project":"p","pid":4242,"username":"..","timestamp":1,"type":1,)"
       R"("data":"x"})",
       R"({"session_id":"s1","project":"p","pid":4242,"username":"../../etc/cron.d/x",)"
       R"("timestamp":1,"type":1,"data":"x"})",
       R"({"session_id":"s1","project":"p","pid":4242,"username":"a\u0000b","timestamp":1,)"
       R"("type":1,"data":"x"})",
   };
   for (const std::string& body : bodies)
   {
      const Reply reply = postConsoleAction(body);
      EXPECT_EQ(400, reply.status) << body;
      EXPECT_EQ(kInvalidJsonParameterMessage, reply.body) << body;
      EXPECT_TRUE(boost::filesystem::is_empty(dir.file("console"))) << body;
   }
}

TEST_F(EventEndpointsTest, AConsoleActionThatCannotBeWrittenIsAnswered500)
{
   // A directory at the user's log path makes the write fail, and its system text becomes the body
   // of the 500.
   boost::filesystem::create_directory(dir.file("console/alice.csv"));
   const Reply reply = postConsoleAction(kConsoleAction);
   EXPECT_EQ(500, reply.status);
   EXPECT_EQ("Is a directory", reply.body);
}

// The reply waits for the handler's answer, whenever it comes, and says
// what the answer says.
TEST(ConsoleActionRouteTest, AnswersWhenTheHandlerReports)
{
   // Each case maps the error the handler reports to a reply: success gives 200, EWOULDBLOCK gives
   // 503 with the busy message, and ENOSPC gives 500 with the system's text.
   const struct
   {
      core::Error written;
      int status;
      std::string body;
   } cases[] = {
       {core::Success(), 200, ""},
       {core::systemError(EWOULDBLOCK, ERROR_LOCATION), 503, audit::kConsoleLogBusyMessage},
       {core::systemError(ENOSPC, ERROR_LOCATION), 500, "No space left on device"},
   };
   for (const auto& c : cases)
   {
      TempDir dir;
      std::vector<ConsoleActionAnswer> answers;
      // The handler keeps the answer instead of calling it, so the reply can only go out once the
      // test calls it.
      ConsoleRoute route(dir, [&answers](const audit::ConsoleAction& action,
                                         ConsoleActionAnswer answer, ConsoleActionMayWait) {
         EXPECT_EQ("alice", action.username);
         answers.push_back(std::move(answer));
      });
      std::future<std::string> reply = route.send(kConsoleAction);
      ASSERT_TRUE(test::runLoopUntil(route.ioContext(), [&answers] { return !answers.empty(); }));
      // Extra loop turns give the server every chance to answer early; the reply must still be
      // pending.
      test::runLoopTurns(route.ioContext(), 10);
      EXPECT_FALSE(ConsoleRoute::isReady(reply)) << "answered before the handler reported";

      // Reporting the outcome lets the server answer; receive then turns the loop until the peer
      // thread has the reply.
      answers.front()(c.written);
      const Reply received = route.receive(reply);
      EXPECT_EQ(c.status, received.status) << c.written.code().message();
      EXPECT_EQ(c.body, received.body);
      // The handler was called exactly once for the one post.
      EXPECT_EQ(1u, answers.size());
      answers.clear();
   }
}

// Hands the body straight to getProcessInfo, as the route does.
void askProcessInfo(const std::string& body, Response* pResponse)
{
   Request request;
   request.setBody(body);
   getProcessInfo(request, pResponse);
}

// A body that does not parse records a failure; a parsed value that is not an array reads as an
// empty array.
json::Array processArray(const Response& response)
{
   json::Value value;
   EXPECT_TRUE(json::parse(response.body(), &value)) << response.body();
   return value.type() == json::ArrayType ? value.get_array() : json::Array();
}

TEST(ProcessInfoEndpointTest, AnswersInTheOrderOfTheProcessListing)
{
   TempDir dir;
   // Two children of one copied program give two live ids. Taking low and high makes the expected
   // order independent of which child started first.
   const std::string program = test::copySleepProgram(dir, "vx-info-sleep");
   test::SpawnedProcess first(program);
   test::SpawnedProcess second(program);
   const pid_t low = std::min(first.pid(), second.pid());
   const pid_t high = std::max(first.pid(), second.pid());

   Response response;
   // The list has high before low, a real, a string, null, repeats and 2147483647. Only the two
   // live ids come back, once each, low before high.
   askProcessInfo("[" + std::to_string(high) + ", 1.5, \"" + std::to_string(low) + "\", null, " +
                      std::to_string(low) + ", " + std::to_string(high) + ", 2147483647]",
                  &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ("application/json", response.headerValue("Content-Type"));
   EXPECT_NE("", response.headerValue("Cache-Control"));

   const json::Array processes = processArray(response);
   ASSERT_EQ(2u, processes.size());
   EXPECT_EQ(low, processes[0].get_obj().at("pid").get_int());
   EXPECT_EQ(high, processes[1].get_obj().at("pid").get_int());

   const json::Object& process = processes[0].get_obj();
   // Each process has exactly six members, and its creation time is a real in milliseconds.
   EXPECT_EQ(6u, process.size());
   EXPECT_EQ(json::RealType, process.at("creation_time").type());
   EXPECT_GT(process.at("creation_time").get_real(), 1.6e12) << "milliseconds since the epoch";
   EXPECT_EQ("root", process.at("username").get_str());
   EXPECT_EQ(json::RealType, process.at("cpu").type());
   EXPECT_GT(process.at("rss").get_real(), 0);
   EXPECT_EQ(json::RealType, process.at("memory_percent").type());
   // The body is the formatted writing of the array, byte for byte.
   EXPECT_EQ(json::writeFormatted(processes), response.body());
}

TEST(ProcessInfoEndpointTest, EmptyAndMalformedRequests)
{
   Response response;
   askProcessInfo("[]", &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_TRUE(processArray(response).empty());
   EXPECT_EQ(json::writeFormatted(json::Array()), response.body());

   // Bodies that are not an array, or an array followed by more text, are refused with the
   // JSON-parameter message.
   for (const char* body : {"{\"pid\":1}", "null", "12", "not json", "[1] [2]", "[]x"})
   {
      Response refused;
      askProcessInfo(body, &refused);
      EXPECT_EQ(400, refused.statusCode()) << body;
      EXPECT_EQ(kInvalidJsonParameterMessage, refused.body()) << body;
   }
}

// Each id costs reads of /proc on the service thread: a request may not
// hold it for the time of millions of them.
TEST(ProcessInfoEndpointTest, IdsOfOneRequestAreBounded)
{
   struct Case
   {
      std::size_t elements;
      int status;
   };
   // The bound is inclusive: kMaxProcessInfoIds elements pass and one more is refused.
   const Case cases[] = {{kMaxProcessInfoIds, 200}, {kMaxProcessInfoIds + 1, 400}};
   for (const Case& c : cases)
   {
      // Elements that are not ids count too.
      json::Array ids(c.elements - 1, json::Value(::getpid()));
      ids.push_back(json::Value("not an id"));
      Response response;
      askProcessInfo(json::write(json::Value(ids)), &response);
      EXPECT_EQ(c.status, response.statusCode()) << c.elements;
      if (c.status == 200)
      {
         // The repeated own id comes back once, and the string element is skipped.
         ASSERT_EQ(1u, processArray(response).size());
         continue;
      }
      // The refusal's body names the bound.
      EXPECT_NE(std::string::npos,
                response.body().find("at most " + std::to_string(kMaxProcessInfoIds)))
          << response.body();
   }
}

// An id the kernel could not give names no process: cut to 32 bits, each of
// these but the last would name this test's own process.
TEST(ProcessInfoEndpointTest, IdsOutsideTheKernelsRangeAreSkipped)
{
   const std::int64_t own = ::getpid();
   // wrapped is 2^64 - 2^32 + own, so its low 32 bits equal own; cut to 32 bits, it would name
   // this process.
   const std::uint64_t wrapped = std::numeric_limits<std::uint64_t>::max() - 0xffffffffULL + own;
   struct Case
   {
      std::string id;
      bool answered;
   };
   // Only the plain decimal own id is answered. own plus or minus 2^32 and wrapped share its low
   // 32 bits, and the real form, 0, -1 and one past pid_t's maximum must not be taken either.
   const Case cases[] = {
       {std::to_string(own), true},
       {std::to_string(own + (std::int64_t(1) << 32)), false},
       {std::to_string(own - (std::int64_t(1) << 32)), false},
       {std::to_string(wrapped), false},
       {std::to_string(own) + ".0", false},
       {"0", false},
       {"-1", false},
       {std::to_string(std::int64_t(std::numeric_limits<pid_t>::max()) + 1), false},
   };
   for (const Case& c : cases)
   {
      Response response;
      askProcessInfo("[" + c.id + "]", &response);
      // A skipped id is no error: the reply is still 200.
      EXPECT_EQ(200, response.statusCode()) << c.id;
      const json::Array processes = processArray(response);
      ASSERT_EQ(c.answered ? 1u : 0u, processes.size()) << c.id;
      if (c.answered)
      {
         EXPECT_EQ(own, processes[0].get_obj().at("pid").get_int64()) << c.id;
      }
   }
}

TEST(ProcessInfoEndpointTest, ProcessesThatAreGoneAreLeftOut)
{
   TempDir dir;
   test::SpawnedProcess process(test::copySleepProgram(dir, "vx-gone-sleep"));
   const pid_t pid = process.pid();
   // The child is stopped before the query, so its id names no live process and is left out while
   // the reply stays 200.
   process.stop();
   Response response;
   askProcessInfo("[" + std::to_string(pid) + "]", &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_TRUE(processArray(response).empty());
}

} // namespace
} // namespace http
} // namespace monitor
} // namespace vexmoor
