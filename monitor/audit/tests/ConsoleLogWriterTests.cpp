#include <monitor/audit/ConsoleLogWriter.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>
#include <monitor/audit/AuditLogs.hpp>

#include "AuditTestSupport.hpp"
#include "EventLoopSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace audit {
namespace {

using core::FilePath;
using test::TempDir;
using test_files::exists;
using test_files::gunzip;
using test_files::readFile;

ConsoleAction action(const std::string& username, const std::string& data)
{
   ConsoleAction action;
   action.session_id = "s1";
   action.project = "p";
   action.pid = 4242;
   action.username = username;
   action.timestamp = 1700000000000;
   action.type = kConsoleActionInput;
   action.data = data;
   return action;
}

// The log as it reads once the actions with these data are in it, in order.
std::string logOf(const std::string& username, const std::vector<std::string>& data)
{
   std::string text = kConsoleCsvHeader;
   for (const std::string& one : data)
      text += consoleActionLine(action(username, one), AuditFormat::Csv);
   return text;
}

// The answers, in the order they came: the action's data and the outcome.
struct Answers
{
   ConsoleLogWriter::Answer to(const std::string& data)
   {
      return [this, data](const core::Error& error) {
         got.push_back(data + (error ? isLogBusyError(error) ? " busy" : " failed" : " ok"));
      };
   }
   std::vector<std::string> got;
};

// Compressed console logs in a temporary directory, written from the test's
// own loop; a lock file made by the test stands for another writer.
class ConsoleLogWriterTest : public ::testing::Test
{
protected:
   ConsoleLogWriterTest()
   {
      boost::filesystem::create_directories(dir.file("console"));
      options.consoleMode = "all";
      options.consoleCompress = true;
      options.consoleDir = FilePath(dir.file("console"));
      // Tried again at once, so that the tests turn the loop only briefly.
      limits.retryInterval = std::chrono::milliseconds(1);
   }

   std::string gz(const std::string& username) const
   {
      return dir.file("console/" + username + ".csv.gz");
   }
   std::string lock(const std::string& username) const
   {
      return dir.file("console/" + username + ".csv.lock");
   }

   // A lock as another writer leaves it: refreshed secondsAgo.
   void holdLock(const std::string& username, std::time_t secondsAgo = 0) const
   {
      std::ofstream(lock(username)).close();
      ASSERT_TRUE(test_files::setModificationTime(lock(username), std::time(nullptr) - secondsAgo));
   }

   TempDir dir;
   AuditOptions options;
   ConsoleLogLimits limits;
   boost::asio::io_context ioContext;
   Answers answers;
};

TEST_F(ConsoleLogWriterTest, ActionsOfALockedLogWaitInOrderWhileOthersGoOn)
{
   ConsoleLogWriter writer(ioContext, options, limits);
   holdLock("alice");
   writer.write(action("alice", "a1"), answers.to("a1"));
   writer.write(action("alice", "a2"), answers.to("a2"));
   writer.write(action("bob", "b1"), answers.to("b1"));
   test::runLoopTurns(ioContext, 4);
   EXPECT_EQ(std::vector<std::string>{"b1 ok"}, answers.got);
   EXPECT_EQ(logOf("bob", {"b1"}), gunzip(gz("bob")));
   EXPECT_FALSE(exists(gz("alice"))) << "nothing touched while the lock is another's";
   EXPECT_TRUE(exists(lock("alice")));

   // Free now, but the action that comes next still goes behind the two.
   ASSERT_TRUE(boost::filesystem::remove(lock("alice")));
   writer.write(action("alice", "a3"), answers.to("a3"));
   EXPECT_EQ(1u, answers.got.size());
   ASSERT_TRUE(test::runLoopUntil(ioContext, [this] { return answers.got.size() == 4; }));
   EXPECT_EQ((std::vector<std::string>{"b1 ok", "a1 ok", "a2 ok", "a3 ok"}), answers.got);
   EXPECT_EQ(logOf("alice", {"a1", "a2", "a3"}), gunzip(gz("alice")));
   EXPECT_FALSE(exists(lock("alice")));

   // Nothing waits any more: the next action is written at once.
   writer.write(action("alice", "a4"), answers.to("a4"));
   EXPECT_EQ("a4 ok", answers.got.back());
}

TEST_F(ConsoleLogWriterTest, AStaleLockIsTakenOver)
{
   ConsoleLogWriter writer(ioContext, options, limits);
   // Left by a writer that died: taken over at once.
   holdLock("alice", kGzLogStaleLockSeconds + 5);
   writer.write(action("alice", "a1"), answers.to("a1"));
   EXPECT_EQ(std::vector<std::string>{"a1 ok"}, answers.got);

   // Fresh when the action came, stale by a later try.
   holdLock("alice");
   writer.write(action("alice", "a2"), answers.to("a2"));
   test::runLoopTurns(ioContext, 4);
   EXPECT_EQ(1u, answers.got.size());
   holdLock("alice", kGzLogStaleLockSeconds + 5);
   ASSERT_TRUE(test::runLoopUntil(ioContext, [this] { return answers.got.size() == 2; }));
   EXPECT_EQ("a2 ok", answers.got.back());
   EXPECT_EQ(logOf("alice", {"a1", "a2"}), gunzip(gz("alice")));
   EXPECT_FALSE(exists(lock("alice")));
}

TEST_F(ConsoleLogWriterTest, WaitingIsBoundedInCountAndTime)
{
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [this](test::Failures& failures, const test::RecordingLogWriter&) {
          ConsoleLogWriter writer(ioContext, options, limits);
          holdLock("alice");
          for (std::size_t i = 0; i < ConsoleLogLimits::kMaxWaitingPerLog; ++i)
             writer.write(action("alice", "a"), answers.to("a"));
          failures.check(answers.got.empty(), "the bound's worth waits");
          writer.write(action("alice", "over1"), answers.to("over1"));
          writer.write(action("alice", "over2"), answers.to("over2"));
          writer.write(action("bob", "b1"), answers.to("b1"));
          failures.check(answers.got ==
                             std::vector<std::string>{"over1 busy", "over2 busy", "b1 ok"},
                         "beyond the bound refused at once, other logs go on");
          writer.stop();
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   // Two refusals for one cause, one entry; then the abandoned ones; then,
   // as the writer ends, the refusal held back.
   ASSERT_EQ(3u, outcome.warnings.size());
   EXPECT_NE(std::string::npos,
             outcome.warnings[0].find("Console action refused (503): too many console actions "
                                      "wait for the lock of this log (at most 64): " +
                                      gz("alice")))
       << outcome.warnings[0];
   EXPECT_NE(std::string::npos, outcome.warnings[1].find("64 console actions"))
       << outcome.warnings[1];
   EXPECT_NE(std::string::npos,
             outcome.warnings[2].find("Console action refused (503): too many console actions "
                                      "wait for the lock of this log: 1 more like it since the "
                                      "last entry, not logged"))
       << outcome.warnings[2];

   // A lock whose holder keeps it fresh is waited for only so long, however
   // far off the next try would be.
   limits.maxWait = std::chrono::milliseconds(20);
   limits.retryInterval = std::chrono::hours(1);
   ConsoleLogWriter writer(ioContext, options, limits);
   holdLock("alice");
   writer.write(action("alice", "a1"), answers.to("a1"));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [this] { return !answers.got.empty(); }));
   EXPECT_EQ(std::vector<std::string>{"a1 busy"}, answers.got);
   EXPECT_FALSE(exists(gz("alice")));
   EXPECT_TRUE(exists(lock("alice")));
}

TEST_F(ConsoleLogWriterTest, AbandonAnswersWhatWaitsAndWritesNothingOfIt)
{
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [this](test::Failures& failures, const test::RecordingLogWriter&) {
          // A retry that never comes within the test: only the cancelled
          // timers let the loop run out of work below.
          limits.retryInterval = std::chrono::hours(1);
          ConsoleLogWriter writer(ioContext, options, limits);
          holdLock("alice");
          holdLock("carol");
          writer.write(action("alice", "a1"), answers.to("a1"));
          writer.write(action("alice", "a2"), answers.to("a2"));
          writer.write(action("carol", "c1"), answers.to("c1"));
          failures.check(answers.got.empty(), "all three wait");

          writer.stop();
          failures.check(answers.got.size() == 3 && answers.got[0] == "a1 busy" &&
                             answers.got[1] == "a2 busy" && answers.got[2] == "c1 busy",
                         "answered busy at once, each in its log's order");
          ioContext.poll();
          failures.check(ioContext.stopped(), "no timer left");

          // Free again: nothing of what was refused is written later, and
          // an action that still comes is written, or refused at once.
          boost::filesystem::remove(lock("alice"));
          writer.write(action("alice", "a3"), answers.to("a3"));
          writer.write(action("carol", "c2"), answers.to("c2"));
          failures.check(answers.got.size() == 5 && answers.got[3] == "a3 ok" &&
                             answers.got[4] == "c2 busy",
                         "after the abandon");
          failures.check(gunzip(gz("alice")) == logOf("alice", {"a3"}), "alice's log");
          failures.check(!exists(gz("carol")), "carol's log");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   ASSERT_EQ(2u, outcome.warnings.size());
   EXPECT_NE(std::string::npos,
             outcome.warnings[0].find("3 console actions that waited for the lock of their "
                                      "console audit log were refused (503) and not written"))
       << outcome.warnings[0];
   EXPECT_NE(std::string::npos, outcome.warnings[1].find("the service is stopping: " + gz("carol")))
       << outcome.warnings[1];
}

// An answer is the peer's reply: one that throws is logged, and the writer
// goes on with the actions behind it, answered and written as ever.
TEST_F(ConsoleLogWriterTest, AnAnswerThatThrowsCostsNoOtherAction)
{
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [this](test::Failures& failures, const test::RecordingLogWriter&) {
          const ConsoleLogWriter::Answer throwing = [](const core::Error&) {
             throw std::runtime_error("reply failed");
          };
          ConsoleLogWriter writer(ioContext, options, limits);
          writer.write(action("bob", "b1"), throwing);
          holdLock("alice");
          writer.write(action("alice", "a1"), throwing);
          writer.write(action("alice", "a2"), answers.to("a2"));
          boost::filesystem::remove(lock("alice"));
          failures.check(test::runLoopUntil(ioContext, [this] { return !answers.got.empty(); }),
                         "a2 answered");
          failures.check(answers.got == std::vector<std::string>{"a2 ok"}, "a2 written");
          failures.check(gunzip(gz("alice")) == logOf("alice", {"a1", "a2"}), "alice's log");
          failures.check(gunzip(gz("bob")) == logOf("bob", {"b1"}), "bob's log");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   ASSERT_EQ(2u, outcome.errors.size());
   for (const std::string& error : outcome.errors)
      EXPECT_NE(std::string::npos, error.find("Unexpected exception: reply failed")) << error;
}

// The server's side of MayWait: the logs asked about in order, what gives
// each waiting action up, and whether the next may wait.
struct WaitingPlaces
{
   ConsoleLogWriter::MayWait mayWait()
   {
      return [this](const std::string& logPath, std::function<void(bool)> giveUp) {
         asked.push_back(logPath);
         if (beforeAnswer)
            beforeAnswer();
         if (!allow)
            return false;
         giveUps.push_back(std::move(giveUp));
         return true;
      };
   }
   bool allow = true;
   // Runs inside the ask, as the server gives another's place to this one.
   std::function<void()> beforeAnswer;
   std::vector<std::string> asked;
   std::vector<std::function<void(bool requesterLeft)>> giveUps;
};

TEST_F(ConsoleLogWriterTest, OnlyActionsThatWaitAskForAPlaceAndOneGivenUpIsNeverWritten)
{
   ConsoleLogWriter writer(ioContext, options, limits);
   WaitingPlaces places;
   const std::string alicePath = dir.file("console/alice.csv");
   holdLock("alice");
   holdLock("carol");

   // A free log is written at once, whatever waits for the others.
   writer.write(action("alice", "a1"), answers.to("a1"), places.mayWait());
   writer.write(action("alice", "a2"), answers.to("a2"), places.mayWait());
   writer.write(action("bob", "b1"), answers.to("b1"), places.mayWait());
   EXPECT_EQ(std::vector<std::string>{"b1 ok"}, answers.got);
   EXPECT_EQ((std::vector<std::string>{alicePath, alicePath}), places.asked);

   // Refused a place: answered at once, for the first action of a log too,
   // which leaves nothing waiting for that log.
   places.allow = false;
   writer.write(action("alice", "a3"), answers.to("a3"), places.mayWait());
   writer.write(action("carol", "c1"), answers.to("c1"), places.mayWait());
   places.allow = true;
   EXPECT_EQ((std::vector<std::string>{"b1 ok", "a3 busy", "c1 busy"}), answers.got);

   // Given up while it waits, as its requester left: answered at once (to
   // nobody), and once only.
   places.giveUps[1](true);
   places.giveUps[1](false);
   EXPECT_EQ("a2 busy", answers.got.back());
   EXPECT_EQ(4u, answers.got.size());

   // A newcomer may take the turn of another action of its own log, even
   // of its only one, while it is asked: it still waits.
   writer.write(action("carol", "c2"), answers.to("c2"), places.mayWait());
   const std::size_t carolsFirst = places.giveUps.size() - 1;
   places.beforeAnswer = [&] {
      places.giveUps[carolsFirst](false);
   };
   writer.write(action("carol", "c3"), answers.to("c3"), places.mayWait());
   places.beforeAnswer = nullptr;
   EXPECT_EQ("c2 busy", answers.got.back());

   boost::filesystem::remove(lock("alice"));
   boost::filesystem::remove(lock("carol"));
   ASSERT_TRUE(test::runLoopUntil(ioContext, [this] { return answers.got.size() == 7; }));
   // The last two in the order of their logs' timers.
   std::sort(answers.got.begin() + 5, answers.got.end());
   EXPECT_EQ((std::vector<std::string>{"b1 ok", "a3 busy", "c1 busy", "a2 busy", "c2 busy", "a1 ok",
                                       "c3 ok"}),
             answers.got);
   EXPECT_EQ(logOf("alice", {"a1"}), gunzip(gz("alice")));
   EXPECT_EQ(logOf("carol", {"c3"}), gunzip(gz("carol")));
   // Written already: giving it up does nothing.
   places.giveUps[0](true);
   EXPECT_EQ(7u, answers.got.size());
   ioContext.poll();
   EXPECT_TRUE(ioContext.stopped()) << "no wait is left";
}

TEST_F(ConsoleLogWriterTest, WhatNeedsNoLockIsAnsweredAtOnce)
{
   const struct
   {
      const char* mode;
      bool compress;
      const char* username;
      const char* answer;
      const char* file;
   } cases[] = {
       {"all", false, "alice", "x ok", "alice.csv"},
       {"all", true, "alice", "x ok", "alice.csv.gz"},
       {"none", true, "alice", "x ok", nullptr},
       {"all", true, "../alice", "x failed", nullptr},
   };
   for (const auto& c : cases)
   {
      TempDir caseDir;
      boost::filesystem::create_directories(caseDir.file("console"));
      options.consoleMode = c.mode;
      options.consoleCompress = c.compress;
      options.consoleDir = FilePath(caseDir.file("console"));
      ConsoleLogWriter writer(ioContext, options, limits);
      answers.got.clear();
      writer.write(action(c.username, "x"), answers.to("x"));
      EXPECT_EQ(std::vector<std::string>{c.answer}, answers.got) << c.username;
      if (c.file)
         EXPECT_TRUE(exists(caseDir.file("console/") + c.file)) << c.file;
      else
         EXPECT_TRUE(boost::filesystem::is_empty(caseDir.file("console"))) << c.mode;
   }
}

} // namespace
} // namespace audit
} // namespace monitor
} // namespace vexmoor
