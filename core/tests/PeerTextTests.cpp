#include <core/PeerText.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace peer_text {
namespace {

std::string escapeKeepingNewlines(const std::string& text)
{
   return escapeControlBytes(text, Newlines::Keep);
}

std::string escapeAll(const std::string& text)
{
   return escapeControlBytes(text);
}

// Each output's form of the same kinds of peer text.
TEST(PeerTextTests, EachFormShowsItsOwnBytes)
{
   using Form = std::string (*)(const std::string&);
   struct Case
   {
      Form form;
      std::string text;
      std::string expected;
   };
   const std::vector<Case> cases = {
       {escapeAll, "plain text", "plain text"},
       {escapeAll, "", ""},
       // Terminal escape sequences, carriage return, bell, tab, DEL.
       {escapeAll, "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
       {escapeAll,
        "a\rb\x07"
        "c\td\x7f",
        "a\\x0db\\x07c\\x09d\\x7f"},
       {escapeAll, std::string("nul\0byte", 8), "nul\\x00byte"},
       {escapeAll, "two\nlines", "two\\x0alines"},
       {escapeKeepingNewlines, "two\nlines\r", "two\nlines\\x0d"},
       // UTF-8 and backslashes pass as they are.
       {escapeAll, "gr\xc3\xbc\xc3\x9f \\x41", "gr\xc3\xbc\xc3\x9f \\x41"},

       // Names refused from a line protocol: the blank and every byte from
       // 0x80 up are shown as well.
       {escapeNonGraphicBytes, "", ""},
       {escapeNonGraphicBytes, "system.load", "system.load"},
       {escapeNonGraphicBytes, "!~/%;=", "!~/%;="},
       {escapeNonGraphicBytes, "a b", "a\\x20b"},
       {escapeNonGraphicBytes, "a\tb", "a\\x09b"},
       {escapeNonGraphicBytes, "a\nb", "a\\x0ab"},
       {escapeNonGraphicBytes, "a\r", "a\\x0d"},
       {escapeNonGraphicBytes, std::string("a\0b", 3), "a\\x00b"},
       {escapeNonGraphicBytes, "a\x7f", "a\\x7f"},
       // U+00A0, a UTF-8 letter, a byte that is no UTF-8 at all.
       {escapeNonGraphicBytes, "a\xc2\xa0", "a\\xc2\\xa0"},
       {escapeNonGraphicBytes, "caf\xc3\xa9", "caf\\xc3\\xa9"},
       {escapeNonGraphicBytes, "\xff", "\\xff"},

       // Metric lines: one "?" per control byte, so the line keeps its
       // length; blanks and UTF-8 stay.
       {maskControlBytes, "a\nb", "a?b"},
       {maskControlBytes, "u\tv\x7f", "u?v?"},
       {maskControlBytes, std::string(1, '\0'), "?"},
       {maskControlBytes, "\x1b[2J\r\n", "?[2J??"},
       {maskControlBytes, "caf\xc3\xa9 x", "caf\xc3\xa9 x"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, c.form(c.text)) << escapeNonGraphicBytes(c.text);
}

// Over every byte value, each form changes exactly the bytes of its set.
TEST(PeerTextTests, EachFormChangesExactlyItsByteSet)
{
   for (int value = 0; value < 256; ++value)
   {
      const std::string byte(1, static_cast<char>(value));
      const bool control = value < 0x20 || value == 0x7f;
      const bool graphic = value > 0x20 && value < 0x7f;
      EXPECT_EQ(control, isControlByte(byte[0])) << value;
      EXPECT_EQ(graphic, isGraphicAscii(byte[0])) << value;
      EXPECT_EQ(control, escapeControlBytes(byte) != byte) << value;
      EXPECT_EQ(control && value != '\n', escapeKeepingNewlines(byte) != byte) << value;
      EXPECT_EQ(!graphic, escapeNonGraphicBytes(byte) != byte) << value;
      EXPECT_EQ(control, maskControlBytes(byte) != byte) << value;
   }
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
