#include <monitor/rrd/RRDToolQueue.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

QueuedCommand create(const std::string& file)
{
   return QueuedCommand{Command{"create", {file, "--step", "60"}}, Reaction::Create};
}

QueuedCommand update(const std::string& file, int time)
{
   return QueuedCommand{Update{file, false, false, {{time, {1}}}}, Reaction::Update};
}

// The command lines in the order the queue hands them out, each done before
// the next is taken; the queue is emptied.
std::vector<std::string> drain(RRDToolQueue* pQueue)
{
   std::vector<std::string> lines;
   while (pQueue->ready())
   {
      const QueuedCommand queued = pQueue->pop();
      lines.push_back(commandText(queued.line()));
      pQueue->release(queued.file());
   }
   return lines;
}

// A create of a file with data sources of the given names.
QueuedCommand create(const std::string& file, const std::vector<std::string>& dataSources)
{
   QueuedCommand queued = create(file);
   for (const std::string& name : dataSources)
      std::get<Command>(queued.body).args.push_back("DS:" + name + ":GAUGE:300:U:U");
   return queued;
}

TEST(RRDToolQueueTests, AFullQueueDropsTheOldestUpdatesNeverACreateWhoseUpdatesWait)
{
   struct Case
   {
      const char* what;
      std::vector<QueuedCommand> commands;
      std::vector<std::string> dropped;
      std::vector<std::string> kept;
      std::size_t weight;
   };
   const Case cases[] = {
       {"the oldest update goes, not the create before it",
        {create("a"), update("a", 600), update("b", 600), update("c", 600), update("d", 600)},
        {"update a 600:1.000000"},
        {"create a --step 60", "update b 600:1.000000", "update c 600:1.000000",
         "update d 600:1.000000"},
        4},
       {"the next command of a file whose first was dropped may leave",
        {update("a", 600), create("a"), update("b", 600), update("c", 600), update("d", 600)},
        {"update a 600:1.000000"},
        {"create a --step 60", "update b 600:1.000000", "update c 600:1.000000",
         "update d 600:1.000000"},
        4},
       {"without updates the oldest command goes",
        {create("a"), create("b"), create("c"), create("d"), create("e")},
        {"create a --step 60"},
        {"create b --step 60", "create c --step 60", "create d --step 60", "create e --step 60"},
        4},
       {"updates go oldest first across files",
        {update("a", 600), create("b"), update("b", 600), update("c", 600), update("d", 600),
         update("e", 600)},
        {"update a 600:1.000000", "update b 600:1.000000"},
        {"create b --step 60", "update c 600:1.000000", "update d 600:1.000000",
         "update e 600:1.000000"},
        4},
       // The queue holds values, not commands: updates that joined count
       // each of theirs, and go together.
       {"a joined update counts its values",
        {create("n"), update("n", 600), update("n", 660), update("n", 720), create("m"),
         update("m", 600)},
        {"update n --skip-past-updates 600:1.000000 660:1.000000 720:1.000000"},
        {"create n --step 60", "create m --step 60", "update m 600:1.000000"},
        3},
       {"a value that joins makes room too",
        {update("a", 600), update("b", 600), update("c", 600), update("d", 600), update("d", 660)},
        {"update a 600:1.000000"},
        {"update b 600:1.000000", "update c 600:1.000000",
         "update d --skip-past-updates 600:1.000000 660:1.000000"},
        4},
       {"the update a new one would join may make room, and the new one goes alone",
        {update("a", 600), update("b", 600), update("c", 600), update("d", 600), update("a", 660)},
        {"update a 600:1.000000"},
        {"update b 600:1.000000", "update c 600:1.000000", "update d 600:1.000000",
         "update a 660:1.000000"},
        4},
       {"a create counts one for its file and one for each data source",
        {update("a", 600), update("b", 600), create("w", {"x", "y"}), update("w", 600)},
        {"update a 600:1.000000", "update b 600:1.000000"},
        {"create w --step 60 DS:x:GAUGE:300:U:U DS:y:GAUGE:300:U:U", "update w 600:1.000000"},
        4},
       {"a command heavier than the bound is queued alone",
        {update("a", 600), create("w", {"v", "x", "y", "z"})},
        {"update a 600:1.000000"},
        {"create w --step 60 DS:v:GAUGE:300:U:U DS:x:GAUGE:300:U:U DS:y:GAUGE:300:U:U "
         "DS:z:GAUGE:300:U:U"},
        5},
   };
   for (const Case& c : cases)
   {
      RRDToolQueue queue(4);
      std::vector<std::string> dropped;
      for (const QueuedCommand& queued : c.commands)
      {
         for (const QueuedCommand& gone : queue.push(queued))
            dropped.push_back(commandText(gone.line()));
      }
      EXPECT_EQ(c.dropped, dropped) << c.what;
      EXPECT_EQ(c.weight, queue.weight()) << c.what;
      EXPECT_EQ(c.kept, drain(&queue)) << c.what;
      EXPECT_EQ(0u, queue.weight()) << c.what;
   }
}

TEST(RRDToolQueueTests, AnUpdateJoinsOnlyWhereItKeepsTheOrderOfItsFile)
{
   RRDToolQueue queue;
   queue.push(update("a", 600));
   queue.push(update("a", 660));
   // A create of the file between two updates: the later one may not move
   // before it.
   queue.push(create("a"));
   queue.push(update("a", 720));
   queue.push(update("a", 780));
   // Once written, a queued update can no longer be joined.
   queue.push(update("b", 600));
   // An update given as its line is kept as it is.
   queue.push(QueuedCommand{Command{"update", {"b", "660:1"}}, Reaction::Update});
   EXPECT_EQ(5u, queue.valueCount());
   for (const char* expected :
        {"update a --skip-past-updates 600:1.000000 660:1.000000", "create a --step 60",
         "update a --skip-past-updates 720:1.000000 780:1.000000"})
   {
      EXPECT_EQ(expected, commandText(queue.pop().line()));
      queue.release("a");
   }
   queue.push(update("a", 840));
   EXPECT_EQ((std::vector<std::string>{"update b 600:1.000000", "update b 660:1",
                                       "update a 840:1.000000"}),
             drain(&queue));
   EXPECT_EQ(0u, queue.valueCount());

   // The joined command is answered once, with the reaction of the first.
   QueuedCommand later = update("c", 660);
   later.reaction = Reaction::Create;
   queue.push(update("c", 600));
   queue.push(later);
   const QueuedCommand joined = queue.pop();
   EXPECT_EQ("update c --skip-past-updates 600:1.000000 660:1.000000", commandText(joined.line()));
   EXPECT_EQ(Reaction::Update, joined.reaction);
}

TEST(RRDToolQueueTests, HandsOutOneCommandOfAFileAtATimeOldestFirst)
{
   RRDToolQueue queue;
   auto pop = [&queue] {
      return commandText(queue.pop().line());
   };
   queue.push(create("a"));
   queue.push(update("a", 600));
   queue.push(update("b", 600));
   queue.push(create("c"));
   EXPECT_EQ("create a --step 60", pop());
   EXPECT_EQ("update b 600:1.000000", pop());
   EXPECT_EQ("create c --step 60", pop());
   EXPECT_FALSE(queue.ready()) << "a's update waits for its create";
   EXPECT_EQ(1u, queue.size());

   // What comes for a held file waits too, and joins what waits there.
   queue.push(update("a", 660));
   queue.push(update("b", 660));
   EXPECT_FALSE(queue.ready());
   // Released in another order than taken: the older command goes first.
   queue.release("b");
   queue.release("a");
   queue.release("c");
   EXPECT_EQ("update a --skip-past-updates 600:1.000000 660:1.000000", pop());
   EXPECT_EQ("update b 660:1.000000", pop());
   EXPECT_FALSE(queue.ready());
   EXPECT_TRUE(queue.empty());
   // Releasing a file that is not held changes nothing.
   queue.release("c");
   queue.release("a");
   queue.push(update("b", 720));
   EXPECT_FALSE(queue.ready()) << "b is still held";
}

TEST(RRDToolQueueTests, TakeAllEmptiesTheQueueOldestFirst)
{
   RRDToolQueue queue;
   queue.push(create("a"));
   queue.push(update("a", 600));
   queue.push(create("b"));
   queue.push(update("b", 600));
   EXPECT_EQ("create", queue.pop().line().command);
   std::deque<QueuedCommand> all = queue.takeAll();
   ASSERT_EQ(3u, all.size());
   EXPECT_EQ("update a 600:1.000000", commandText(all[0].line()));
   EXPECT_EQ("create b --step 60", commandText(all[1].line()));
   EXPECT_TRUE(queue.empty());
   // Nothing joins what has left, and a file held before stays held.
   queue.push(update("a", 660));
   queue.push(update("b", 660));
   EXPECT_EQ((std::vector<std::string>{"update b 660:1.000000"}), drain(&queue));
   queue.release("a");
   EXPECT_EQ((std::vector<std::string>{"update a 660:1.000000"}), drain(&queue));
}

// A file refused for a lock: its command waits in front of the file's, in
// the queue's bound and its order of age, until its pause is over; pauses
// double up to the ceiling, for as long as the lock lasts, and end with the
// first answer that is not a lock refusal.
TEST(RRDToolQueueTests, ACommandWaitsOutItsFilesLockUnderTheBound)
{
   using std::chrono::milliseconds;
   const RRDToolQueue::Clock::time_point t0;
   RRDToolQueue queue(4, milliseconds(10), milliseconds(40));
   queue.push(update("a", 600));
   queue.push(update("b", 600));
   std::uint64_t sequence = 0;
   QueuedCommand taken = queue.pop(&sequence);
   queue.push(update("a", 660));

   // Refused again and again: each pause twice the last, up to the ceiling.
   const milliseconds pauses[] = {milliseconds(10), milliseconds(20), milliseconds(40),
                                  milliseconds(40), milliseconds(40)};
   RRDToolQueue::Clock::time_point now = t0;
   for (const milliseconds pause : pauses)
   {
      EXPECT_EQ(now + pause, queue.waitOutLock(sequence, std::move(taken), now));
      EXPECT_EQ(1u, queue.lockedFileCount());
      EXPECT_EQ(3u, queue.weight()) << "counted in the bound while it waits";
      EXPECT_EQ("update b 600:1.000000", commandText(queue.pop().line()))
          << "the other file goes meanwhile";
      queue.release("b");
      EXPECT_FALSE(queue.ready()) << "nothing of a leaves before the pause is over";
      EXPECT_EQ(now + pause, queue.endLockWaits(now + pause - milliseconds(1)));
      now += pause;
      EXPECT_FALSE(queue.endLockWaits(now).has_value());
      ASSERT_TRUE(queue.ready());
      taken = queue.pop(&sequence);
      EXPECT_EQ("update a 600:1.000000", commandText(taken.line())) << "not joined while it waits";
      queue.push(update("b", 600));
   }
   const RRDToolQueue::Clock::time_point until = queue.waitOutLock(sequence, std::move(taken), now);
   const RRDToolQueue::LockedFiles locked = queue.lockedFiles();
   EXPECT_EQ("a", locked.longest);
   EXPECT_EQ(t0, locked.since);
   EXPECT_EQ(6u, locked.refusals);
   EXPECT_EQ(2u, locked.longestValues);

   // Full: the oldest update leaves first, the one waiting out the lock.
   queue.push(update("c", 600));
   std::vector<QueuedCommand> dropped = queue.push(update("d", 600));
   ASSERT_EQ(1u, dropped.size());
   EXPECT_EQ("update a 600:1.000000", commandText(dropped[0].line()));
   EXPECT_EQ(1u, queue.lockedFileCount()) << "its file's next still waits";
   EXPECT_EQ((std::vector<std::string>{"update b 600:1.000000", "update c 600:1.000000",
                                       "update d 600:1.000000"}),
             drain(&queue));
   queue.endLockWaits(until);
   taken = queue.pop(&sequence);
   EXPECT_EQ("update a 660:1.000000", commandText(taken.line()));

   // Answered: the next refusal begins a new lock, from its first pause.
   queue.release("a");
   queue.push(update("a", 720));
   taken = queue.pop(&sequence);
   EXPECT_EQ(until + milliseconds(10), queue.waitOutLock(sequence, std::move(taken), until));
   EXPECT_EQ(until, queue.lockedFiles().since);
   // Everything taken: nothing waits any more.
   EXPECT_EQ(1u, queue.takeFile("a").size());
   EXPECT_EQ(0u, queue.lockedFileCount());
   EXPECT_TRUE(queue.empty());
   EXPECT_FALSE(queue.nextLockWaitEnd().has_value());
}

TEST(RRDToolQueueTests, TellsTheEarliestValueQueuedForAFileAndTakesAFilesCommands)
{
   RRDToolQueue queue;
   queue.push(create("a"));
   queue.push(update("a", 900));
   queue.push(update("b", 500));
   queue.push(update("a", 960));
   queue.push(update("a", 700));
   EXPECT_FALSE(queue.earliestTime("c").has_value());
   EXPECT_EQ(500, queue.earliestTime("b"));
   EXPECT_EQ(700, queue.earliestTime("a")) << "a later one joined, an earlier one did not";

   EXPECT_EQ("create a --step 60", commandText(queue.pop().line()));
   const std::vector<QueuedCommand> taken = queue.takeFile("a");
   ASSERT_EQ(2u, taken.size());
   EXPECT_EQ("update a --skip-past-updates 900:1.000000 960:1.000000",
             commandText(taken[0].line()));
   EXPECT_EQ("update a 700:1.000000", commandText(taken[1].line()));
   EXPECT_EQ(1u, queue.valueCount());
   queue.push(update("a", 1000));
   EXPECT_EQ((std::vector<std::string>{"update b 500:1.000000"}), drain(&queue))
       << "a stays held by its create";
   queue.release("a");
   EXPECT_EQ((std::vector<std::string>{"update a 1000:1.000000"}), drain(&queue));
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
