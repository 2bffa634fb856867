#include <monitor/graphite/PendingLines.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

std::string numbered(std::size_t i)
{
   return "s.n" + std::to_string(i) + " " + std::to_string(i) + ".000000 1000\n";
}

// Everything that waits, in order, taken in batches of at most maxBytes.
std::vector<std::string> takeAll(PendingLines* pLines, std::size_t maxBytes)
{
   std::vector<std::string> batches;
   std::string batch;
   while (!pLines->empty())
   {
      pLines->take(maxBytes, &batch);
      batches.push_back(batch);
   }
   pLines->take(maxBytes, &batch);
   EXPECT_TRUE(batch.empty());
   return batches;
}

TEST(PendingLinesTests, TakesWholeLinesOldestFirst)
{
   struct Case
   {
      std::size_t maxBytes;
      std::vector<std::string> batches;
   };
   const Case cases[] = {
       {100, {"a\nbb\nccc\n"}},
       {9, {"a\nbb\nccc\n"}},
       {8, {"a\nbb\n", "ccc\n"}},
       {5, {"a\nbb\n", "ccc\n"}},
       {4, {"a\n", "bb\n", "ccc\n"}},
       // A line longer than the limit goes alone, whole.
       {2, {"a\n", "bb\n", "ccc\n"}},
       {1, {"a\n", "bb\n", "ccc\n"}},
       {0, {"a\n", "bb\n", "ccc\n"}},
   };
   for (const Case& c : cases)
   {
      PendingLines lines(10);
      for (const char* line : {"a\n", "bb\n", "ccc\n"})
         EXPECT_EQ(0u, lines.append(line));
      EXPECT_EQ(3u, lines.lineCount());
      EXPECT_EQ(c.batches, takeAll(&lines, c.maxBytes)) << "at most " << c.maxBytes;
      EXPECT_EQ(0u, lines.lineCount());
   }
}

TEST(PendingLinesTests, DropsTheOldestBeyondTheBound)
{
   PendingLines lines(3);
   std::vector<std::size_t> dropped;
   for (std::size_t i = 0; i < 5; ++i)
      dropped.push_back(lines.append(numbered(i)));
   EXPECT_EQ((std::vector<std::size_t>{0, 0, 0, 1, 1}), dropped);
   EXPECT_EQ(3u, lines.lineCount());
   EXPECT_EQ(std::vector<std::string>{numbered(2) + numbered(3) + numbered(4)},
             takeAll(&lines, 1000));

   // Many more than the bound, taken in small batches and dropped at the
   // front meanwhile: what is left is exactly the newest lines, in order.
   PendingLines many(1000);
   std::size_t droppedCount = 0;
   std::string taken;
   std::string batch;
   for (std::size_t i = 0; i < 200000; ++i)
   {
      droppedCount += many.append(numbered(i));
      if (i % 7919 == 0)
      {
         many.take(300, &batch);
         taken += batch;
      }
   }
   std::string expected;
   for (std::size_t i = 199000; i < 200000; ++i)
      expected += numbered(i);
   std::string rest;
   for (const std::string& piece : takeAll(&many, 64 * 1024))
      rest += piece;
   EXPECT_TRUE(expected == rest) << rest.size() << " bytes left, " << expected.size()
                                 << " expected";
   const std::size_t takenLines =
       static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n'));
   EXPECT_EQ(200000u, droppedCount + takenLines + 1000);
}

TEST(PendingLinesTests, GivesBackFromTheStartOfTheLineThatWasCut)
{
   const std::string batch = "a\nbb\nccc\n";
   struct Case
   {
      std::size_t written;
      std::string back;
   };
   const Case cases[] = {
       {0, "a\nbb\nccc\n"},
       {1, "a\nbb\nccc\n"},
       {2, "bb\nccc\n"},
       {3, "bb\nccc\n"},
       {4, "bb\nccc\n"},
       {5, "ccc\n"},
       {8, "ccc\n"},
       {9, ""},
       {10, ""},
   };
   for (const Case& c : cases)
   {
      PendingLines lines(10);
      lines.append("d\n");
      EXPECT_EQ(0u, lines.giveBack(batch, c.written));
      // What was given back goes before the line that was waiting.
      EXPECT_EQ(std::vector<std::string>{c.back + "d\n"}, takeAll(&lines, 1000))
          << c.written << " written";
   }

   // Given back beyond the bound: the oldest, the given-back lines, go.
   PendingLines bounded(2);
   bounded.append("d\n");
   EXPECT_EQ(2u, bounded.giveBack(batch, 0));
   EXPECT_EQ(std::vector<std::string>{"ccc\nd\n"}, takeAll(&bounded, 1000));
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
