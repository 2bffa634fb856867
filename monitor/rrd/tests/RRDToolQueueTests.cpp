#include <monitor/rrd/RRDToolQueue.hpp>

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

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
