#include <monitor/graphite/GraphiteService.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <monitor/graphite/GraphitePlaintext.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

using boost::asio::ip::tcp;
using metrics::Metric;
using metrics::MultiMetric;

// Every wait below is a bounded number of rounds of polling; none of them
// judges how long something took.
constexpr int kMaxRounds = 6000;
constexpr std::chrono::milliseconds kRoundPause(5);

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
   return flat(plaintextLine(clientId, hostName(), metric));
}

// A port on 127.0.0.1 that nothing listens on: one the kernel just handed
// out and that was closed again at once.
std::string closedPort()
{
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
   return std::to_string(acceptor.local_endpoint().port());
}

// A Graphite server stand-in on 127.0.0.1: keeps what each connection sent
// until the peer closed it. It runs on its own loop, which the test polls
// in turn with the service's, all on the test's one thread.
class Listener
{
public:
   // A backlog of 0 with one connection queued (see fillBacklog) makes the
   // kernel drop further connection attempts until the queue is accepted.
   explicit Listener(const std::string& port = "0", bool accepting = true, int backlog = 64)
       : acceptor_(ioContext_)
   {
      const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(port)));
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(tcp::acceptor::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen(backlog);
      if (accepting)
         startAccepting();
   }

   std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

   void fillBacklog()
   {
      filler_ = std::make_unique<tcp::socket>(ioContext_);
      filler_->connect(acceptor_.local_endpoint());
   }

   void startAccepting()
   {
      auto pConnection = std::make_shared<Connection>(ioContext_);
      acceptor_.async_accept(pConnection->socket,
                             [this, pConnection](const boost::system::error_code& ec) {
                                if (ec)
                                   return;
                                connections_.push_back(pConnection);
                                read(pConnection);
                                startAccepting();
                             });
   }

   void poll()
   {
      ioContext_.poll();
      ioContext_.restart();
   }

   std::size_t acceptedCount() const { return connections_.size(); }

   // What each connection closed by its peer sent, in the order of
   // acceptance; the test's own filler connection is left out.
   std::vector<std::string> closedPayloads() const
   {
      std::vector<std::string> payloads;
      for (const auto& pConnection : connections_)
      {
         if (pConnection->closed && !pConnection->data.empty())
            payloads.push_back(flat(pConnection->data));
      }
      return payloads;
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
      bool closed = false;
   };

   void read(const std::shared_ptr<Connection>& pConnection)
   {
      pConnection->socket.async_read_some(
          boost::asio::buffer(pConnection->buffer),
          [this, pConnection](const boost::system::error_code& ec, std::size_t size) {
             pConnection->data.append(pConnection->buffer.data(), size);
             if (ec)
                pConnection->closed = true;
             else
                read(pConnection);
          });
   }

   boost::asio::io_context ioContext_;
   tcp::acceptor acceptor_;
   std::unique_ptr<tcp::socket> filler_;
   std::vector<std::shared_ptr<Connection>> connections_;
};

// Polls the service (and the listener, when there is one) until done() holds.
bool pumpUntil(GraphiteService& service, Listener* pListener, const std::function<bool()>& done)
{
   for (int round = 0; round < kMaxRounds; ++round)
   {
      service.poll();
      if (pListener)
         pListener->poll();
      if (done())
         return true;
      std::this_thread::sleep_for(kRoundPause);
   }
   return false;
}

std::unique_ptr<GraphiteService> makeService(const std::string& port,
                                             const GraphiteSettings& settings = GraphiteSettings(),
                                             const std::string& clientId = std::string())
{
   std::unique_ptr<GraphiteService> pService;
   const core::Error error =
       GraphiteService::create("127.0.0.1", port, clientId, &pService, settings);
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
   return test::runInChildCapturingLog(dir, [&] {
      auto pLog = std::make_shared<test::RecordingLogWriter>();
      core::system::addLogWriter(pLog);
      return body(*pLog);
   });
}

std::size_t countContaining(const std::vector<std::string>& entries, const std::string& text)
{
   std::size_t count = 0;
   for (const std::string& entry : entries)
      count += entry.find(text) != std::string::npos ? 1 : 0;
   return count;
}

std::function<bool()> errorLogged(const test::RecordingLogWriter& log, const std::string& text,
                                  std::size_t count = 1)
{
   return [&log, text, count] {
      return countContaining(log.messages(core::system::LogLevelError), text) >= count;
   };
}

std::function<bool()> payloadsReceived(const Listener& listener, std::size_t count)
{
   return [&listener, count] {
      return listener.closedPayloads().size() >= count;
   };
}

using Lines = std::vector<std::string>;

TEST(GraphiteServiceTests, RefusesPortsOutsideTheRangeAndUnsafeClientIds)
{
   struct Case
   {
      std::string port;
      std::string clientId;
      bool valid;
   };
   const Case cases[] = {
       {"2003", "", true},      {"1", "c1", true},      {"65535", "", true},
       {"0", "", false},        {"65536", "", false},   {"-1", "", false},
       {"", "", false},         {"20x3", "", false},    {" 2003", "", false},
       {"2003 ", "", false},    {"+2003", "", false},   {"99999999999999999999", "", false},
       {"graphite", "", false}, {"2003", "c 1", false}, {"2003", "c\n1", false},
   };
   for (const Case& c : cases)
   {
      std::unique_ptr<GraphiteService> pService;
      const core::Error error = GraphiteService::create("127.0.0.1", c.port, c.clientId, &pService);
      EXPECT_EQ(c.valid, !error) << "port \"" << c.port << "\", client id \"" << c.clientId << "\"";
      EXPECT_EQ(c.valid, pService != nullptr) << c.port;
      if (!c.valid)
      {
         EXPECT_EQ(EINVAL, error.code().value()) << c.port;
      }
   }
}

TEST(GraphiteServiceTests, SendsTheExactLinesOfEachPollOverANewConnection)
{
   test::TempDir dir;
   const Metric single = gauge("app.jobs", "queued", 12.5, 100);
   const MultiMetric multi("system.cpu.usage", {{"user", 1.5}, {"nice", 0}, {"system", 2.25}},
                           "gauge", "percent", epochPlus(101));
   const Metric later = gauge("app.jobs", "done", 3, 102);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      Listener listener;
      auto pService = makeService(listener.port(), GraphiteSettings(), "c1");
      Lines report;

      // Polls with nothing submitted open no connection.
      for (int round = 0; round < 20; ++round)
      {
         pService->poll();
         listener.poll();
      }
      report.push_back("idle connections " + std::to_string(listener.acceptedCount()));

      pService->submitMetric(single);
      pService->submitMultiMetric(multi);
      pumpUntil(*pService, &listener, payloadsReceived(listener, 1));
      pService->submitMetric(later);
      pumpUntil(*pService, &listener, payloadsReceived(listener, 2));

      for (const std::string& payload : listener.closedPayloads())
         report.push_back(payload);
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   const Lines expected = {
       "idle connections 0",
       lineFor(single, "c1") + lineFor(gauge("system.cpu.usage", "user", 1.5, 101), "c1") +
           lineFor(gauge("system.cpu.usage", "nice", 0, 101), "c1") +
           lineFor(gauge("system.cpu.usage", "system", 2.25, 101), "c1"),
       lineFor(later, "c1"),
   };
   EXPECT_EQ(expected, outcome.lines);
}

TEST(GraphiteServiceTests, KeepsTheLinesWhileTheServerIsDown)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      const std::string port = closedPort();
      auto pService = makeService(port);
      Lines report;

      pService->submitMetric(first);
      report.push_back(pumpUntil(*pService, nullptr, errorLogged(log, "Connection refused"))
                           ? "refused"
                           : "not refused");
      pService->submitMetric(second);
      report.push_back(pumpUntil(*pService, nullptr, errorLogged(log, "Connection refused", 2))
                           ? "refused again"
                           : "not refused again");

      Listener listener(port);
      pumpUntil(*pService, &listener, payloadsReceived(listener, 1));
      for (const std::string& payload : listener.closedPayloads())
         report.push_back(payload);
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"refused", "refused again", lineFor(first) + lineFor(second)}), outcome.lines);
   EXPECT_GE(countContaining(outcome.errorEntries, "server=127.0.0.1:"), 2u);
}

TEST(GraphiteServiceTests, DropsTheOldestLinesBeyondTheBound)
{
   test::TempDir dir;
   // 5 too many at once, then 3 more while the first send fails.
   const std::size_t kFirstBatch = kMaxPendingLines + 5;
   const std::size_t kSecondBatch = 3;
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      const std::string port = closedPort();
      auto pService = makeService(port);
      Lines report;

      for (std::size_t i = 0; i < kFirstBatch; ++i)
         pService->submitMetric(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));
      pumpUntil(*pService, nullptr, errorLogged(log, "Connection refused"));
      for (std::size_t i = kFirstBatch; i < kFirstBatch + kSecondBatch; ++i)
         pService->submitMetric(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));

      Listener listener(port);
      pumpUntil(*pService, &listener, payloadsReceived(listener, 1));
      for (const std::string& payload : listener.closedPayloads())
         report.push_back(payload);
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   std::string expected;
   for (std::size_t i = 5 + kSecondBatch; i < kFirstBatch + kSecondBatch; ++i)
      expected += lineFor(gauge("s", "m" + std::to_string(i), static_cast<double>(i)));
   ASSERT_EQ(1u, outcome.lines.size());
   EXPECT_TRUE(expected == outcome.lines.front())
       << "received " << outcome.lines.front().size() << " bytes, expected " << expected.size();
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "5 Graphite lines dropped"));
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "3 Graphite lines dropped"));
}

TEST(GraphiteServiceTests, RefusesUnsafeNamesAndLogsEachOnce)
{
   test::TempDir dir;
   const Metric good = gauge("s", "good", 1);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      Listener listener;
      auto pService = makeService(listener.port());
      for (int round = 0; round < 2; ++round)
      {
         pService->submitMetric(gauge("s", "a b", 1));
         pService->submitMetric(gauge("s", "line\nforged.path 1 1", 1));
         pService->submitMetric(gauge("s", "tab\t", 1));
         pService->submitMetric(gauge("s", "\xff", 1));
         pService->submitMultiMetric(
             MultiMetric("bad scope", {{"x", 1}, {"y", 2}}, "gauge", "", epochPlus(1000)));
         pService->submitMetric(good);
      }
      pumpUntil(*pService, &listener, payloadsReceived(listener, 1));
      return listener.closedPayloads();
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(Lines{lineFor(good) + lineFor(good)}, outcome.lines);
   ASSERT_EQ(5u, outcome.errorEntries.size());
   for (const char* visible : {"name \"a\\x20b\"", "name \"line\\x0aforged.path\\x201\\x201\"",
                               "name \"tab\\x09\"", "name \"\\xff\"", "scope \"bad\\x20scope\""})
   {
      EXPECT_EQ(1u, countContaining(outcome.errorEntries, visible)) << visible;
   }
}

TEST(GraphiteServiceTests, KeepsOneConnectionInFlightWhileLaterLinesWait)
{
   test::TempDir dir;
   const int kPollsWhileStuck = 50;
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      Listener listener("0", false, 0);
      listener.fillBacklog();
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::hours(1);
      auto pService = makeService(listener.port(), settings);

      // The first send's connection attempt goes unanswered while the
      // listener's queue is full; the lines of every later poll wait.
      for (int i = 0; i < kPollsWhileStuck; ++i)
      {
         pService->submitMetric(gauge("s", "m" + std::to_string(i), i));
         pService->poll();
         std::this_thread::sleep_for(kRoundPause);
      }
      listener.startAccepting();
      pumpUntil(*pService, &listener, payloadsReceived(listener, 2));
      Lines report = listener.closedPayloads();
      // The filler and the service's two connections.
      report.push_back("accepted " + std::to_string(listener.acceptedCount()));
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   std::string waited;
   for (int i = 1; i < kPollsWhileStuck; ++i)
      waited += lineFor(gauge("s", "m" + std::to_string(i), i));
   EXPECT_EQ((Lines{lineFor(gauge("s", "m0", 0)), waited, "accepted 3"}), outcome.lines);
}

TEST(GraphiteServiceTests, GivesUpASendAtItsDeadlineAndKeepsItsLines)
{
   test::TempDir dir;
   const Metric first = gauge("s", "first", 1);
   const Metric second = gauge("s", "second", 2);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter& log) {
      Listener listener("0", false, 0);
      listener.fillBacklog();
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::milliseconds(100);
      auto pService = makeService(listener.port(), settings);
      Lines report;

      pService->submitMetric(first);
      report.push_back(pumpUntil(*pService, nullptr, errorLogged(log, "not done within 100 ms"))
                           ? "timed out"
                           : "no time-out");
      pService->submitMetric(second);
      listener.startAccepting();
      pumpUntil(*pService, &listener, payloadsReceived(listener, 1));
      for (const std::string& payload : listener.closedPayloads())
         report.push_back(payload);
      return report;
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{"timed out", lineFor(first) + lineFor(second)}), outcome.lines);
   EXPECT_GE(countContaining(outcome.errorEntries, "Connection timed out"), 1u);
}

TEST(GraphiteServiceTests, CanBeDestroyedWithASendInFlight)
{
   test::TempDir dir;
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      Listener listener("0", false, 0);
      listener.fillBacklog();
      GraphiteSettings settings;
      settings.sendDeadline = std::chrono::hours(1);
      auto pService = makeService(listener.port(), settings);
      pService->submitMetric(gauge("s", "n", 1));
      for (int round = 0; round < 20; ++round)
      {
         pService->poll();
         std::this_thread::sleep_for(kRoundPause);
      }
      // The socket, the timer and the pending handlers go with the loop;
      // a handler that ran after that would be caught by the sanitizers.
      pService.reset();
      return Lines{"destroyed"};
   });

   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(Lines{"destroyed"}, outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
}

TEST(GraphiteServiceTests, SurvivesAnExceptionInsideASendAndKeepsItsLines)
{
   test::TempDir dir;
   const Metric metric = gauge("s", "n", 7);
   const test::ChildOutcome outcome = runWithLog(dir, [&](const test::RecordingLogWriter&) {
      Listener listener;
      int connections = 0;
      GraphiteSettings settings;
      settings.onConnected = [&connections] {
         ++connections;
         if (connections == 1)
            throw std::runtime_error("boom");
         if (connections == 2)
            throw 42;
      };
      auto pService = makeService(listener.port(), settings);
      pService->submitMetric(metric);
      pumpUntil(*pService, &listener, [&listener] {
         return listener.closedPayloads().size() >= 1 && listener.closedCount() >= 3;
      });
      Lines report = listener.closedPayloads();
      report.push_back("closed " + std::to_string(listener.closedCount()));
      return report;
   });

   // An exception escaping poll would have ended the child with status 99.
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((Lines{lineFor(metric), "closed 3"}), outcome.lines);
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "Unexpected exception: boom"));
   EXPECT_EQ(1u, countContaining(outcome.errorEntries, "Unknown exception"));
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
