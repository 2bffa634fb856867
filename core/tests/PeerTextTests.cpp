#include <core/PeerText.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace peer_text {
namespace {

TEST(PeerTextTests, ControlBytesAreShownNotWritten)
{
   struct Case
   {
      std::string text;
      Newlines newlines;
      std::string expected;
   };
   const std::vector<Case> cases = {
       {"plain text", Newlines::Escape, "plain text"},
       {"", Newlines::Escape, ""},
       // Terminal escape sequences, carriage return, bell, tab, DEL.
       {"\x1b[31mred\x1b[0m", Newlines::Escape, "\\x1b[31mred\\x1b[0m"},
       {"a\rb\x07"
        "c\td\x7f",
        Newlines::Escape, "a\\x0db\\x07c\\x09d\\x7f"},
       {std::string("nul\0byte", 8), Newlines::Escape, "nul\\x00byte"},
       {"two\nlines", Newlines::Escape, "two\\x0alines"},
       {"two\nlines\r", Newlines::Keep, "two\nlines\\x0d"},
       // UTF-8 and backslashes pass as they are.
       {"gr\xc3\xbc\xc3\x9f \\x41", Newlines::Escape, "gr\xc3\xbc\xc3\x9f \\x41"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, escapeControlBytes(c.text, c.newlines)) << c.text;
}

TEST(PeerTextTests, LongTextIsCutWithAMarker)
{
   struct Case
   {
      std::string text;
      std::size_t maxBytes;
      std::string expected;
   };
   const std::vector<Case> cases = {
       {"short", 5, "short"},
       {"longer", 5, "longe[... 1 more bytes]"},
       {std::string(1000, 'x'), 3, "xxx[... 997 more bytes]"},
       {"abc", 0, "[... 3 more bytes]"},
       // A cut never ends inside a UTF-8 sequence: "\xe2\x82\xac" is one
       // character.
       {"ab\xe2\x82\xac"
        "cd",
        3, "ab[... 5 more bytes]"},
       {"ab\xe2\x82\xac"
        "cd",
        4, "ab[... 5 more bytes]"},
       {"ab\xe2\x82\xac"
        "cd",
        5, "ab\xe2\x82\xac[... 2 more bytes]"},
       // Bytes that only look like continuations are cut where asked.
       {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80[... 2 more bytes]"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, cut(c.text, c.maxBytes)) << c.text;
}

TEST(PeerTextTests, LogLinesAreCutThenEscaped)
{
   const std::string uri = "/" + std::string(8192, 'a') + "\x1b";
   const std::string logged = forLogLine(uri);
   EXPECT_EQ("/" + std::string(kMaxLoggedBytes - 1, 'a') + "[... 7938 more bytes]", logged);
   EXPECT_EQ("\\x1b[2J", forLogLine("\x1b[2J"));
}

// The bound holds for what reaches the log file, and no escape or UTF-8
// sequence is split to meet it.
TEST(PeerTextTests, LogLinesStayWithinTheirBoundOnceEscaped)
{
   struct Case
   {
      std::string text;
      std::size_t maxBytes;
      Newlines newlines;
      std::string expected;
   };
   const Case cases[] = {
       {"\x1b\x1b\x1b", 12, Newlines::Escape, "\\x1b\\x1b\\x1b"},
       {"\x1b\x1b\x1b", 11, Newlines::Escape, "\\x1b\\x1b[... 1 more bytes]"},
       {"ab\x07", 5, Newlines::Escape, "ab[... 1 more bytes]"},
       {"ab\x07", 6, Newlines::Escape, "ab\\x07"},
       // A kept line feed counts as the "|||" the log file makes of it.
       {"a\nb", 5, Newlines::Keep, "a\nb"},
       {"a\nb", 4, Newlines::Keep, "a\n[... 1 more bytes]"},
       {"a\nb", 3, Newlines::Keep, "a[... 2 more bytes]"},
       {"a\nb", 6, Newlines::Escape, "a\\x0ab"},
       {"\xe2\x82\xac\x1b", 6, Newlines::Escape, "\xe2\x82\xac[... 1 more bytes]"},
       {"a\xe2\x82\xac", 3, Newlines::Escape, "a[... 3 more bytes]"},
       {std::string(100000, '\x1b'), 8, Newlines::Keep, "\\x1b\\x1b[... 99998 more bytes]"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, forLogLine(c.text, c.maxBytes, c.newlines)) << c.text;
}

} // namespace
} // namespace peer_text
} // namespace core
} // namespace vexmoor
