// The stop of the rrdtool session and of the RRD backend, and their restarts
// of rrdtool: what was queued is written and answered before rrdtool ends
// with its input, a child that dies meanwhile is replaced, and what the
// stop's deadline leaves is counted.
#include <monitor/rrd/RRDTool.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::FilePath;
using metrics::Metric;
using test::at;
using test::averages;
using test::Failures;
using test::idle;
using test::ignoreResponses;
using test::IsolatedOutcome;
using test::killChildren;
using test::kRecorded;
using test::kRRDTool;
using test::kUnrecorded;
using test::nextMinute;
using test::quickSettings;
using test::RecordingLogWriter;
using test::Responses;
using test::runBackend;
using test::runLoopUntil;
using test::runUntilIdle;
using test::smallCreate;
using test::TempDir;
using test::text;
using test::update;

// The stop drops what cannot be written as before, counted in values, and
// ends at once once nothing is held.
TEST(RRDToolSessionTests, DrainOfADirectoryThatCannotBeEnteredDropsAndEnds)
{
   TempDir dir;
   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          boost::asio::io_context ioContext;
          Responses responses;
          RRDToolSession session(ioContext, kRRDTool, FilePath(dir.file("missing")),
                                 responses.handler(), quickSettings());
          failures.check(!session.start(), "start");
          session.submitUpdate(update("a.rrd", 600, 1), kRecorded);
          session.submitUpdate(update("a.rrd", 660, 2), kRecorded);
          session.submitUpdate(update("b.rrd", 600, 3), kRecorded);
          bool done = false;
          session.drain([&] { done = true; });
          failures.check(runLoopUntil(ioContext, [&] { return done; }), "drained");
          failures.check(session.directoryFailed() && !session.childRunning(), "rrdtool ended");
          failures.check(responses.received.size() == 2 && !responses.received[0].answered,
                         "dropped unanswered");
          failures.check(session.givenUpValues() == 3, "counted");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "RRD files are not written until it can, "
                                                       "3 values (2 commands) queued dropped"))
       << outcome.errors[0];
   EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
}

// rrdtool is down when the stop begins, and its next start an hour away:
// the drain starts it at once and hands it what waits.
TEST(RRDToolSessionTests, DrainStartsRRDToolAtOnceWhenItIsDown)
{
   TempDir dir;
   const long base = test::nextMinute();
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      RRDToolSession::Settings settings = quickSettings();
      settings.firstRestartDelay = std::chrono::hours(1);
      settings.maxRestartDelay = settings.firstRestartDelay;
      Responses responses;
      RRDToolSession session(ioContext, kRRDTool, FilePath(dir.path()), responses.handler(),
                             settings);
      failures.check(!session.start(), "start");
      session.submitCommand(smallCreate("j.rrd"), kUnrecorded);
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "created");
      killChildren(ioContext, session);

      session.submitUpdate(update("j.rrd", base, 7), kRecorded);
      bool done = false;
      session.drain([&] { done = true; });
      failures.check(runLoopUntil(ioContext, [&] { return done; }), "drained");
      failures.check(responses.received.size() == 1 && responses.received[0].answered &&
                         responses.received[0].error.empty(),
                     "written by the new rrdtool");
      failures.check(!session.childRunning() && test::rrdtoolProcesses().empty(), "rrdtool ended");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "Restarting rrdtool"));
   EXPECT_NE(
       std::string::npos,
       test::rrdtoolOutput({"lastupdate", dir.file("j.rrd")}).find(std::to_string(base) + ": 7"));
}

// The stop's deadline comes when waits have ended whose completions the loop
// has queued already: rrdtool's restart, the next try of an update refused
// for a lock, the look at the directory. None of them may start rrdtool,
// write, or wait again: the loop runs out of work. The lock's next try comes
// lockPause after the refusal, which must be after the kill has been noticed:
// were it to come first, it would hand the update to the dying rrdtool, and
// the update would be lost with it before the deadline.
const char* const kKillNoticedLate = "the kill was noticed after the lock's next try";

IsolatedOutcome abandonWithEndedWaits(std::chrono::milliseconds lockPause)
{
   TempDir dir;
   const long base = test::nextMinute();
   return test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter& log) {
      auto restarts = [&] {
         return test::countContaining(log.messages(core::system::LogLevelWarning),
                                      "Restarting rrdtool");
      };
      boost::asio::io_context ioContext;
      const std::chrono::milliseconds pause(100);
      RRDToolSession::Settings settings = quickSettings();
      settings.firstRestartDelay = pause;
      settings.maxRestartDelay = pause;
      settings.firstLockRetryDelay = lockPause;
      settings.maxLockRetryDelay = lockPause;
      settings.directoryCheckInterval = pause;
      RRDToolSession session(ioContext, kRRDTool, FilePath(dir.path()), ignoreResponses, settings);
      failures.check(!session.start(), "start");
      session.submitCommand(smallCreate("j.rrd"), kUnrecorded);
      failures.check(runLoopUntil(ioContext, [&] { return idle(session); }), "created");

      test::FileLock lock(dir.file("j.rrd"), test::FileLock::Shared);
      failures.check(lock.held(), "locked");
      session.submitUpdate(update("j.rrd", base, 1), kUnrecorded);
      failures.check(runLoopUntil(ioContext, [&] { return session.lockedCommandCount() == 1; }),
                     "waits out the lock");
      killChildren(ioContext, session);
      // Still waiting out the lock, or handed to the rrdtool that died.
      if (session.lockedCommandCount() != 1)
      {
         failures.check(false, kKillNoticedLate);
         return;
      }

      // Every wait ends while the loop stands still; the one that abandons
      // ended first, so its completion runs first, and the others' are
      // queued by then.
      std::this_thread::sleep_for(lockPause + 3 * pause);
      boost::asio::steady_timer deadline(ioContext);
      deadline.expires_at(boost::asio::steady_timer::time_point());
      const std::size_t restartsBefore = restarts();
      deadline.async_wait([&](const boost::system::error_code&) { session.stop(); });
      ioContext.restart();
      ioContext.run_for(std::chrono::seconds(10));
      failures.check(ioContext.stopped(), "nothing left to run");
      failures.check(restarts() == restartsBefore, "rrdtool not started again");
      failures.check(test::rrdtoolProcesses().empty(), "no rrdtool");
   });
}

TEST(RRDToolSessionTests, NothingRunsAfterAbandonFromWaitsThatHadEnded)
{
   // A machine too busy to notice the kill within the lock's pause is given
   // a longer pause.
   IsolatedOutcome outcome;
   for (std::chrono::milliseconds lockPause(3000); lockPause <= std::chrono::seconds(48);
        lockPause *= 2)
   {
      outcome = abandonWithEndedWaits(lockPause);
      if (outcome.failures != std::vector<std::string>{kKillNoticedLate})
         break;
   }
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "The stop's deadline came before rrdtool "
                                                       "had answered 1 value (1 command)"))
       << ::testing::PrintToString(outcome.errors) << ::testing::PrintToString(outcome.warnings);
}

TEST(RRDToolTests, RestartsAKilledRRDToolAndGoesOn)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      auto restarts = [&] {
         return test::countContaining(log.messages(core::system::LogLevelWarning),
                                      "Restarting rrdtool");
      };
      auto killRRDTool = [&] {
         failures.check(test::signalRRDTool(SIGKILL), "rrdtool found and killed");
         failures.check(runLoopUntil(ioContext, [&] { return !rrdTool.session().childRunning(); }),
                        "exit noticed");
      };

      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runUntilIdle(ioContext, rrdTool), "idle");

      // Metrics that come while no child runs wait for the next one, which
      // is sent into the directory before them.
      for (int round = 1; round <= 2; ++round)
      {
         killRRDTool();
         rrdTool.submit(Metric("app", "hits", round + 1, "gauge", "", at(t + 60 * round)));
         failures.check(!rrdTool.session().childRunning(), "not restarted at once");
         failures.check(runUntilIdle(ioContext, rrdTool), "idle after the restart");
         failures.check(restarts() == static_cast<std::size_t>(round), "restarted");
      }
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // rrdtool itself, with no shell between to turn the signal into 137.
   EXPECT_EQ(2u, test::countContaining(outcome.warnings, "rrdtool exited with status: 9"));
   // Each new child was sent into the directory before its updates.
   EXPECT_EQ(text(t + 120), test::rrdInfo(dir.file("app.hits.rrd"), "last_update"));
   std::map<std::string, std::string> rows = averages(dir.file("app.hits.rrd"), t - 60, t + 120);
   EXPECT_EQ("2.0000000000e+00", rows[text(t + 60)]);
}

// Metrics of many files posted in rounds, some written, some in flight and
// some still queued when the stop comes.
void submitRounds(boost::asio::io_context& ioContext, RRDTool& rrdTool, std::time_t t, int files,
                  int firstRound, int lastRound)
{
   for (int round = firstRound; round <= lastRound; ++round)
   {
      for (int i = 0; i < files; ++i)
      {
         rrdTool.submit(Metric("d", "n" + std::to_string(i), 1000 * round + i, "gauge", "",
                               at(t + 60 * round)));
      }
      ioContext.poll();
   }
}

// Every round of every file is in its file: the last one by its last
// update, the others by their minutes. All read through one rrdtool.
void expectEveryRound(const TempDir& dir, std::time_t t, int files, int firstRound, int lastRound)
{
   std::vector<std::string> reads;
   for (int i = 0; i < files; ++i)
   {
      const std::string file = dir.file("d.n" + std::to_string(i) + ".rrd");
      reads.push_back("lastupdate " + file);
      reads.push_back("fetch " + file + " AVERAGE -r 60 -s " + text(t + 60 * (firstRound - 1)) +
                      " -e " + text(t + 60 * (lastRound - 1)));
   }
   const std::vector<std::vector<std::string>> replies = test::rrdtoolReplies(reads);
   ASSERT_EQ(reads.size(), replies.size());
   for (int i = 0; i < files; ++i)
   {
      const std::vector<std::string>& last = replies[2 * i];
      const std::string lastRow =
          text(t + 60 * lastRound) + ": " + std::to_string(1000 * lastRound + i) + ".000000";
      EXPECT_NE(last.end(), std::find(last.begin(), last.end(), lastRow)) << reads[2 * i];
      std::map<std::string, std::string> rows;
      for (const std::string& line : replies[2 * i + 1])
      {
         const std::size_t colon = line.find(": ");
         if (colon != std::string::npos)
            rows[line.substr(0, colon)] = line.substr(colon + 2);
      }
      for (int round = firstRound; round < lastRound; ++round)
      {
         auto row = rows.find(text(t + 60 * round));
         ASSERT_NE(rows.end(), row) << reads[2 * i + 1] << " round " << round;
         EXPECT_EQ(1000 * round + i, std::stod(row->second)) << reads[2 * i + 1];
      }
   }
}

// A reader holds one file's lock meanwhile: its update waits out the lock,
// and the stop waits for it.
TEST(RRDToolTests, DrainWritesEverythingQueuedThenEndsRRDTool)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 100;
   const int rounds = 4;
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          submitRounds(ioContext, rrdTool, t, files, 0, 0);
          failures.check(runUntilIdle(ioContext, rrdTool), "created");
          test::FileLock lock(dir.file("d.n7.rrd"), test::FileLock::Shared);
          failures.check(lock.held(), "locked");

          submitRounds(ioContext, rrdTool, t, files, 1, rounds - 1);
          int done = 0;
          rrdTool.drain([&] { ++done; });
          failures.check(
              runLoopUntil(ioContext, [&] { return rrdTool.session().lockedCommandCount() == 1; }),
              "an update waits out the lock");
          test::runLoopTurns(ioContext, 10);
          failures.check(done == 0 && rrdTool.session().childRunning(), "the stop waits for it");
          lock.release();

          failures.check(runLoopUntil(ioContext, [&] { return done > 0; }), "drained");
          failures.check(done == 1 && idle(rrdTool), "done once, nothing left");
          failures.check(!rrdTool.session().childRunning() && test::rrdtoolProcesses().empty(),
                         "rrdtool ended");
          // Nothing starts it again.
          test::runLoopTurns(ioContext, 20);
          failures.check(test::rrdtoolProcesses().empty() && done == 1, "still ended");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
   EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
   expectEveryRound(dir, t, files, 0, rounds - 1);
}

// The stop begins while rrdtool is stopped: round 0 of each file is in its
// file, round 1 is written and unanswered, rounds 2 and 3 wait, joined.
// Then body, with the loop and whether drain is done.
IsolatedOutcome runDrainOfAStoppedRRDTool(
    const TempDir& dir, std::time_t t, int files,
    const std::function<void(Failures&, boost::asio::io_context&, RRDTool&, const bool&)>& body)
{
   return test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(dir.path()), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      submitRounds(ioContext, rrdTool, t, files, 0, 0);
      failures.check(runUntilIdle(ioContext, rrdTool), "created");

      failures.check(test::signalRRDTool(SIGSTOP), "rrdtool stopped");
      submitRounds(ioContext, rrdTool, t, files, 1, 3);
      failures.check(rrdTool.session().awaitingCommandCount() == static_cast<std::size_t>(files) &&
                         rrdTool.session().pendingCommandCount() == static_cast<std::size_t>(files),
                     "round 1 in flight");
      bool done = false;
      rrdTool.drain([&] { done = true; });
      body(failures, ioContext, rrdTool, done);
   });
}

// rrdtool dies during the stop with updates unanswered: they are lost and
// counted in values; a new rrdtool takes the rest, then the stop completes.
TEST(RRDToolTests, DrainGoesOnWithANewRRDToolWhenOneDies)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 50;
   IsolatedOutcome outcome = runDrainOfAStoppedRRDTool(
       dir, t, files,
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool,
           const bool& done) {
          failures.check(test::signalRRDTool(SIGKILL), "rrdtool killed");
          failures.check(runLoopUntil(ioContext, [&] { return done; }), "drained");
          failures.check(test::rrdtoolProcesses().empty(), "rrdtool ended");
          failures.check(rrdTool.givenUp().count == 50, "what was lost given up");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   // Beside the loss, only the shell's word on its killed child.
   EXPECT_EQ(outcome.errors.size(), 1 + test::countContaining(outcome.errors, "Killed"));
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "rrdtool exited before answering 50 values (50 commands), "
                                       "which are lost; the first: [update d.n0.rrd " +
                                           text(t + 60) + ":1000.000000]"))
       << outcome.errors[0];
   EXPECT_EQ(1u, test::countContaining(outcome.warnings, "Restarting rrdtool"));
   expectEveryRound(dir, t, files, 2, 3);
}

TEST(RRDToolTests, AbandonLogsWhatIsStillHeldInValuesAndLetsRRDToolGo)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const int files = 30;
   IsolatedOutcome outcome = runDrainOfAStoppedRRDTool(
       dir, t, files,
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool,
           const bool& done) {
          test::runLoopTurns(ioContext, 10);
          failures.check(!done, "rrdtool cannot take anything");
          rrdTool.stop();
          failures.check(rrdTool.givenUp().count == 90, "what was held given up");
          failures.check(test::signalRRDTool(SIGCONT), "rrdtool continued");
          failures.check(runLoopUntil(ioContext, [] { return test::rrdtoolProcesses().empty(); }),
                         "rrdtool ended with its input");
          test::runLoopTurns(ioContext, 10);
          failures.check(!done, "never done");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "The stop's deadline came before rrdtool had answered 90 "
                                       "values (60 commands), which may be lost"))
       << outcome.errors[0];
   EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
