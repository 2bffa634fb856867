#include <monitor/Run.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/LogRegistry.hpp>
#include <core/StringUtils.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>
#include <monitor/http/MonitorLogWriter.hpp>
#include <monitor/rrd/RRDTool.hpp>

#include "TestSupport.hpp"
#include "monitor/audit/tests/AuditTestSupport.hpp"
#include "monitor/tests/OptionsTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace {

std::string readText(const core::FilePath& path)
{
   std::string text;
   (void)core::readStringFromFile(path, &text);
   return text;
}

// A backend that notes each metric in a file, one line each.
class NotingBackend : public metrics::Backend
{
public:
   NotingBackend(const std::string& name, const std::string& file) : name_(name), file_(file) {}
   void submit(const metrics::Metric& metric) override { note(name_ + " " + metric.name); }
   void submit(const metrics::MultiMetric& multiMetric) override
   {
      note(name_ + " " + multiMetric.scope);
   }

private:
   void note(const std::string& line) { std::ofstream(file_, std::ios::app) << line << '\n'; }

   std::string name_;
   std::string file_;
};

// The service's log file among the process-wide writers, as the entry point
// sets it up; only in a forked child, since writers cannot be removed.
std::shared_ptr<core::FileLogWriter> addedServiceLogWriter(const core::FilePath& logDir)
{
   auto pLogWriter = std::make_shared<http::MonitorLogWriter>(logDir);
   core::system::addLogWriter(pLogWriter);
   return pLogWriter;
}

// The options as the entry point reads them, with the audit's data below dir
// as well as the monitor's; further arguments follow. In a forked child only:
// reading takes the secret out of the environment.
void readOptions(const test::TempDir& dir, const std::string& socketPath, const std::string& secret,
                 Options* pOptions, const std::vector<std::string>& more = {})
{
   std::vector<std::string> args = {"--audit-data-path=" + dir.path()};
   args.insert(args.end(), more.begin(), more.end());
   test::readServiceOptions(secret, socketPath, dir.path(), args, pOptions);
}

TEST(RunTests, SocketThatCannotBeBoundEndsTheRunAtOnce)
{
   test::TempDir dir;
   const core::FilePath logDir = core::FilePath(dir.path()).childPath("log");
   const std::string occupied = dir.file("not-a-socket");
   std::ofstream(occupied) << "a regular file";

   int status = test::runInChild([&] {
      boost::asio::io_context ioContext;
      Options options;
      readOptions(dir, occupied, "", &options);
      core::Error error = run(ioContext, options, addedServiceLogWriter(logDir), {});
      return error ? 0 : 1;
   });
   EXPECT_EQ(0, status);
   EXPECT_EQ("a regular file", readText(core::FilePath(occupied)));

   // The service's log file got the warning about the missing secret.
   const std::string logText = readText(logDir.childPath("vexmoor-server.log"));
   EXPECT_NE(std::string::npos,
             logText.find(" [kestrad-monitor] WARNING " + noSharedSecretWarning(occupied)))
       << logText;
}

// Bounded waits: a condition that never comes fails the expectations after.
template <typename Condition> void waitFor(Condition condition)
{
   for (int i = 0; i < test::kMaxPollIterations / 10 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The service runs in a child started just before: its socket may not be
// there yet.
void waitUntilServing(const std::string& socketPath)
{
   waitFor([&] {
      int fd = test::connectUnixSocket(socketPath);
      if (fd >= 0)
         ::close(fd);
      return fd >= 0;
   });
}

// A post with the secret "secret" that the services of these tests are given.
std::string securedPost(const std::string& uri, const std::string& body)
{
   return "POST " + uri +
          " HTTP/1.1\r\n"
          "X-VX-Monitor-Shared-Secret: secret\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the service takes connections, then posts one metric named m;
// the raw reply.
std::string postMetricOnceServing(const std::string& socketPath)
{
   waitUntilServing(socketPath);
   return test::askUnixSocket(
       socketPath,
       securedPost(
           "/log_metrics",
           R"({"scope":"s","type":"gauge","unit":"","ts":1700000000,"name":"m","value":1})"));
}

TEST(RunTests, EveryMetricMeetsTheBackendsInListOrder)
{
   test::TempDir dir;
   const std::string socketPath = dir.file("monitor.socket");
   const std::string notes = dir.file("notes");
   const core::FilePath logDir = core::FilePath(dir.path()).childPath("log");

   pid_t pid = ::fork();
   if (pid == 0)
   {
      boost::asio::io_context ioContext;
      NotingBackend first("first", notes), second("second", notes);
      Options options;
      readOptions(dir, socketPath, "secret", &options);
      core::Error error = run(ioContext, options, addedServiceLogWriter(logDir), {&first, &second});
      ::_exit(error ? 1 : 0);
   }

   const std::string reply = postMetricOnceServing(socketPath);
   ::kill(pid, SIGKILL);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
   {}

   EXPECT_EQ(0u, reply.find("HTTP/1.1 200 ")) << reply;
   std::string text = readText(core::FilePath(notes));
   const std::size_t first = text.find("first m\n");
   ASSERT_NE(std::string::npos, first) << text;
   EXPECT_EQ(first + 8, text.find("second m\n", first)) << text;

   // A configured secret draws no warning.
   EXPECT_EQ(std::string::npos,
             readText(logDir.childPath("vexmoor-server.log")).find("No shared secret"));
}

// A backend that holds what it is given until it is drained, and then hands
// it on after a pause, or never; it notes how its stop went in a file.
class SlowBackend : public metrics::Backend
{
public:
   SlowBackend(boost::asio::io_context& ioContext, std::chrono::milliseconds pause,
               const std::string& file)
       : timer_(ioContext), pause_(pause), file_(file)
   {}
   void submit(const metrics::Metric&) override { ++held_; }
   void submit(const metrics::MultiMetric&) override { ++held_; }
   void drain(std::function<void()> done) override
   {
      note("drain " + std::to_string(held_));
      if (pause_.count() < 0)
         return;
      timer_.expires_after(pause_);
      timer_.async_wait([this, done](const boost::system::error_code& ec) {
         if (ec)
            return;
         note("drained " + std::to_string(held_));
         held_ = 0;
         done();
      });
   }
   // As a real backend, it gives up what it holds, and counts it.
   void stop() override
   {
      note("abandoned " + std::to_string(held_));
      givenUp_ = held_;
   }
   GivenUp givenUp() const override { return {givenUp_, "held metric"}; }

private:
   void note(const std::string& line) { std::ofstream(file_, std::ios::app) << line << '\n'; }

   boost::asio::steady_timer timer_;
   std::chrono::milliseconds pause_;
   std::string file_;
   int held_ = 0;
   std::uint64_t givenUp_ = 0;
};

// What a faulty backend throws from: its drain, or its stop at the deadline.
enum class Throwing
{
   Nothing,
   Drain,
   Stop
};

// A backend that never drains, and throws where it is told to.
class ThrowingBackend : public metrics::Backend
{
public:
   explicit ThrowingBackend(Throwing where) : where_(where) {}
   void submit(const metrics::Metric&) override {}
   void submit(const metrics::MultiMetric&) override {}
   void drain(std::function<void()>) override
   {
      if (where_ == Throwing::Drain)
         throw std::runtime_error("drain failed");
   }
   void stop() override
   {
      if (where_ == Throwing::Stop)
         throw std::runtime_error("stop failed");
   }

private:
   Throwing where_;
};

// A backend that drains at once and tells that it gave up what it is given
// to tell, as a backend that dropped or lost what it held does.
class GivingUpBackend : public metrics::Backend
{
public:
   explicit GivingUpBackend(GivenUp givenUp) : givenUp_(givenUp) {}
   void submit(const metrics::Metric&) override {}
   void submit(const metrics::MultiMetric&) override {}
   GivenUp givenUp() const override { return givenUp_; }

private:
   GivenUp givenUp_;
};

struct StopOutcome
{
   int status = -1;
   std::string notes;
   std::string log;
   bool socketLeft = true;
   // The raw reply of the console action, when one was posted.
   std::string consoleReply;
};

// How a stop is made: the backend's pause before it has drained (negative:
// never), the deadline, the signals (the later ones once the stop has
// begun), and what peers hold when it comes.
struct StopScenario
{
   std::chrono::milliseconds drainPause{300};
   std::chrono::milliseconds deadline{30000};
   std::vector<int> signals = {SIGTERM};
   // Whether each later signal waits until the stop has begun.
   bool laterSignalsDuringTheStop = true;
   // A peer that has begun its request and goes quiet.
   bool holdPartialRequest = false;
   // A console action waiting for its log's lock, which another writer holds.
   bool consoleActionWaiting = false;
   // As a daemon started by nohup.
   bool hangupIgnored = false;
   // A faulty backend ahead of the slow one.
   Throwing faultyBackend = Throwing::Nothing;
   // Backends after the slow one that drain at once, having given up this.
   std::vector<metrics::Backend::GivenUp> givenUpBy;
};

const char* const kLockedConsoleAction =
    R"({"session_id":"s1","project":"p","pid":4242,"username":"alice",)"
    R"("timestamp":1700000000000,"type":1,"data":"x"})";

// Runs the service in a child with one slow backend, posts a metric, sends
// the signals and waits for the child's end.
StopOutcome stopWithSignals(const StopScenario& scenario)
{
   test::TempDir dir;
   const std::string socketPath = dir.file("monitor.socket");
   const std::string notes = dir.file("notes");
   // Below the audit data path.
   const std::string consoleDir = dir.file("r-console");
   const core::FilePath logDir = core::FilePath(dir.path()).childPath("log");
   const core::FilePath logFile = logDir.childPath("vexmoor-server.log");
   if (scenario.consoleActionWaiting)
   {
      // Another writer's lock, fresh: it is not taken over within the stop.
      EXPECT_EQ(0, ::mkdir(consoleDir.c_str(), 0755));
      EXPECT_TRUE(audit::test_files::holdLockOfAnotherWriter(consoleDir + "/alice.csv.lock"));
   }

   pid_t pid = ::fork();
   if (pid == 0)
   {
      // What the daemon finds when it starts, whatever the test runner has.
      ::signal(SIGHUP, scenario.hangupIgnored ? SIG_IGN : SIG_DFL);
      boost::asio::io_context ioContext;
      SlowBackend backend(ioContext, scenario.drainPause, notes);
      ThrowingBackend faulty(scenario.faultyBackend);
      std::vector<metrics::Backend*> backends = {&backend};
      if (scenario.faultyBackend != Throwing::Nothing)
         backends.insert(backends.begin(), &faulty);
      std::vector<std::unique_ptr<GivingUpBackend>> givingUp;
      for (const metrics::Backend::GivenUp& givenUp : scenario.givenUpBy)
      {
         givingUp.push_back(std::make_unique<GivingUpBackend>(givenUp));
         backends.push_back(givingUp.back().get());
      }
      Options options;
      readOptions(dir, socketPath, "secret", &options,
                  {"--audit-r-console=all", "--audit-r-console-compress=1"});
      core::Error error =
          run(ioContext, options, addedServiceLogWriter(logDir), backends, scenario.deadline);
      ::_exit(error ? 1 : 0);
   }

   int console = -1;
   if (scenario.consoleActionWaiting)
   {
      waitUntilServing(socketPath);
      console = test::connectUnixSocket(socketPath);
      test::sendAll(console, securedPost("/log_console_action", kLockedConsoleAction));
   }
   // Answered after the service has taken the console action.
   postMetricOnceServing(socketPath);
   int partial = -1;
   if (scenario.holdPartialRequest)
   {
      partial = test::connectUnixSocket(socketPath);
      test::sendAll(partial, "POST /log_metrics HTTP/1.1\r\n");
   }
   for (std::size_t i = 0; i < scenario.signals.size(); ++i)
   {
      if (i > 0 && scenario.laterSignalsDuringTheStop)
         waitFor(
             [&] { return readText(core::FilePath(notes)).find("drain") != std::string::npos; });
      ::kill(pid, scenario.signals[i]);
   }

   StopOutcome outcome;
   if (console >= 0)
   {
      outcome.consoleReply = test::receiveAll(console);
      ::close(console);
   }
   outcome.status = test::waitForExit(pid);
   outcome.notes = readText(core::FilePath(notes));
   outcome.log = readText(logFile);
   outcome.socketLeft = core::FilePath(socketPath).exists();
   if (partial >= 0)
      ::close(partial);
   return outcome;
}

// The message of the last entry of a stop that ended on its own, after
// "Stopped after N ms: ".
std::string stopSummary(const std::string& log)
{
   const std::size_t at = log.rfind("Stopped after ");
   const std::size_t start = at == std::string::npos ? at : log.find(" ms: ", at);
   if (start == std::string::npos)
      return std::string();
   const std::size_t end = log.find("; LOGGED FROM: ", start);
   return log.substr(start + 5, end == std::string::npos ? end : end - start - 5);
}

// The entry that begins a stop names its signal.
std::string stoppingOn(int signal)
{
   return "Stopping on signal " + std::to_string(signal) + ":";
}

TEST(RunTests, AnOrdinaryStopDrainsEveryBackendBeforeItReturns)
{
   // SIGHUP too: the terminal that started the daemon closing.
   for (int signal : {SIGTERM, SIGINT, SIGHUP})
   {
      StopScenario scenario;
      scenario.signals = {signal};
      const StopOutcome outcome = stopWithSignals(scenario);
      EXPECT_EQ(0, outcome.status) << signal;
      EXPECT_EQ("drain 1\ndrained 1\n", outcome.notes) << signal;
      EXPECT_FALSE(outcome.socketLeft) << signal;
      EXPECT_NE(std::string::npos, outcome.log.find(stoppingOn(signal))) << outcome.log;
      EXPECT_EQ("every request answered and every backend drained", stopSummary(outcome.log))
          << outcome.log;
   }
}

// A daemon started to outlive its terminal keeps serving when it closes.
TEST(RunTests, AHangupIgnoredAtStartStaysIgnored)
{
   StopScenario scenario;
   scenario.hangupIgnored = true;
   // Had SIGHUP begun a stop, SIGTERM would end it at once.
   scenario.signals = {SIGHUP, SIGTERM};
   scenario.laterSignalsDuringTheStop = false;
   const StopOutcome outcome = stopWithSignals(scenario);
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ("drain 1\ndrained 1\n", outcome.notes);
   EXPECT_EQ(std::string::npos, outcome.log.find(stoppingOn(SIGHUP))) << outcome.log;
   EXPECT_NE(std::string::npos, outcome.log.find(stoppingOn(SIGTERM))) << outcome.log;
}

TEST(RunTests, AStopPastItsDeadlineAbandonsWhatIsStillHeld)
{
   StopScenario scenario;
   scenario.drainPause = std::chrono::milliseconds(-1);
   scenario.deadline = std::chrono::milliseconds(500);
   const StopOutcome outcome = stopWithSignals(scenario);
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ("drain 1\nabandoned 1\n", outcome.notes);
   EXPECT_FALSE(outcome.socketLeft);
   EXPECT_EQ("every request answered; 1 backend given up at the deadline; given up: 1 held "
             "metric (logged above)",
             stopSummary(outcome.log))
       << outcome.log;
}

// A backend has drained only when it gave up nothing since the start: what
// each one gave up, before the stop or in it, is named in its unit; a
// backend that gave up none is not named.
TEST(RunTests, TheLastEntryNamesWhatTheBackendsGaveUp)
{
   struct Case
   {
      std::vector<metrics::Backend::GivenUp> givenUp;
      // The slow backend never drains and is given up at the deadline.
      bool deadline;
      std::string summary;
   };
   const Case cases[] = {
       {{{0, "RRD value"}, {0, "Graphite line"}},
        false,
        "every request answered and every backend drained"},
       {{{12, "RRD value"}, {3170, "Graphite line"}},
        false,
        "every request answered; given up: 12 RRD values, 3170 Graphite lines (logged above)"},
       {{{0, "RRD value"}, {1, "Graphite line"}},
        false,
        "every request answered; given up: 1 Graphite line (logged above)"},
       {{{7, "RRD value"}},
        true,
        "every request answered; 1 backend given up at the deadline; given up: 1 held metric, 7 "
        "RRD values (logged above)"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.summary);
      StopScenario scenario;
      scenario.givenUpBy = c.givenUp;
      if (c.deadline)
      {
         scenario.drainPause = std::chrono::milliseconds(-1);
         scenario.deadline = std::chrono::milliseconds(500);
      }
      const StopOutcome outcome = stopWithSignals(scenario);
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ(c.summary, stopSummary(outcome.log)) << outcome.log;
   }
}

// The stop with the real RRD backend, whose rrdtool (a wrapper that execs
// it) is stopped with SIGSTOP once it has entered the RRD directory: it
// never ends, and the backend is given up at the deadline. With
// postWhileStopped a metric is posted after that, which rrdtool never
// answers. The log of the stop.
std::string stopWithRrdtoolStopped(bool postWhileStopped)
{
   test::TempDir dir;
   const std::string socketPath = dir.file("monitor.socket");
   const std::string rrdDir = dir.file("rrd");
   const std::string pidFile = dir.file("rrdtool.pid");
   const std::string wrapper = dir.file("rrdtool-wrapper");
   std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec rrdtool \"$@\"\n";
   EXPECT_EQ(0, ::chmod(wrapper.c_str(), 0755));
   EXPECT_EQ(0, ::mkdir(rrdDir.c_str(), 0750));
   const core::FilePath logDir = core::FilePath(dir.path()).childPath("log");

   pid_t pid = ::fork();
   if (pid == 0)
   {
      boost::asio::io_context ioContext;
      rrd::RRDTool rrdTool(ioContext, wrapper, core::FilePath(rrdDir));
      if (rrdTool.initialize())
         ::_exit(2);
      Options options;
      readOptions(dir, socketPath, "secret", &options);
      core::Error error = run(ioContext, options, addedServiceLogWriter(logDir), {&rrdTool},
                              std::chrono::seconds(2));
      ::_exit(error ? 1 : 0);
   }

   waitUntilServing(socketPath);
   waitFor([&] { return core::FilePath(rrdDir + "/.new").exists(); });
   pid_t rrdtool = 0;
   std::ifstream(pidFile) >> rrdtool;
   EXPECT_LT(0, rrdtool);
   if (rrdtool > 0)
      ::kill(rrdtool, SIGSTOP);
   if (postWhileStopped)
   {
      EXPECT_EQ(0u, postMetricOnceServing(socketPath).find("HTTP/1.1 200 "));
   }
   ::kill(pid, SIGTERM);
   EXPECT_EQ(0, test::waitForExit(pid));
   if (rrdtool > 0)
      ::kill(rrdtool, SIGKILL);
   return readText(logDir.childPath("vexmoor-server.log"));
}

// The last entry names a count only where the backend logged one: an
// rrdtool that had answered everything but never ends leaves none; one
// that holds values unanswered has them logged, and the last entry names
// that count.
TEST(RunTests, TheLastEntryNamesOnlyCountsThatWereLogged)
{
   std::string log = stopWithRrdtoolStopped(false);
   EXPECT_EQ("every request answered; 1 backend given up at the deadline, holding nothing",
             stopSummary(log))
       << log;
   EXPECT_EQ(std::string::npos, log.find("logged above")) << log;

   log = stopWithRrdtoolStopped(true);
   const std::string summary = stopSummary(log);
   const std::string marker =
       "every request answered; 1 backend given up at the deadline; given up: ";
   ASSERT_EQ(0u, summary.find(marker)) << log;
   const std::size_t values = std::stoul(summary.substr(marker.size()));
   EXPECT_LT(0u, values);
   using core::string_utils::countOf;
   EXPECT_EQ(marker + countOf(values, "RRD value") + " (logged above)", summary);
   EXPECT_NE(std::string::npos, log.find("The stop's deadline came before rrdtool had answered " +
                                         countOf(values, "value") + " ("))
       << log;
}

// A backend that throws from its drain or its stop costs neither the other
// backends nor the stop: what it threw is logged, and the stop ends in order.
// One whose drain threw can never say it has drained, and counts as drained.
TEST(RunTests, ABackendThatThrowsCostsNeitherTheOthersNorTheStop)
{
   struct Case
   {
      Throwing where;
      // The slow backend's; -1: it never drains.
      std::chrono::milliseconds drainPause;
      // Far beyond the pause where the slow backend drains, however busy
      // the machine; reached where it never does.
      std::chrono::milliseconds deadline;
      std::string thrown;
      std::string notes;
      std::string summary;
   };
   const Case cases[] = {
       {Throwing::Drain, std::chrono::milliseconds(300), kStopDeadline, "drain failed",
        "drain 1\ndrained 1\n", "every request answered and every backend drained"},
       {Throwing::Stop, std::chrono::milliseconds(-1), std::chrono::milliseconds(1000),
        "stop failed", "drain 1\nabandoned 1\n",
        "every request answered; 2 backends given up at the deadline; given up: 1 held metric "
        "(logged above)"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.thrown);
      StopScenario scenario;
      scenario.faultyBackend = c.where;
      scenario.drainPause = c.drainPause;
      scenario.deadline = c.deadline;
      const StopOutcome outcome = stopWithSignals(scenario);
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ(c.notes, outcome.notes);
      EXPECT_NE(std::string::npos, outcome.log.find("Unexpected exception: " + c.thrown))
          << outcome.log;
      EXPECT_EQ(c.summary, stopSummary(outcome.log)) << outcome.log;
   }
}

// At half the deadline the requests still open give way to the backends: a
// console action still waiting for its log's lock is answered 503 while its
// peer waits, then what is left is closed unanswered; the backend is
// drained after that, not abandoned.
TEST(RunTests, AtHalfTheDeadlineWaitingActionsAre503AndTheRestIsClosed)
{
   struct Case
   {
      bool quietPeer;
      bool consoleAction;
      std::string requests;
   };
   const Case cases[] = {
       {true, false, "1 connection closed unanswered"},
       {false, true,
        "1 console action answered 503 and not written; 0 connections closed "
        "unanswered"},
       {true, true,
        "1 console action answered 503 and not written; 1 connection closed "
        "unanswered"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.requests);
      StopScenario scenario;
      scenario.drainPause = std::chrono::milliseconds(100);
      // Half of it is waited out; the other half leaves the drain far more
      // than its pause, however busy the machine.
      scenario.deadline = std::chrono::seconds(10);
      scenario.holdPartialRequest = c.quietPeer;
      scenario.consoleActionWaiting = c.consoleAction;
      const StopOutcome outcome = stopWithSignals(scenario);
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ("drain 1\ndrained 1\n", outcome.notes);
      EXPECT_NE(std::string::npos,
                outcome.log.find("The requests of the stop took longer than 5000 ms: " +
                                 c.requests + "; LOGGED FROM"))
          << outcome.log;
      EXPECT_EQ(c.requests + "; every backend drained", stopSummary(outcome.log)) << outcome.log;
      if (!c.consoleAction)
         continue;
      EXPECT_EQ(0u, outcome.consoleReply.find("HTTP/1.1 503 ")) << outcome.consoleReply;
      EXPECT_NE(std::string::npos, outcome.consoleReply.find(audit::kConsoleLogBusyMessage))
          << outcome.consoleReply;
      EXPECT_NE(std::string::npos,
                outcome.log.find("1 console actions that waited for the lock of their console "
                                 "audit log were refused (503)"))
          << outcome.log;
   }
}

// Whichever of the three comes second ends the process by its own default
// action.
TEST(RunTests, ASecondSignalEndsTheProcessAtOnce)
{
   for (const std::vector<int>& signals :
        {std::vector<int>{SIGTERM, SIGTERM}, std::vector<int>{SIGTERM, SIGHUP},
         std::vector<int>{SIGHUP, SIGINT}})
   {
      StopScenario scenario;
      scenario.drainPause = std::chrono::milliseconds(-1);
      scenario.signals = signals;
      const StopOutcome outcome = stopWithSignals(scenario);
      EXPECT_EQ(128 + signals[1], outcome.status) << signals[0] << " " << signals[1];
      EXPECT_EQ("drain 1\n", outcome.notes);
   }
}

} // namespace
} // namespace monitor
} // namespace vexmoor
