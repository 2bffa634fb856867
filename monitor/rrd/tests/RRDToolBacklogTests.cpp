#include <monitor/rrd/RRDToolBacklog.hpp>

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using Clock = RRDToolBacklog::Clock;

const char* const kOk = "OK u:0.00 s:0.00 r:0.00";

QueuedCommand line(const std::string& file, const std::string& value)
{
   return QueuedCommand{Command{"update", {file, value}}, Reaction::Update};
}

QueuedCommand update(const std::string& file, std::int64_t time)
{
   return QueuedCommand{Update{file, false, false, {{time, {1}}}}, Reaction::Update};
}

// A backlog whose responses are kept as "<line> -> <error>", "lost" for an
// unanswered one.
// A given-up one as "given up: <error>". The files are in directory.
struct Recorded
{
   explicit Recorded(const std::string& directory = ".")
       : backlog(
             [this](Reaction, const CommandResponse& response) {
                answers.push_back(commandText(response.command) + " -> " +
                                  (!response.answered ? "lost"
                                   : response.givenUp ? "given up: " + response.error
                                                      : response.error));
             },
             std::chrono::milliseconds(10), std::chrono::seconds(1),
             RRDToolBacklog::kLockReportAfter, directory)
   {}

   std::string take()
   {
      std::string lines;
      backlog.takeLines(RRDToolSession::kMaxAwaitingCommands, &lines);
      return lines;
   }
   bool reply(const std::string& text)
   {
      CommandResponse response;
      readReplyLine(text, &response);
      return backlog.settle(response, now).has_value();
   }

   std::vector<std::string> answers;
   RRDToolBacklog backlog;
   const Clock::time_point now = Clock::now();
};

// Commands not written (one waiting out a lock, then due) sit beside the
// written ones: every reply still answers the oldest line written, and a
// file's later command waits for the one tried again.
TEST(RRDToolBacklogTests, RepliesAnswerTheLinesInTheOrderWrittenWhateverWaits)
{
   Recorded recorded;
   RRDToolBacklog& backlog = recorded.backlog;
   for (const QueuedCommand& queued :
        {line("a", "600:1"), line("b", "600:1"), line("c", "600:1"), line("a", "660:1")})
      backlog.push(queued);
   EXPECT_EQ("update a 600:1\nupdate b 600:1\nupdate c 600:1\n", recorded.take());

   EXPECT_TRUE(recorded.reply(std::string("ERROR: ") + kLockRefusal)) << "the one wait";
   EXPECT_EQ(1u, backlog.lockedCount());
   EXPECT_EQ(2u, backlog.awaitingCount());
   EXPECT_EQ(2u, backlog.unwrittenCount()) << "the wait, and a's next";
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ("", recorded.take()) << "nothing due yet";

   EXPECT_FALSE(backlog.endLockWaits(recorded.now + std::chrono::seconds(1)).has_value());
   EXPECT_EQ("update a 600:1\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ("update a 660:1\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));

   EXPECT_EQ((std::vector<std::string>{"update b 600:1 -> ", "update c 600:1 -> ",
                                       "update a 600:1 -> ", "update a 660:1 -> "}),
             recorded.answers);
   EXPECT_TRUE(backlog.idle());
}

// A joined update that rrdtool refuses goes again value by value, each
// answered alone; one lost with its child costs only itself, and the file's
// next command waits for the last value.
TEST(RRDToolBacklogTests, ARefusedJoinedUpdateGoesAgainValueByValue)
{
   Recorded recorded;
   RRDToolBacklog& backlog = recorded.backlog;
   for (int time : {600, 660, 720})
      backlog.push(update("a", time));
   backlog.push(line("a", "900:1"));
   EXPECT_EQ("update a --skip-past-updates 600:1.000000 660:1.000000 720:1.000000\n",
             recorded.take());
   EXPECT_FALSE(recorded.reply("ERROR: invalid option"));
   EXPECT_TRUE(recorded.answers.empty()) << "not answered for the joined line";
   EXPECT_EQ(2u, backlog.unwrittenCount()) << "the first value due, the next command held";

   EXPECT_EQ("update a 600:1.000000\n", recorded.take());
   EXPECT_FALSE(recorded.reply("ERROR: minimum one second step"));
   EXPECT_EQ("update a 660:1.000000\n", recorded.take());
   std::string first;
   const RRDToolBacklog::Loss lost = backlog.loseWritten(&first);
   EXPECT_EQ("1 value (1 command)", lost.text());
   EXPECT_EQ("update a 660:1.000000", first);
   EXPECT_EQ("1 value (2 commands)", backlog.held().text()) << "the last value, and a's next";
   EXPECT_EQ("update a 720:1.000000\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ("update a 900:1\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));

   EXPECT_EQ((std::vector<std::string>{"update a 600:1.000000 -> minimum one second step",
                                       "update a 660:1.000000 -> lost", "update a 720:1.000000 -> ",
                                       "update a 900:1 -> "}),
             recorded.answers);
   EXPECT_TRUE(backlog.idle());
}

// A file whose lock is held for long: its command is tried again after each
// pause, however many times it is refused, and lands once the lock is gone.
TEST(RRDToolBacklogTests, AFileLockedIsTriedAgainForAsLongAsTheLockLasts)
{
   Recorded recorded;
   RRDToolBacklog& backlog = recorded.backlog;
   backlog.push(update("a", 600));
   Clock::time_point now = recorded.now;
   for (int refusal = 1; refusal <= 25; ++refusal)
   {
      ASSERT_EQ("update a 600:1.000000\n", recorded.take()) << refusal;
      CommandResponse response;
      readReplyLine(std::string("ERROR: ") + kLockRefusal, &response);
      const std::optional<Clock::time_point> until = backlog.settle(response, now);
      ASSERT_TRUE(until.has_value()) << refusal;
      EXPECT_EQ(1u, backlog.lockedCount());
      EXPECT_EQ("", recorded.take()) << "not before its pause is over";
      now = *until;
      backlog.endLockWaits(now);
   }
   EXPECT_EQ("update a 600:1.000000\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ((std::vector<std::string>{"update a 600:1.000000 -> "}), recorded.answers);
   EXPECT_EQ(0u, backlog.givenUpValues());
   EXPECT_TRUE(backlog.idle());
}

QueuedCommand create(const std::string& file, std::int64_t askedAt)
{
   return QueuedCommand{std::make_shared<Create>(
                            Create{file, {dsArg("x", "gauge", 300)}, FileLayout(), askedAt, {}}),
                        Reaction::Create};
}

std::string createLine(const std::string& file, std::int64_t start)
{
   return commandText(createCommand(std::string(kNewFileDirectory) + "/" + file,
                                    {dsArg("x", "gauge", 300)}, FileLayout(), start));
}

// What rrdtool would make of the file in the directory: a file of its own
// mode, where the backend makes new files.
void makeApart(const test::TempDir& dir, const std::string& file, const std::string& text)
{
   test::writeFile(dir.file(std::string(kNewFileDirectory) + "/" + file), text);
}

// rrdtool answers OK to a "create" without making its file when the file
// system is full: what waits for the file is given up at once, counted and
// logged with the file and the room left, and the file may be asked for
// again. A file made, even late, lets its updates go.
TEST(RRDToolBacklogTests, ACreateAnsweredOkIsLookedForAndWhatWaitsForANoFileIsGivenUp)
{
   test::TempDir dir;
   const std::int64_t t = 1800000000;
   test::IsolatedOutcome outcome = test::runIsolated(dir, [&](test::Failures& failures,
                                                              const test::RecordingLogWriter&) {
      Recorded recorded(dir.path());
      RRDToolBacklog& backlog = recorded.backlog;
      backlog.prepareNewFiles();
      backlog.push(create("a.rrd", t));
      backlog.push(update("a.rrd", t));
      backlog.push(update("a.rrd", t + 60));
      backlog.push(create("b.rrd", t));
      backlog.push(update("b.rrd", t));
      makeApart(dir, "b.rrd", "made");
      failures.check(recorded.take() ==
                         createLine("a.rrd", t - 10) + "\n" + createLine("b.rrd", t - 10) + "\n",
                     "both created");
      failures.check(!recorded.reply(kOk) && !recorded.reply(kOk), "no lock");
      failures.check(recorded.take() == "update b.rrd " + std::to_string(t) + ":1.000000\n",
                     "b's update goes");
      failures.check(test::readFile(dir.file("b.rrd")) == "made" &&
                         test::modeOf(dir.file("b.rrd")) == 0640,
                     "b in place, for the daemon's group alone");
      failures.check(backlog.givenUpValues() == 2 && backlog.unwrittenCount() == 0,
                     "a's values given up");

      // Asked for again: made this time.
      backlog.push(create("a.rrd", t + 120));
      backlog.push(update("a.rrd", t + 120));
      failures.check(recorded.take() == createLine("a.rrd", t + 110) + "\n", "a created again");
      makeApart(dir, "a.rrd", "made");
      failures.check(!recorded.reply(kOk) && !recorded.reply(kOk), "answered");
      failures.check(recorded.take() == "update a.rrd " + std::to_string(t + 120) + ":1.000000\n",
                     "a's update goes");
      failures.check(backlog.givenUpValues() == 2, "nothing more given up");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "rrdtool answered OK to [" + createLine("a.rrd", t - 10) +
                                           "] but made no RRD file a.rrd (No such file or "
                                           "directory; its file system has "))
       << outcome.errors[0];
   EXPECT_EQ(1u, test::countContaining(outcome.errors, "inodes free); 2 values queued for it "
                                                       "given up"));
}

// In an RRD directory that others may write without the sticky bit,
// another user may swap what the directory of new files holds: a file that
// rrdtool answered OK for and that is not the daemon's own is never moved
// into place, and what waits for it is given up, named in the log.
TEST(RRDToolBacklogTests, AFileMadeApartThatIsNotTheDaemonsIsNeverMovedIntoPlace)
{
   test::TempDir dir;
   const std::int64_t t = 1800000000;
   test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&](test::Failures& failures, const test::RecordingLogWriter&) {
          Recorded recorded(dir.path());
          RRDToolBacklog& backlog = recorded.backlog;
          failures.check(backlog.prepareNewFiles().empty(), "prepared");
          backlog.push(create("a.rrd", t));
          backlog.push(update("a.rrd", t));
          recorded.take();
          makeApart(dir, "a.rrd", "his");
          failures.check(::chown(dir.file(std::string(kNewFileDirectory) + "/a.rrd").c_str(),
                                 test::kUnprivilegedUid, test::kUnprivilegedGid) == 0,
                         "made another user's");
          failures.check(!recorded.reply(kOk), "no lock");
          failures.check(recorded.take().empty() && backlog.givenUpValues() == 1, "given up");
          failures.check(::access(dir.file("a.rrd").c_str(), F_OK) != 0, "not in place");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "but made no RRD file a.rrd (it belongs to user nobody "
                                       "(uid 65534); its file system has "))
       << outcome.errors[0];
}

// Values older than the start a new file was given come for it after its
// line was written: it is made again, before them, and only then answered.
TEST(RRDToolBacklogTests, AFileIsMadeAgainToBeginBeforeValuesThatCameAfterItsCreate)
{
   test::TempDir dir;
   const std::int64_t t = 1800000000;
   Recorded recorded(dir.path());
   RRDToolBacklog& backlog = recorded.backlog;
   backlog.prepareNewFiles();
   backlog.push(create("a.rrd", t));
   backlog.push(update("a.rrd", t));
   EXPECT_EQ(createLine("a.rrd", t - 10) + "\n", recorded.take());
   makeApart(dir, "a.rrd", "made");
   backlog.push(update("a.rrd", t - 100));
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_TRUE(recorded.answers.empty());
   EXPECT_EQ(createLine("a.rrd", t - 101) + "\n", recorded.take());
   // Made again, over the first.
   makeApart(dir, "a.rrd", "made again");
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ("made again", test::readFile(dir.file("a.rrd")));
   EXPECT_EQ(0640, test::modeOf(dir.file("a.rrd")));
   EXPECT_EQ("update a.rrd " + std::to_string(t) + ":1.000000\n", recorded.take());
   EXPECT_FALSE(recorded.reply(kOk));
   EXPECT_EQ("update a.rrd " + std::to_string(t - 100) + ":1.000000\n", recorded.take());
   EXPECT_FALSE(recorded.reply("ERROR: minimum one second step"));
   EXPECT_EQ((std::vector<std::string>{createLine("a.rrd", t - 101) + " -> ",
                                       "update a.rrd " + std::to_string(t) + ":1.000000 -> ",
                                       "update a.rrd " + std::to_string(t - 100) +
                                           ":1.000000 -> minimum one second step"}),
             recorded.answers);
   EXPECT_EQ(0u, backlog.givenUpValues());
   EXPECT_TRUE(backlog.idle());
}

// rrdtool did what it was asked, in an OK of a form not understood: each
// is logged with its command (the first at once, the rest within the
// interval, here at the stop), and nothing is given up or sent again; a new
// file made so is moved into place.
TEST(RRDToolBacklogTests, AnOkOfAnUnexpectedFormIsLoggedWithItsCommandAndLosesNothing)
{
   test::TempDir dir;
   const std::int64_t t = 1800000000;
   const std::string odd = "OK u:1.5 s:0.02";
   test::IsolatedOutcome outcome = test::runIsolated(dir, [&](test::Failures& failures,
                                                              const test::RecordingLogWriter&) {
      Recorded recorded(dir.path());
      RRDToolBacklog& backlog = recorded.backlog;
      backlog.prepareNewFiles();
      backlog.push(create("a.rrd", t));
      backlog.push(update("a.rrd", t));
      backlog.push(update("a.rrd", t + 60));
      backlog.push(update("b.rrd", t));
      recorded.take();
      makeApart(dir, "a.rrd", "made");
      recorded.reply(odd);
      recorded.reply(odd);
      failures.check(recorded.take() == "update a.rrd --skip-past-updates " + std::to_string(t) +
                                            ":1.000000 " + std::to_string(t + 60) + ":1.000000\n",
                     "a's joined update goes once a is made");
      recorded.reply(odd);
      failures.check(recorded.take().empty() && backlog.idle(), "nothing sent again");
      failures.check(backlog.givenUpValues() == 0, "nothing given up");
      failures.check(test::readFile(dir.file("a.rrd")) == "made", "a in place");
      failures.check(recorded.answers.at(1) == "update b.rrd " + std::to_string(t) +
                                                   ":1.000000 -> Unexpected error for OK "
                                                   "message: OK u:1.5 s:0.02",
                     recorded.answers.at(1));
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(2u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   for (const std::string& entry :
        {"Error executing RRD command: [" + createLine("a.rrd", t - 10) +
             "] (Unexpected error for OK message: OK u:1.5 s:0.02)",
         std::string("RRD commands that rrdtool answered OK in an unexpected form since the last "
                     "entry: 2, with 3 values applied")})
      EXPECT_EQ(1u, test::countContaining(outcome.errors, entry)) << entry;
}

// An update that fails for the system is given up whole, not sent again
// value by value, and counted; the first of each kind is logged at once,
// the rest with their count within the interval (here as the backlog ends). A
// refusal of what the peer sent is not given up.
TEST(RRDToolBacklogTests, AnUpdateThatFailsForTheSystemIsGivenUpAndCounted)
{
   test::TempDir dir;
   test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&](test::Failures& failures, const test::RecordingLogWriter&) {
          Recorded recorded;
          RRDToolBacklog& backlog = recorded.backlog;
          for (int time : {600, 660, 720})
             backlog.push(update("a", time));
          backlog.push(update("b", 600));
          backlog.push(update("c", 600));
          backlog.push(update("d", 600));
          recorded.take();
          recorded.reply("ERROR: opening 'a': No space left on device");
          recorded.reply("ERROR: b: No space left on device");
          recorded.reply("ERROR: c: not a simple unsigned integer: '-5'");
          recorded.reply("ERROR: opening 'd': Input/output error");
          failures.check(recorded.take().empty() && backlog.idle(), "nothing sent again");
          failures.check(backlog.givenUpValues() == 5, "a's three values, b's and d's");
          failures.check(recorded.answers[0] ==
                             "update a --skip-past-updates 600:1.000000 660:1.000000 "
                             "720:1.000000 -> given up: opening 'a': No space left on device",
                         recorded.answers[0]);
          failures.check(recorded.answers[2] ==
                             "update c 600:1.000000 -> c: not a simple unsigned integer: '-5'",
                         recorded.answers[2]);
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(3u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   for (const char* entry :
        {"Error executing RRD command: [update a --skip-past-updates 600:1.000000 660:1.000000 "
         "720:1.000000] (opening 'a': No space left on device): RRD file a not written (the file "
         "system is full), 3 values given up",
         "Error executing RRD command: [update d 600:1.000000] (opening 'd': Input/output error): "
         "RRD file d not written (an I/O error), 1 value given up",
         "RRD commands that failed (the file system is full) since the last entry: 1, with 1 "
         "value given up"})
      EXPECT_EQ(1u, test::countContaining(outcome.errors, entry)) << entry;
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
