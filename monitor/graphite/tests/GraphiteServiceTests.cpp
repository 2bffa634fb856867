#include <monitor/graphite/GraphiteService.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <monitor/graphite/GraphitePlaintext.hpp>

#include "EventLoopSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

using boost::asio::ip::tcp;
using metrics::Metric;
using metrics::MultiMetric;

// Reconnecting at once keeps the tests short; the back-off itself doubles
// from this.
constexpr std::chrono::milliseconds kTestReconnectDelay(20);

const tcp::endpoint kLoopbackAnyPort(boost::asio::ip::make_address("127.0.0.1"), 0);

boost::posix_time::ptime epochPlus(long seconds)
{
   return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
          boost::posix_time::seconds(seconds);
}

Metric gauge(const std::string& scope, const std::string& name, double value, long seconds = 1000)
{
   return Metric(scope, name, value, "gauge", "", epochPlus(seconds));
}

std::string hostName()
{
   return boost::asio::ip::host_name();
}

// Payloads come back from the child one per report line, so their line
// feeds are shown as "|".
std::string flat(std::string text)
{
   std::replace(text.begin(), text.end(), '\n', '|');
   return text;
}

std::string lineFor(const Metric& metric, const std::string& clientId = std::string())
{
   return plaintextLine(clientId, hostName(), metric);
}

// A port on 127.0.0.1 that nothing listens on: one the kernel just handed
// out and that was closed again at once.
std::uint16_t closedPort()
{
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
   return acceptor.local_endpoint().port();
}

// A Graphite server stand-in on 127.0.0.1, on the same loop as the service:
// keeps what each connection sent, in the order of acceptance.
class Listener
{
public:
   struct Options
   {
      std::uint16_t port = 0;
      // No answer to a connection attempt until startAccepting(): a backlog
      // of 0 with one connection of the listener's own queued makes the
      // kernel drop further attempts until the queue is accepted.
      bool backlogFull = false;
      // Off: connections are accepted but not read until readAll().
      bool reading = true;
      // Each connection is closed by the listener once it has sent this
      // much (0: never).
      std::size_t closeAfterBytes = 0;
      // Whether the listener closes a connection at its end of stream, as
      // a Graphite server does.
      bool closeAtEnd = true;
   };

   Listener(boost::asio::io_context& ioContext, const Options& options)
       : ioContext_(ioContext), options_(options), acceptor_(ioContext)
   {
      const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(tcp::acceptor::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen(options.backlogFull ? 0 : 64);
      if (options.backlogFull)
      {
         filler_ = std::make_unique<tcp::socket>(ioContext_);
         filler_->connect(acceptor_.local_endpoint());
      }
      else
      {
         startAccepting();
      }
   }

   explicit Listener(boost::asio::io_context& ioContext) : Listener(ioContext, Options()) {}

   std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

   void startAccepting()
   {
      auto pConnection = std::make_shared<Connection>(ioContext_);
      acceptor_.async_accept(pConnection->socket,
                             [this, pConnection](const boost::system::error_code& ec) {
                                if (ec)
                                   return;
                                // The test's own filler connection is not one
                                // of the service's.
                                boost::system::error_code ignored;
                                if (!filler_ || pConnection->socket.remote_endpoint(ignored) !=
                                                    filler_->local_endpoint(ignored))
                                   connections_.push_back(pConnection);
                                if (options_.reading)
                                   read(pConnection);
                                startAccepting();
                             });
   }

   void readAll()
   {
      options_.reading = true;
      for (const auto& pConnection : connections_)
      {
         if (!pConnection->reading)
            read(pConnection);
      }
   }

   std::size_t acceptedCount() const { return connections_.size(); }

   // What each of the service's connections sent, in the order of
   // acceptance.
   std::vector<std::string> payloads() const
   {
      std::vector<std::string> payloads;
      for (const auto& pConnection : connections_)
         payloads.push_back(pConnection->data);
      return payloads;
   }

   std::string allData() const
   {
      std::string all;
      for (const auto& pConnection : connections_)
         all += pConnection->data;
      return all;
   }

   std::size_t receivedBytes() const
   {
      std::size_t bytes = 0;
      for (const auto& pConnection : connections_)
         bytes += pConnection->data.size();
      return bytes;
   }

   std::size_t closedCount() const
   {
      std::size_t count = 0;
      for (const auto& pConnection : connections_)
         count += pConnection->closed ? 1 : 0;
      return count;
   }

private:
   struct Connection
   {
      explicit Connection(boost::asio::io_context& ioContext) : socket(ioContext) {}
      tcp::socket socket;
      std::array<char, 65536> buffer;
      std::string data;
      bool reading = false;
      bool closed = false;
   };

   void read(const std::shared_ptr<Connection>& pConnection)
   {
      pConnection->reading = true;
      pConnection->socket.async_read_some(
          boost::asio::buffer(pConnection->buffer),
          [this, pConnection](const boost::system::error_code& ec, std::size_t size) {
             pConnection->data.append(pConnection->buffer.data(), size);
             if (!ec && options_.closeAfterBytes > 0 &&
                 pConnection->data.size() >= options_.closeAfterBytes)
             {
                boost::system::error_code ignored;
                pConnection->socket.close(ignored);
             }
             if (ec && options_.closeAtEnd)
             {
                boost::system::error_code ignored;
                pConnection->socket.close(ignored);
             }
             if (ec || !pConnection->socket.is_open())
                pConnection->closed = true;
             else
                read(pConnection);
          });
   }

   boost::asio::io_context& ioContext_;
   Options options_;
   tcp::acceptor acceptor_;
   std::unique_ptr<tcp::socket> filler_;
   std::vector<std::shared_ptr<Connection>> connections_;
};

std::unique_ptr<GraphiteService> makeService(boost::asio::io_context& ioContext, std::uint16_t port,
                                             GraphiteSettings settings = GraphiteSettings(),
                                             const std::string& clientId = std::string())
{
   if (settings.firstReconnectDelay == kFirstReconnectDelay)
      settings.firstReconnectDelay = kTestReconnectDelay;
   std::unique_ptr<GraphiteService> pService;
   const core::Error error =
       GraphiteService::create(ioContext, "127.0.0.1", port, clientId, &pService, settings);
   if (error)
      throw std::runtime_error("cannot create the service: " + error.summary());
   return pService;
}

// Runs body in a forked child (the log registry is process-wide, and the
// network library's resolver thread then never reaches the test runner).
// The body sees the ERROR entries as they are logged; what it returns, and
// every ERROR entry, come back to the test.
test::ChildOutcome
runWithLog(const test::TempDir& dir,
           const std::function<std::vector<std::string>(const test::RecordingLogWriter&)>& body)
{
   return test::runInChildCapturingLog(dir, body);
}

using test::countContaining;

std::function<bool()> errorLogged(const test::RecordingLogWriter& log, const std::string& text,
                                  std::size_t count = 1)
{
   return [&log, text, count] {
      return countContaining(log.messages(core::system::LogLevelError), text) >= count;
   };
}

std::function<bool()> received(const Listener& listener, const std::string& text)
{
   const std::size_t bytes = text.size();
   return [&listener, bytes] {
      return listener.receivedBytes() >= bytes;
   };
}

using Lines = std::vector<std::string>;

// Each connection's bytes as one report line.
Lines flatPayloads(const Listener& listener)
{
   Lines payloads;
   for (const std::string& payload : listener.payloads())
      payloads.push_back(flat(payload));
   return payloads;
}

TEST(GraphiteServiceTests, RefusesUnsafeClientIds)
{
   struct Case
   {
      std::uint16_t port;
      std::string clientId;
      bool valid;
   };
   const Case cases[] = {
       {2003, "", true},     {1, "c1", true},       {65535, "", true},
       {2003, "c 1", false}, {2003, "c\n1", false},
   };
   boost::asio::io_context ioContext;
   for (const Case& c : cases)
   {
      std::unique_ptr<GraphiteService> pService;
      const core::Error error =
          GraphiteService::create(ioContext, "127.0.0.1", c.port, c.clientId, &pService);
      EXPECT_EQ(c.valid, !error) << "port " << c.port << ", client id \"" << c.clientId << "\"";
      EXPECT_EQ(c.valid, pService != nullptr) << c.port;
      if (!c.valid)
      {
         EXPECT_EQ(EINVAL, error.code().value()) << c.port;
      }
   }
}

TEST(GraphiteServiceTests, SendsTheExactLinesOverOneConnection)
{
   test::TempDir dir;
   const Metric single = gauge("app.jobs", "queued", 12.5, 100);
   const MultiMetric multi("system.cpu.usage", {{"user", 1.5}, {"nice", 0}, {"system", 2.25}},
                           "gauge", "percent", epochPlus(101));
   const Metric later = gauge("app.jobs", "done", 3, 102);
   const std::string first = lineFor(single, "c1") +
                             lineFor(gauge("system.cpu.usage", "user", 1.5, 101), "c1") +
                             lineFor(gauge("system.cpu.usage", "nice", 0, 101), "c1") +
                             lineFor(gauge("system.cpu.usage", "system", 2.25, 101), "c1");
   const std::string all = first + lineFor(later, "c1");
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener listener(ioContext);
      auto pService = makeService(ioContext, listener.port(), GraphiteSettings(), "c1");
      metrics::Backend& backend = *pService;
      Lines report;

      // Nothing submitted: no connection.
      test::runLoopTurns(ioContext, 20);
      report.push_back("idle connections " + std::to_string(listener.acceptedCount()));

      backend.submit(single);
      backend.submit(multi);
      test::runLoopUntil(ioContext, received(listener, first));
      backend.submit(later);
      test::runLoopUntil(ioContext, received(listener, all));

      const Lines payloads = flatPayloads(listener);
      report.insert(report.end(), payloads.begin(), payloads.end());
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   EXPECT_EQ((Lines{"idle connections 0", flat(all)}), outcome.lines);
}

TEST(GraphiteServiceTests, KeepsTheLinesWhileTheServerIsDown)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      const std::uint16_t port = closedPort();
      auto pService = makeService(ioContext, port);
      Lines report;

      pService->submit(first);
      report.push_back(test::runLoopUntil(ioContext, errorLogged(log, "Connection refused"))
                           ? "refused"
                           : "not refused");
      pService->submit(second);
      report.push_back(test::runLoopUntil(ioContext, errorLogged(log, "Connection refused", 2))
                           ? "refused again"
                           : "not refused again");

      Listener::Options options;
      options.port = port;
      Listener listener(ioContext, options);
      test::runLoopUntil(ioContext, received(listener, lineFor(first) + lineFor(second)));
      const Lines payloads = flatPayloads(listener);
      report.insert(report.end(), payloads.begin(), payloads.end());
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"refused", "refused again", flat(lineFor(first) + lineFor(second))}),
             outcome.lines);
   EXPECT_GE(countContaining(outcome.errorEntries, "server=127.0.0.1:"), 2u);
}

// The drops of one burst make one entry; those of the rest of the log's
// interval are held back and told at the stop, after the drain, as the
// daemon's stop tells what every throttle holds back.
TEST(GraphiteServiceTests, DropsTheOldestLinesBeyondTheBound)
{
   test::TempDir dir;
   // 5 too many at once, then 3 more while the server is still down.
   const std::size_t kFirstBatch = kMaxPendingLines + 5;
   const std::size_t kSecondBatch = 3;
   std::string expected;
   for (std::size_t i = 5 + kSecondBatch; i < kFirstBatch + kSecondBatch; ++i)
      expected += lineFor(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      const std::uint16_t port = closedPort();
      auto pService = makeService(ioContext, port);
      Lines report;
      auto dropEntries = [&log] {
         return "drop entries " + std::to_string(countContaining(
                                      log.messages(core::system::LogLevelError), "lines dropped"));
      };

      for (std::size_t i = 0; i < kFirstBatch; ++i)
         pService->submit(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));
      test::runLoopUntil(ioContext, errorLogged(log, "5 Graphite lines dropped"));
      for (std::size_t i = kFirstBatch; i < kFirstBatch + kSecondBatch; ++i)
         pService->submit(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));

      Listener::Options options;
      options.port = port;
      Listener listener(ioContext, options);
      test::runLoopUntil(ioContext, received(listener, expected));
      report.push_back(listener.allData() == expected ? "the newest lines, in order"
                                                      : listener.allData().substr(0, 200));
      report.push_back(dropEntries() + " before the stop");
      bool done = false;
      pService->drain([&done] { done = true; });
      test::runLoopUntil(ioContext, [&done] { return done; });
      core::tellHeldBackCounts(core::LogThrottle::Clock::now(), true);
      report.push_back(dropEntries() + " at the stop");
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"the newest lines, in order", "drop entries 1 before the stop",
                    "drop entries 2 at the stop"}),
             outcome.lines);
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "5 Graphite lines dropped"));
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "3 Graphite lines dropped"));
}

TEST(GraphiteServiceTests, RefusesUnsafeNamesAndLogsEachOnceAMinute)
{
   test::TempDir dir;
   const Metric good = gauge("s", "good", 1);
   // Shown cut, as every peer text in the log.
   const std::string longName(100000, ' ');
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener listener(ioContext);
      auto pService = makeService(ioContext, listener.port());
      for (int round = 0; round < 2; ++round)
      {
         pService->submit(gauge("s", "a b", 1));
         pService->submit(gauge("s", "line\nforged.path 1 1", 1));
         pService->submit(gauge("s", "tab\t", 1));
         pService->submit(gauge("s", "\xff", 1));
         pService->submit(
             MultiMetric("bad scope", {{"x", 1}, {"y", 2}}, "gauge", "", epochPlus(1000)));
         pService->submit(gauge("s", longName, 1));
         pService->submit(good);
      }
      test::runLoopUntil(ioContext, received(listener, lineFor(good) + lineFor(good)));
      return Lines{flat(listener.allData())};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(Lines{flat(lineFor(good) + lineFor(good))}, outcome.lines);
   ASSERT_EQ(6u, outcome.errorEntries.size());
   for (const char* visible : {"name \"a\\x20b\"", "name \"line\\x0aforged.path\\x201\\x201\"",
                               "name \"tab\\x09\"", "name \"\\xff\"", "scope \"bad\\x20scope\""})
   {
      EXPECT_EQ(1u, countContaining(outcome.errorEntries, visible)) << visible;
   }
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "name \"\\x20\\x20"));
   for (const std::string& entry : outcome.errorEntries)
      EXPECT_LT(entry.size(), 4 * core::peer_text::kMaxLoggedBytes) << entry.substr(0, 200);
}

TEST(GraphiteServiceTests, LinesWaitForASlowConnectionAndAllGoOutOnIt)
{
   test::TempDir dir;
   const int kSubmitsWhileStuck = 50;
   std::string all;
   for (int i = 0; i < kSubmitsWhileStuck; ++i)
      all += lineFor(gauge("s", "m" + std::to_string(i), i));
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener::Options options;
      options.backlogFull = true;
      Listener listener(ioContext, options);
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::hours(1);
      auto pService = makeService(ioContext, listener.port(), settings);

      // The connection attempt goes unanswered while the listener's queue
      // is full; the lines of every later submit wait for it.
      for (int i = 0; i < kSubmitsWhileStuck; ++i)
      {
         pService->submit(gauge("s", "m" + std::to_string(i), i));
         test::runLoopTurns(ioContext, 1);
      }
      listener.startAccepting();
      test::runLoopUntil(ioContext, received(listener, all));
      return flatPayloads(listener);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   EXPECT_EQ(Lines{flat(all)}, outcome.lines);
}

TEST(GraphiteServiceTests, GivesUpAConnectionAtItsDeadlineAndKeepsItsLines)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      Listener::Options options;
      options.backlogFull = true;
      Listener listener(ioContext, options);
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::milliseconds(100);
      auto pService = makeService(ioContext, listener.port(), settings);
      Lines report;

      pService->submit(first);
      report.push_back(
          test::runLoopUntil(ioContext, errorLogged(log, "connection not made within 100 ms"))
              ? "timed out"
              : "no time-out");
      pService->submit(second);
      listener.startAccepting();
      test::runLoopUntil(ioContext, received(listener, lineFor(first) + lineFor(second)));
      report.push_back(flat(listener.allData()));
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"timed out", flat(lineFor(first) + lineFor(second))}), outcome.lines);
   EXPECT_GE(countContaining(outcome.errorEntries, "Connection timed out"), 1u);
}

// The loop is held up (by a slow handler, say) past the deadline while the
// connection is made and the server reads: that progress is taken up, and
// the deadline, seen late, ends nothing.
TEST(GraphiteServiceTests, ADeadlineSeenLateDoesNotEndAConnectionThatWentOn)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener listener(ioContext);
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::milliseconds(100);
      auto pService = makeService(ioContext, listener.port(), settings);

      // The loop stands still for four deadlines, in the connection and
      // then in the write.
      pService->submit(first);
      std::this_thread::sleep_for(4 * settings.sendDeadline);
      test::runLoopUntil(ioContext, received(listener, lineFor(first)));
      pService->submit(second);
      std::this_thread::sleep_for(4 * settings.sendDeadline);
      test::runLoopUntil(ioContext, received(listener, lineFor(first) + lineFor(second)));
      return flatPayloads(listener);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   EXPECT_EQ(Lines{flat(lineFor(first) + lineFor(second))}, outcome.lines);
}

// The server takes the connection and then reads nothing. At the deadline
// the service gives the connection up; what the socket had taken is the
// server's to read, and everything after it is sent again on the next
// connection, starting with the line that was cut.
TEST(GraphiteServiceTests, LeavesAServerThatStopsReadingAndResendsFromTheCutLine)
{
   test::TempDir dir;
   // Long lines, so that a few rounds fill the buffers on the way (the
   // kernel's, a few MB on loopback, unread).
   const std::string longScope = "scope." + std::string(200, 'x');
   const std::size_t kLinesPerRound = 5000;
   const std::size_t kMaxRoundsOfLines = (kMaxPendingLines - 1) / kLinesPerRound;
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      Listener::Options options;
      options.reading = false;
      Listener listener(ioContext, options);
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::seconds(1);
      auto pService = makeService(ioContext, listener.port(), settings);

      // Connected before the load begins.
      const Metric firstMetric = gauge(longScope, "first", 0);
      pService->submit(firstMetric);
      std::string sent = lineFor(firstMetric);
      test::runLoopUntil(ioContext, [&] { return listener.acceptedCount() == 1; });

      const auto stalled = errorLogged(log, "server took no data within 1000 ms");
      for (std::size_t round = 0; round < kMaxRoundsOfLines && !stalled(); ++round)
      {
         for (std::size_t i = round * kLinesPerRound; i < (round + 1) * kLinesPerRound; ++i)
         {
            const Metric metric = gauge(longScope, "m" + std::to_string(i), static_cast<double>(i));
            pService->submit(metric);
            sent += lineFor(metric);
         }
         test::runLoopTurns(ioContext, 10);
      }
      Lines report;
      report.push_back(test::runLoopUntil(ioContext, stalled) ? "stalled" : "never stalled");

      // Now everything is read: the first connection to its end, then
      // the next one, which the service has opened meanwhile.
      listener.readAll();
      test::runLoopUntil(ioContext, [&] {
         return listener.acceptedCount() >= 2 && listener.closedCount() >= 1 &&
                listener.receivedBytes() >= sent.size();
      });
      const Lines payloads = listener.payloads();
      report.push_back("connections " + std::to_string(payloads.size()));
      if (payloads.size() != 2)
         return report;
      const std::string& cut = payloads[0];
      const std::string& resent = payloads[1];
      const std::size_t wholeLines = cut.rfind('\n') == std::string::npos ? 0 : cut.rfind('\n') + 1;
      report.push_back(cut.size() < sent.size() ? "some lines were left" : "all taken at once");
      report.push_back(sent.compare(0, cut.size(), cut) == 0 ? "the first holds the start"
                                                             : "the first holds other text");
      report.push_back(cut.substr(0, wholeLines) + resent == sent
                           ? "the second goes on from the cut line"
                           : "the second does not go on from the cut line");
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"stalled", "connections 2", "some lines were left", "the first holds the start",
                    "the second goes on from the cut line"}),
             outcome.lines);
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "Connection timed out"));
}

TEST(GraphiteServiceTests, ReconnectsQuietlyAfterTheServerClosedAnIdleConnection)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener::Options options;
      options.closeAfterBytes = 1;
      Listener listener(ioContext, options);
      auto pService = makeService(ioContext, listener.port());

      pService->submit(first);
      test::runLoopUntil(ioContext, [&] { return listener.closedCount() == 1; });
      // The service sees the close before it has anything more to send.
      test::runLoopTurns(ioContext, 20);
      pService->submit(second);
      test::runLoopUntil(ioContext, [&] { return listener.closedCount() == 2; });
      return flatPayloads(listener);
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   EXPECT_EQ((Lines{flat(lineFor(first)), flat(lineFor(second))}), outcome.lines);
}

TEST(GraphiteServiceTests, CanBeDestroyedWithAConnectionUnderWay)
{
   test::TempDir dir;
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      Listener::Options options;
      options.backlogFull = true;
      Listener listener(ioContext, options);
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::milliseconds(50);
      auto pService = makeService(ioContext, listener.port(), settings);
      pService->submit(gauge("s", "n", 1));
      test::runLoopTurns(ioContext, 5);
      // The loop goes on after the service: its pending steps (the
      // connection, its deadline, or the wait before the next attempt on a
      // loaded machine) must find it gone; a step that touched it would be
      // caught by the sanitizers, and one that ran would log.
      pService.reset();
      const std::size_t errorsBefore = log.messages(core::system::LogLevelError).size();
      test::runLoopTurns(ioContext, 40);
      const std::size_t errorsAfter = log.messages(core::system::LogLevelError).size();
      return Lines{"errors once gone: " + std::to_string(errorsAfter - errorsBefore)};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(Lines{"errors once gone: 0"}, outcome.lines);
}

TEST(GraphiteServiceTests, SurvivesAnExceptionOnTheConnectionAndKeepsItsLines)
{
   test::TempDir dir;
   const Metric metric = gauge("s", "n", 7);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener listener(ioContext);
      int connections = 0;
      GraphiteSettings settings;
      settings.onConnected = [&connections] {
         ++connections;
         if (connections == 1)
            throw std::runtime_error("boom");
         if (connections == 2)
            throw 42;
      };
      auto pService = makeService(ioContext, listener.port(), settings);
      pService->submit(metric);
      test::runLoopUntil(ioContext, [&] {
         return listener.closedCount() >= 2 && listener.acceptedCount() >= 3 &&
                !listener.payloads().back().empty();
      });
      return flatPayloads(listener);
   });

   // An exception escaping into the loop would have ended the child with
   // status 99.
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"", "", flat(lineFor(metric))}), outcome.lines);
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "Unexpected exception: boom"));
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "Unknown exception"));
}

// The lines that a drain leaves behind, from the entry that stop() logs;
// -1 without one.
long abandonedLines(const test::RecordingLogWriter& log)
{
   const std::string marker = " Graphite lines given up at the stop's deadline";
   for (const std::string& message : log.messages(core::system::LogLevelError))
   {
      const std::size_t end = message.find(marker);
      if (end == std::string::npos)
         continue;
      std::size_t begin = end;
      while (begin > 0 && std::isdigit(static_cast<unsigned char>(message[begin - 1])))
         --begin;
      return std::stol(message.substr(begin, end - begin));
   }
   return -1;
}

std::size_t lineCount(const std::string& text)
{
   return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Many megabytes of lines, so that a drain takes many writes, each of
// which the socket takes in parts.
std::vector<Metric> manyMetrics(std::size_t count)
{
   const std::string longScope = "scope." + std::string(200, 'x');
   std::vector<Metric> metrics;
   for (std::size_t i = 0; i < count; ++i)
      metrics.push_back(gauge(longScope, "m" + std::to_string(i), static_cast<double>(i)));
   return metrics;
}

std::string linesOf(const std::vector<Metric>& metrics)
{
   std::string lines;
   for (const Metric& metric : metrics)
      lines += lineFor(metric);
   return lines;
}

// A server that keeps the connection after our end of stream has every
// line once its host has acknowledged every byte: the drain then ends at
// the deadline, without an error.
TEST(GraphiteServiceTests, DrainSendsEveryLineAndIsDoneOnceTheServerHasReadThem)
{
   struct Case
   {
      const char* what;
      bool serverCloses;
      std::size_t lines;
      std::chrono::milliseconds deadline;
   };
   const Case cases[] = {
       {"a server that closes at the end", true, 30000, kSendDeadline},
       // Few lines: they are all acknowledged well within the deadline.
       {"a server that keeps the connection", false, 100, std::chrono::seconds(1)},
   };
   for (const Case& c : cases)
   {
      const std::vector<Metric> metrics = manyMetrics(c.lines);
      const std::string all = linesOf(metrics);
      test::TempDir dir;
      const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
         boost::asio::io_context ioContext;
         Listener::Options options;
         options.closeAtEnd = c.serverCloses;
         Listener listener(ioContext, options);
         GraphiteSettings settings;
         settings.sendDeadline = c.deadline;
         auto pService = makeService(ioContext, listener.port(), settings);
         metrics::Backend& backend = *pService;
         for (const Metric& metric : metrics)
            backend.submit(metric);

         Lines report;
         int doneCalls = 0;
         backend.drain([&] {
            ++doneCalls;
            report.push_back("done when the server had read " +
                             std::to_string(listener.receivedBytes()) + " bytes to the end of " +
                             std::to_string(listener.closedCount()));
         });
         test::runLoopUntil(ioContext, [&] { return doneCalls > 0; });
         // Nothing more happens: no second call, no new connection.
         test::runLoopTurns(ioContext, 20);
         report.push_back("done calls " + std::to_string(doneCalls));
         report.push_back("connections " + std::to_string(listener.acceptedCount()));
         report.push_back(listener.allData() == all ? "every line, in order" : "other lines");
         return report;
      });

      ASSERT_EQ(0, outcome.status) << c.what;
      EXPECT_TRUE(outcome.errorEntries.empty()) << c.what << ": " << outcome.errorEntries.front();
      EXPECT_EQ((Lines{"done when the server had read " + std::to_string(all.size()) +
                           " bytes to the end of 1",
                       "done calls 1", "connections 1", "every line, in order"}),
                outcome.lines)
          << c.what;
   }
}

// The server is down when the drain begins and comes back: with a long
// back-off under way the drain's own attempt reaches it, with a short one
// the attempts of the back-off do.
TEST(GraphiteServiceTests, DrainReachesAServerThatComesBack)
{
   struct Case
   {
      const char* what;
      std::chrono::milliseconds reconnectDelay;
      bool upBeforeDrain;
   };
   const Case cases[] = {
       {"up before the drain, an hour's back-off", std::chrono::hours(1), true},
       {"up after the drain's attempt failed", kTestReconnectDelay, false},
   };
   const std::vector<Metric> metrics = manyMetrics(100);
   const std::string all = linesOf(metrics);
   for (const Case& c : cases)
   {
      test::TempDir dir;
      const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
         boost::asio::io_context ioContext;
         const std::uint16_t port = closedPort();
         GraphiteSettings settings;
         settings.firstReconnectDelay = c.reconnectDelay;
         auto pService = makeService(ioContext, port, settings);
         for (const Metric& metric : metrics)
            pService->submit(metric);
         test::runLoopUntil(ioContext, errorLogged(log, "Connection refused"));

         Listener::Options options;
         options.port = port;
         std::unique_ptr<Listener> pListener;
         if (c.upBeforeDrain)
            pListener = std::make_unique<Listener>(ioContext, options);
         bool done = false;
         pService->drain([&done] { done = true; });
         if (!c.upBeforeDrain)
         {
            test::runLoopUntil(ioContext, errorLogged(log, "Connection refused", 2));
            pListener = std::make_unique<Listener>(ioContext, options);
         }
         test::runLoopUntil(ioContext, [&done] { return done; });
         return Lines{done ? "done" : "not done",
                      pListener->allData() == all ? "every line" : "other lines"};
      });

      ASSERT_EQ(0, outcome.status) << c.what;
      EXPECT_EQ((Lines{"done", "every line"}), outcome.lines) << c.what;
   }
}

TEST(GraphiteServiceTests, DrainWithNothingWaitingIsDoneAtOnceOrOnceTheServerClosed)
{
   test::TempDir dir;
   const Metric metric = gauge("s", "n", 1);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      Listener listener(ioContext);
      Lines report;

      // Never connected: at once, inside the call.
      auto pFresh = makeService(ioContext, listener.port());
      bool freshDone = false;
      pFresh->drain([&freshDone] { freshDone = true; });
      report.push_back(freshDone ? "fresh: at once" : "fresh: later");

      // An idle connection whose last lines the server may not have read
      // yet: its end of stream goes first.
      auto pIdle = makeService(ioContext, listener.port());
      pIdle->submit(metric);
      test::runLoopUntil(ioContext, received(listener, lineFor(metric)));
      bool idleDone = false;
      pIdle->drain([&] {
         idleDone = true;
         report.push_back("idle: done after the server closed " +
                          std::to_string(listener.closedCount()));
      });
      test::runLoopUntil(ioContext, [&idleDone] { return idleDone; });
      report.push_back("connections " + std::to_string(listener.acceptedCount()));
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   EXPECT_EQ((Lines{"fresh: at once", "idle: done after the server closed 1", "connections 1"}),
             outcome.lines);
}

// The stop's deadline comes first: stop() counts every line not handed
// to the socket, the one a write had cut included, and every line the
// socket took that the server's host had not acknowledged; what the host
// acknowledged still reaches the server, and the two add up to every line.
TEST(GraphiteServiceTests, AbandonLogsHowManyLinesWereNotSent)
{
   struct Case
   {
      const char* what;
      bool serverUp;
   };
   const std::vector<Metric> metrics = manyMetrics(60000);
   const std::string all = linesOf(metrics);
   for (const Case c : {Case{"server down", false}, Case{"server not reading", true}})
   {
      test::TempDir dir;
      const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
         boost::asio::io_context ioContext;
         Listener::Options options;
         options.reading = false;
         options.port = c.serverUp ? 0 : closedPort();
         std::unique_ptr<Listener> pListener;
         if (c.serverUp)
            pListener = std::make_unique<Listener>(ioContext, options);
         GraphiteSettings settings;
         settings.sendDeadline = std::chrono::hours(1);
         settings.firstReconnectDelay = std::chrono::hours(1);
         auto pService =
             makeService(ioContext, c.serverUp ? pListener->port() : options.port, settings);
         for (const Metric& metric : metrics)
            pService->submit(metric);
         bool done = false;
         pService->drain([&done] { done = true; });
         if (c.serverUp)
         {
            // The buffers on the way fill up and the write stalls.
            test::runLoopUntil(ioContext, [&] { return pListener->acceptedCount() == 1; });
            test::runLoopTurns(ioContext, 20);
         }
         else
         {
            test::runLoopUntil(ioContext, errorLogged(log, "Connection refused"));
         }
         pService->stop();
         const long unsent = abandonedLines(log);

         Lines report;
         if (c.serverUp)
         {
            // What the host acknowledged arrives, and ends with our reset.
            pListener->readAll();
            test::runLoopUntil(ioContext, [&] { return pListener->closedCount() == 1; });
            const std::string received = pListener->allData();
            report.push_back(unsent > 0 ? "some not sent" : "all sent");
            report.push_back(all.compare(0, received.size(), received) == 0
                                 ? "the server got the first lines"
                                 : "the server got other lines");
            report.push_back(std::to_string(lineCount(received) + unsent) + " lines in all");
         }
         else
         {
            report.push_back(std::to_string(unsent) + " lines in all");
         }
         test::runLoopTurns(ioContext, 10);
         report.push_back(done ? "done called" : "done not called");
         return report;
      });

      ASSERT_EQ(0, outcome.status) << c.what;
      Lines expected;
      if (c.serverUp)
         expected = {"some not sent", "the server got the first lines"};
      expected.push_back(std::to_string(metrics.size()) + " lines in all");
      expected.push_back("done not called");
      EXPECT_EQ(expected, outcome.lines) << c.what;
   }
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
