#include <monitor/Run.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/system/LogRegistry.hpp>
#include <monitor/http/MonitorLogWriter.hpp>

#include "TestSupport.hpp"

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

// In a forked child only: it adds the service's log file to the
// process-wide writers.
RunOptions runOptions(const test::TempDir& dir, const std::string& socketPath,
                      const std::string& secret)
{
   RunOptions options;
   options.socketPath = socketPath;
   options.sharedSecret = secret;
   options.pLogWriter = addedServiceLogWriter(core::FilePath(dir.path()).childPath("log"));
   options.eventsPath = core::FilePath(dir.path()).childPath("events");
   options.rrdtoolPath = core::FilePath("/usr/bin/rrdtool");
   options.rrdPath = core::FilePath(dir.path()).childPath("rrd");
   return options;
}

TEST(RunTests, SocketThatCannotBeBoundEndsTheRunAtOnce)
{
   test::TempDir dir;
   const core::FilePath logDir = core::FilePath(dir.path()).childPath("log");
   const std::string occupied = dir.file("not-a-socket");
   std::ofstream(occupied) << "a regular file";

   int status = test::runInChild([&] {
      boost::asio::io_context ioContext;
      core::Error error = run(ioContext, runOptions(dir, occupied, ""), {});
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
   for (int i = 0; i < 2000 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits until the service takes connections, then posts one metric named m
// with the secret "secret"; the raw reply.
std::string postMetricOnceServing(const std::string& socketPath)
{
   waitFor([&] {
      int fd = test::connectUnixSocket(socketPath);
      if (fd >= 0)
         ::close(fd);
      return fd >= 0;
   });
   const std::string body =
       R"({"scope":"s","type":"gauge","unit":"","ts":1700000000,"name":"m","value":1})";
   return test::askUnixSocket(socketPath, "POST /log_metrics HTTP/1.1\r\n"
                                          "X-VX-Monitor-Shared-Secret: secret\r\n"
                                          "Content-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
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
      core::Error error = run(ioContext, runOptions(dir, socketPath, "secret"), {&first, &second});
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
   void abandon() override { note("abandoned " + std::to_string(held_)); }

private:
   void note(const std::string& line) { std::ofstream(file_, std::ios::app) << line << '\n'; }

   boost::asio::steady_timer timer_;
   std::chrono::milliseconds pause_;
   std::string file_;
   int held_ = 0;
};

struct StopOutcome
{
   int status = -1;
   std::string notes;
   std::string log;
   bool socketLeft = true;
};

// Runs the service in a child with one slow backend, posts a metric, sends
// the signals (the later ones once the stop has begun) and waits for the
// child's end.
StopOutcome stopWithSignals(std::chrono::milliseconds drainPause,
                            std::chrono::milliseconds deadline, const std::vector<int>& signals,
                            bool holdPartialRequest = false)
{
   test::TempDir dir;
   const std::string socketPath = dir.file("monitor.socket");
   const std::string notes = dir.file("notes");
   const core::FilePath logFile =
       core::FilePath(dir.path()).childPath("log").childPath("vexmoor-server.log");

   pid_t pid = ::fork();
   if (pid == 0)
   {
      boost::asio::io_context ioContext;
      SlowBackend backend(ioContext, drainPause, notes);
      RunOptions options = runOptions(dir, socketPath, "secret");
      options.stopDeadline = deadline;
      core::Error error = run(ioContext, options, {&backend});
      ::_exit(error ? 1 : 0);
   }

   postMetricOnceServing(socketPath);
   // A peer that has begun its request and goes quiet.
   int partial = -1;
   if (holdPartialRequest)
   {
      partial = test::connectUnixSocket(socketPath);
      test::sendAll(partial, "POST /log_metrics HTTP/1.1\r\n");
   }
   for (std::size_t i = 0; i < signals.size(); ++i)
   {
      if (i > 0)
         waitFor(
             [&] { return readText(core::FilePath(notes)).find("drain") != std::string::npos; });
      ::kill(pid, signals[i]);
   }

   StopOutcome outcome;
   outcome.status = test::waitForExit(pid);
   outcome.notes = readText(core::FilePath(notes));
   outcome.log = readText(logFile);
   outcome.socketLeft = core::FilePath(socketPath).exists();
   if (partial >= 0)
      ::close(partial);
   return outcome;
}

TEST(RunTests, AnOrdinaryStopDrainsEveryBackendBeforeItReturns)
{
   for (int signal : {SIGTERM, SIGINT})
   {
      const StopOutcome outcome =
          stopWithSignals(std::chrono::milliseconds(300), std::chrono::seconds(30), {signal});
      EXPECT_EQ(0, outcome.status) << signal;
      EXPECT_EQ("drain 1\ndrained 1\n", outcome.notes) << signal;
      EXPECT_FALSE(outcome.socketLeft) << signal;
      EXPECT_NE(std::string::npos, outcome.log.find("Stopping on signal " + std::to_string(signal)))
          << outcome.log;
      EXPECT_NE(std::string::npos, outcome.log.find("every backend drained")) << outcome.log;
   }
}

TEST(RunTests, AStopPastItsDeadlineAbandonsWhatIsStillHeld)
{
   const StopOutcome outcome =
       stopWithSignals(std::chrono::milliseconds(-1), std::chrono::milliseconds(500), {SIGTERM});
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ("drain 1\nabandoned 1\n", outcome.notes);
   EXPECT_FALSE(outcome.socketLeft);
}

TEST(RunTests, ARequestThatNeverEndsCannotTakeTheBackendsTimeAtAStop)
{
   // The quiet peer holds the service until half the deadline; the backend
   // is drained after that, not abandoned.
   const StopOutcome outcome =
       stopWithSignals(std::chrono::milliseconds(100), std::chrono::seconds(2), {SIGTERM}, true);
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ("drain 1\ndrained 1\n", outcome.notes);
   EXPECT_NE(std::string::npos, outcome.log.find("1 connections closed unanswered")) << outcome.log;
}

TEST(RunTests, ASecondSignalEndsTheProcessAtOnce)
{
   const StopOutcome outcome =
       stopWithSignals(std::chrono::milliseconds(-1), std::chrono::seconds(30), {SIGTERM, SIGTERM});
   EXPECT_EQ(128 + SIGTERM, outcome.status);
   EXPECT_EQ("drain 1\n", outcome.notes);
}

} // namespace
} // namespace monitor
} // namespace vexmoor
