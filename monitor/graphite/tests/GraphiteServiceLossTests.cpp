// What the Graphite backend gives up, counted in lines: the drops beyond its
// bound, told within the log's interval; the lines a server's host never
// acknowledged, at a drain and on a connection the server broke. Each count
// is checked against what a real listener on 127.0.0.1 received.
#include <monitor/graphite/GraphiteService.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/LogThrottle.hpp>

#include "EventLoopSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

using boost::asio::ip::tcp;
using Lines = std::vector<std::string>;

const tcp::endpoint kLoopbackAnyPort(boost::asio::ip::make_address("127.0.0.1"), 0);

metrics::Metric numbered(std::size_t i)
{
   return metrics::Metric("s", "m" + std::to_string(i), static_cast<double>(i), "gauge", "",
                          boost::posix_time::from_time_t(1000));
}

std::unique_ptr<GraphiteService> makeService(boost::asio::io_context& ioContext,
                                             unsigned short port, const GraphiteSettings& settings)
{
   std::unique_ptr<GraphiteService> pService;
   const core::Error error =
       GraphiteService::create(ioContext, "127.0.0.1", port, "", &pService, settings);
   if (error)
      throw std::runtime_error("cannot create the service: " + error.summary());
   return pService;
}

std::function<bool()> errorLogged(const test::RecordingLogWriter& log, const std::string& text)
{
   return [&log, text] {
      return test::countContaining(log.messages(core::system::LogLevelError), text) > 0;
   };
}

std::size_t lineCount(const std::string& text)
{
   return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A Graphite server whose host takes the connection into a small receive
// buffer and whose program never reads: what the sender writes beyond that
// stays unacknowledged.
struct NeverReadingServer
{
   explicit NeverReadingServer(boost::asio::io_context& ioContext)
       : acceptor(ioContext), connection(ioContext)
   {
      acceptor.open(kLoopbackAnyPort.protocol());
      // Before listen, so that the connection takes it.
      acceptor.set_option(boost::asio::socket_base::receive_buffer_size(2048));
      acceptor.bind(kLoopbackAnyPort);
      acceptor.listen();
      acceptor.async_accept(connection,
                            [this](const boost::system::error_code& ec) { accepted = !ec; });
   }

   unsigned short port() const { return acceptor.local_endpoint().port(); }

   // The bytes the host holds for the program, which it acknowledged.
   std::size_t held()
   {
      int bytes = 0;
      return ::ioctl(connection.native_handle(), FIONREAD, &bytes) == 0
                 ? static_cast<std::size_t>(bytes)
                 : 0;
   }

   // Everything that arrives until the sender's end or reset.
   std::string readToTheEnd()
   {
      std::string data;
      std::array<char, 65536> buffer;
      boost::system::error_code ec;
      while (!ec)
      {
         const std::size_t size = connection.read_some(boost::asio::buffer(buffer), ec);
         data.append(buffer.data(), size);
      }
      return data;
   }

   tcp::acceptor acceptor;
   tcp::socket connection;
   bool accepted = false;
};

// Few enough that the socket takes them all at once on loopback, many more
// than the server's host holds.
constexpr std::size_t kLinesToAServerThatNeverReads = 2000;

// The drain ends the stream and waits for the server's close; the server
// keeps the connection and its host takes no more: the lines it did not
// acknowledge are given up, counted in lines, and the rest arrive.
TEST(GraphiteServiceLossTests, ADrainGivesUpInLinesWhatTheServersHostNeverAcknowledged)
{
   test::TempDir dir;
   const test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter& log) {
          boost::asio::io_context ioContext;
          NeverReadingServer server(ioContext);
          GraphiteSettings settings;
          settings.sendDeadline = std::chrono::seconds(1);
          auto pService = makeService(ioContext, server.port(), settings);
          for (std::size_t i = 0; i < kLinesToAServerThatNeverReads; ++i)
             pService->submit(numbered(i));
          bool done = false;
          pService->drain([&done] { done = true; });
          test::runLoopUntil(ioContext, [&] { return done; });

          const std::string received = server.readToTheEnd();
          const std::uint64_t givenUp = pService->givenUp().count;
          Lines report;
          report.push_back(done ? "done" : "not done");
          report.push_back(server.accepted ? "accepted" : "not accepted");
          report.push_back(givenUp > 0 ? "some given up" : "none given up");
          report.push_back(std::to_string(lineCount(received) + givenUp) + " lines in all");
          report.push_back(pService->givenUp().what);
          report.push_back(errorLogged(log, "nor acknowledged the last " + std::to_string(givenUp) +
                                                " lines (")()
                               ? "logged in lines"
                               : "not logged in lines");
          return report;
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"done", "accepted", "some given up",
                    std::to_string(kLinesToAServerThatNeverReads) + " lines in all",
                    "Graphite line", "logged in lines"}),
             outcome.lines);
   EXPECT_EQ(1u, outcome.errorEntries.size());
}

// The server closes while its program has not read what its host took:
// the connection is reset under the service, and the lines its host had
// not acknowledged are lost, counted with the error. The lines the host
// held when the program closed are lost beyond anyone's count, and known
// here only because the test peeks at them.
TEST(GraphiteServiceLossTests, ABrokenConnectionCountsTheLinesItLost)
{
   test::TempDir dir;
   const test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter& log) {
          boost::asio::io_context ioContext;
          NeverReadingServer server(ioContext);
          GraphiteSettings settings;
          settings.sendDeadline = std::chrono::hours(1);
          settings.firstReconnectDelay = std::chrono::hours(1);
          auto pService = makeService(ioContext, server.port(), settings);
          for (std::size_t i = 0; i < kLinesToAServerThatNeverReads; ++i)
             pService->submit(numbered(i));
          // The host's buffer fills, and then takes nothing more.
          test::runLoopUntil(ioContext, [&] { return server.accepted && server.held() > 0; });
          std::size_t held = 0;
          int steady = 0;
          test::runLoopUntil(ioContext, [&] {
             const std::size_t now = server.held();
             steady = now == held ? steady + 1 : 0;
             held = now;
             return steady >= 100;
          });
          // Looked at again until nothing came meanwhile.
          std::string heldText;
          do
          {
             heldText.assign(server.held(), '\0');
             const ssize_t peeked =
                 ::recv(server.connection.native_handle(), &heldText[0], heldText.size(), MSG_PEEK);
             heldText.resize(peeked > 0 ? static_cast<std::size_t>(peeked) : 0);
          } while (server.held() != heldText.size());
          // Closed with unread bytes: the host resets the connection.
          server.connection.close();
          test::runLoopUntil(ioContext, errorLogged(log, "lines-lost="));

          const std::uint64_t givenUp = pService->givenUp().count;
          return Lines{givenUp > 0 ? "some lost" : "none lost",
                       std::to_string(lineCount(heldText) + givenUp) + " lines in all",
                       errorLogged(log, "lines-lost=" + std::to_string(givenUp))()
                           ? "counted with the error"
                           : "not counted with the error"};
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"some lost", std::to_string(kLinesToAServerThatNeverReads) + " lines in all",
                    "counted with the error"}),
             outcome.lines);
}

unsigned short closedPort()
{
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
   return acceptor.local_endpoint().port();
}

// The first drop is logged at once; the drops after it within the interval
// are told once it has passed, though no further line is dropped then (the
// loop tells what the log's throttles hold back, as the daemon's does); the
// stop then has none left to tell. Every line given up is counted once.
TEST(GraphiteServiceLossTests, DropsHeldBackReachTheLogOnceTheIntervalHasPassed)
{
   test::TempDir dir;
   const test::ChildOutcome outcome =
       test::runInChildCapturingLog(dir, [&](const test::RecordingLogWriter& log) {
          boost::asio::io_context ioContext;
          GraphiteSettings settings;
          settings.firstReconnectDelay = std::chrono::milliseconds(20);
          settings.dropReportInterval = std::chrono::milliseconds(300);
          auto pService = makeService(ioContext, closedPort(), settings);
          Lines report;
          std::size_t submitted = 0;
          auto submit = [&](std::size_t count) {
             for (std::size_t end = submitted + count; submitted < end; ++submitted)
                pService->submit(numbered(submitted));
          };

          // Each burst drops that many of the oldest lines; only the first
          // is logged at once, the others wait for their interval.
          submit(kMaxPendingLines + 5);
          report.push_back(
              test::runLoopUntil(ioContext, errorLogged(log, "5 Graphite lines dropped"))
                  ? "told at once"
                  : "not told at once");
          for (const std::size_t burst : {3, 2})
          {
             submit(burst);
             const auto told = errorLogged(log, std::to_string(burst) + " Graphite lines dropped");
             report.push_back(test::runLoopUntil(ioContext,
                                                 [&] {
                                                    core::tellHeldBackCounts(
                                                        core::LogThrottle::Clock::now());
                                                    return told();
                                                 })
                                  ? "told"
                                  : "not told");
          }
          pService->stop();
          report.push_back(std::to_string(pService->givenUp().count) + " given up");
          report.push_back("drop entries " + std::to_string(test::countContaining(
                                                 log.messages(core::system::LogLevelError),
                                                 "Graphite lines dropped")));
          return report;
       });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"told at once", "told", "told",
                    std::to_string(kMaxPendingLines + 10) + " given up", "drop entries 3"}),
             outcome.lines);
   EXPECT_EQ(1u, test::countContaining(outcome.errorEntries, "5 Graphite lines dropped"));
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
