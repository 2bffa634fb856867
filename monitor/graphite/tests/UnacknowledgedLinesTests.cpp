#include <monitor/graphite/UnacknowledgedLines.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

UnacknowledgedLines afterWrites(const std::vector<std::string>& writes)
{
   UnacknowledgedLines lines;
   for (const std::string& text : writes)
      lines.written(text.data(), text.size());
   return lines;
}

// The bytes the host has not acknowledged, the last ones written, turned
// into the whole lines that hold them.
TEST(UnacknowledgedLinesTests, CountsTheWholeLinesThatHoldTheUnacknowledgedBytes)
{
   struct Case
   {
      std::vector<std::string> writes;
      std::uint64_t unacknowledged;
      std::size_t lines;
   };
   const Case cases[] = {
       {{"a\nbb\nccc\n"}, 0, 0},
       // The last line feed alone still holds its line back.
       {{"a\nbb\nccc\n"}, 1, 1},
       {{"a\nbb\nccc\n"}, 4, 1},
       {{"a\nbb\nccc\n"}, 5, 2},
       {{"a\nbb\nccc\n"}, 8, 3},
       {{"a\nbb\nccc\n"}, 9, 3},
       // More than was written (the end of stream the kernel counts, say).
       {{"a\nbb\nccc\n"}, 1000, 3},
       // Lines that span writes, and writes that hold no line feed.
       {{"a\nb", "b\nc", "cc\n"}, 4, 1},
       {{"a\nb", "b\nc", "cc\n"}, 5, 2},
       {{"a\nb", "b", "\n", "", "ccc\n"}, 6, 2},
       // A line cut short by the end of what was written is not counted:
       // it was not written whole.
       {{"a\nbb\ncc"}, 2, 0},
       {{"a\nbb\ncc"}, 3, 1},
       {{"a\nbb\ncc"}, 7, 2},
       {{}, 10, 0},
       {{""}, 0, 0},
   };
   for (const Case& c : cases)
   {
      std::string shown;
      for (const std::string& text : c.writes)
         shown += "[" + text + "]";
      EXPECT_EQ(c.lines, afterWrites(c.writes).linesIn(c.unacknowledged))
          << shown << " with " << c.unacknowledged << " bytes unacknowledged";
   }
}

// What the host acknowledged is forgotten, so the record holds only the
// lines the socket still holds; the count stays right after each step.
TEST(UnacknowledgedLinesTests, ForgetsTheLinesAcknowledgedAndKeepsCountingTheRest)
{
   UnacknowledgedLines lines = afterWrites({"a\nbb\nccc\n"});
   EXPECT_EQ(3u, lines.size());

   lines.acknowledgedAllBut(5);
   EXPECT_EQ(2u, lines.size());
   EXPECT_EQ(2u, lines.linesIn(5));
   EXPECT_EQ(1u, lines.linesIn(4));

   const std::string more = "dddd\nee";
   lines.written(more.data(), more.size());
   EXPECT_EQ(3u, lines.linesIn(12));
   EXPECT_EQ(1u, lines.linesIn(7));
   EXPECT_EQ(0u, lines.linesIn(2));

   // Everything acknowledged: nothing is held, however much was written.
   lines.acknowledgedAllBut(0);
   EXPECT_EQ(0u, lines.size());
   EXPECT_EQ(0u, lines.linesIn(0));
   // A stale count larger than what is remembered counts only what is.
   EXPECT_EQ(0u, lines.linesIn(100));
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
