#include <monitor/rrd/RRDToolBacklog.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

QueuedCommand update(const std::string& file, int time)
{
   return QueuedCommand{Update{file, false, false, {{time, {1}}}}, Reaction::Update};
}

// A backlog whose responses are kept as "<line> -> <error>", "lost" for an
// unanswered one.
struct Recorded
{
   Recorded()
       : backlog(
             [this](Reaction, const CommandResponse& response) {
                answers.push_back(commandText(response.command) + " -> " +
                                  (response.answered ? response.error : "lost"));
             },
             std::chrono::milliseconds(10), std::chrono::seconds(1))
   {}

   std::string take()
   {
      std::string lines;
      backlog.takeLines(RRDToolBacklog::kMaxLockedCommands, &lines);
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

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
