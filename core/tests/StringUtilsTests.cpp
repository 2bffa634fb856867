/*
 * Table-driven tests of the string utilities: HTML, JS and JSON escaping, control-byte filtering,
 * JSON unescaping, quote stripping, line-ending conversion, newline counting, trimming of leading
 * lines, subsequence matching, version parsing, random byte strings and the wide-character letter
 * tables. Most tests loop over a vector of cases and print the case's input with each failed
 * expectation. The test that checks what jsonLiteralUnescape logs runs in a forked child, because
 * a log writer added to the process-wide registry cannot be removed again. Results pass back only
 * through the child's exit status.
 */
#include <core/StringUtils.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/LogWriter.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace string_utils {
namespace {

using test::runInChild;

// Every escaper is wrapped in the same std::function signature so that one table can drive them
// all.
TEST(StringUtilsTests, Escaping)
{
   using Escaper = std::function<std::string(const std::string&)>;
   const Escaper html = [](const std::string& text) {
      // The second argument decides whether CR and LF become numeric references, as the "html with
      // newlines" row shows against "html keeps line ends".
      return htmlEscape(text, false);
   };
   const Escaper htmlNewlines = [](const std::string& text) {
      return htmlEscape(text, true);
   };
   const Escaper js = jsLiteralEscape;
   const Escaper json = jsonLiteralEscape;
   const Escaper single = singleQuotedStrEscape;
   const Escaper text = textToHtml;

   struct Case
   {
      const char* name;
      Escaper escaper;
      std::string input;
      std::string expected;
   };
   // Worked rows: "js" gives each of backslash, single quote, double quote, CR and LF a backslash
   // escape, while "single quoted" escapes only backslash and single quote. textToHtml escapes
   // only & and <, so an existing "&lt;" becomes "&amp;lt;" and > and quotes pass through.
   const std::vector<Case> cases = {
       {"html", html, "<>&'\"/", "&lt;&gt;&amp;&#x27;&quot;&#x2F;"},
       {"html keeps line ends", html, "a\r\nb\\", "a\r\nb\\"},
       {"html, UTF-8 untouched", html, "\xC3\xA9<\xE2\x80\xA8", "\xC3\xA9&lt;\xE2\x80\xA8"},
       {"html with newlines", htmlNewlines, "<a\r\nb>'\"/&",
        "&lt;a&#13;&#10;b&gt;&#x27;&quot;&#x2F;&amp;"},
       {"html empty", html, "", ""},
       {"js", js, "\\'\"\r\n", "\\\\\\'\\\"\\r\\n"},
       {"js keeps < and tab", js, "</script>\t", "</script>\t"},
       {"json", json, "\\\"\r\n", "\\\\\\\"\\r\\n"},
       {"json keeps tab, ' and control bytes", json, std::string("'\t\x01\x1F/", 5),
        std::string("'\t\x01\x1F/", 5)},
       {"single quoted", single, "\\'\"\r\n", "\\\\\\'\"\r\n"},
       {"only special bytes", single, "''", "\\'\\'"},
       {"text to html", text, "a&lt;<b>\"'", "a&amp;lt;&lt;b>\"'"},
       {"text to html empty", text, "", ""},
   };
   // The case name follows a failure, since the loop sets no scoped trace.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, c.escaper(c.input)) << c.name;
}

TEST(StringUtilsTests, FilterControlChars)
{
   std::string allLow;
   // Builds every byte from 0x00 through 0x20, then DEL and a two-byte UTF-8 sequence. Of the low
   // bytes only tab, LF, VT, FF, CR and space survive, while DEL and bytes above 0x7F stay.
   for (int byte = 0; byte <= 0x20; ++byte)
      allLow.push_back(static_cast<char>(byte));
   allLow += "\x7F\xC3\xA9";
   EXPECT_EQ("\t\n\v\f\r \x7F\xC3\xA9", filterControlChars(allLow));
   // The length argument keeps the embedded NULs; a plain literal would end at the first one.
   EXPECT_EQ("ab", filterControlChars(std::string("a\0\0b", 4)));
   // The escape byte and the backspaces go but the printable "[1m" after the escape stays, so
   // whole terminal sequences are not removed. The literal is split because a "b" written straight
   // after "\x08" would be read as another hex digit.
   EXPECT_EQ("a[1mb", filterControlChars("a\x1B[1m\x08\x08"
                                         "b"));
}

TEST(StringUtilsTests, JsonLiteralUnescape)
{
   struct Case
   {
      std::string literal;
      std::string expected;
   };
   // Each literal includes its surrounding double quotes, and an escaped slash reads back as a
   // plain slash.
   const std::vector<Case> cases = {
       {"\"a\\nb\"", "a\nb"},
       {"\"\"", ""},
       {"\"q\\\"b\\\\s\\/\\t\"", "q\"b\\s/\t"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, jsonLiteralUnescape(c.literal)) << c.literal;

   // What the escaper writes, the unescaper reads back.
   const std::string awkward = "C:\\dir \"x\"\r\nnext 'line'";
   // Round trip: the escaper's output, wrapped in quotes, unescapes to the original backslashes,
   // quotes, CR and LF.
   EXPECT_EQ(awkward, jsonLiteralUnescape("\"" + jsonLiteralEscape(awkward) + "\""));
}

TEST(StringUtilsTests, JsonLiteralUnescapeLogsWhatIsNoString)
{
   int status = runInChild([] {
      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pWriter);
      // failure starts at 2 and grows by one per input, so the exit status names the input that
      // failed: 2 for "abc" through 6 for "". runInChild turns an exception into 99, and 0 means
      // that every input passed.
      int failure = 2;
      for (const std::string& input :
           std::vector<std::string>{"abc", "42", "[\"a\"]", "\"open", ""})
      {
         // Cleared per input so that holdsOnly sees only the entry from this call.
         pWriter->entries.clear();
         // For each input that is not a JSON string (bare word, number, array, unterminated
         // string, empty), the input must come back unchanged with exactly one ERROR entry naming
         // jsonLiteralUnescape.
         if (jsonLiteralUnescape(input) != input ||
             !pWriter->holdsOnly(system::LogLevelError,
                                 "ERROR Failed to unescape JS literal; LOGGED FROM: ") ||
             pWriter->entries[0].second.find("jsonLiteralUnescape") == std::string::npos)
            return failure;
         ++failure;
      }
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST(StringUtilsTests, Quotes)
{
   struct Case
   {
      std::string input;
      std::string strippedOfQuotes;
      std::string strippedOfBackQuotes;
      std::string stripQuotes;
   };
   // The three columns show three rules. strippedOfQuotes removes one matching pair of ', " or `
   // and needs at least two bytes. strippedOfBackQuotes removes a backquote at either end on its
   // own. stripQuotes removes ' or " at each end independently, even mismatched or as a lone byte,
   // and never a backquote. Only one layer goes, as the "\"'a'\"" row shows.
   const std::vector<Case> cases = {
       {"'a'", "a", "'a'", "a"},
       {"\"a\"", "a", "\"a\"", "a"},
       {"`a`", "a", "a", "`a`"},
       {"'a\"", "'a\"", "'a\"", "a"},
       {"`a", "`a", "a", "`a"},
       {"a`", "a`", "a", "a`"},
       {"''", "", "''", ""},
       {"``", "", "", "``"},
       {"'", "'", "'", ""},
       {"`", "`", "`", "`"},
       {"\"", "\"", "\"", ""},
       {"", "", "", ""},
       {"a'", "a'", "a'", "a"},
       {"\"'a'\"", "'a'", "\"'a'\"", "'a'"},
       {"plain", "plain", "plain", "plain"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.strippedOfQuotes, strippedOfQuotes(c.input)) << c.input;
      EXPECT_EQ(c.strippedOfBackQuotes, strippedOfBackQuotes(c.input)) << c.input;
      std::string text = c.input;
      stripQuotes(&text);
      EXPECT_EQ(c.stripQuotes, text) << c.input;
   }
}

TEST(StringUtilsTests, ConvertLineEndings)
{
   const std::string lineSeparator = "\xE2\x80\xA8";
   const std::string paragraphSeparator = "\xE2\x80\xA9";
   // One of each ending: CR LF, lone CR, lone LF, the line separator, the paragraph separator,
   // then LF followed by CR. That makes seven endings, hence seven LFs in the first expected row.
   const std::string mixed = "a\r\nb\rc\nd" + lineSeparator + "e" + paragraphSeparator + "\n\r";

   struct Case
   {
      std::string input;
      LineEnding type;
      std::string expected;
   };
   // LineEndingPlatform is expected to give the LF form here, and an out-of-range value such as 7
   // leaves the text as it was.
   const std::vector<Case> cases = {
       {mixed, LineEndingLf, "a\nb\nc\nd\ne\n\n\n"},
       {mixed, LineEndingPlatform, "a\nb\nc\nd\ne\n\n\n"},
       {mixed, LineEndingCrLf, "a\r\nb\r\nc\r\nd\r\ne\r\n\r\n\r\n"},
       {mixed, LineEndingUnchanged, mixed},
       {mixed, static_cast<LineEnding>(7), mixed},
       // CR LF is one ending; LF CR are two.
       {"\r\n\r\n", LineEndingLf, "\n\n"},
       {"\n\r", LineEndingCrLf, "\r\n\r\n"},
       // Other bytes of the same UTF-8 lead stay.
       {"\xE2\x80\xA7\xE2\x80\xAA", LineEndingLf, "\xE2\x80\xA7\xE2\x80\xAA"},
       {"", LineEndingCrLf, ""},
   };
   for (const Case& c : cases)
   {
      std::string text = c.input;
      convertLineEndings(&text, c.type);
      EXPECT_EQ(c.expected, text) << c.type << " on " << testing::PrintToString(c.input);
   }
}

TEST(StringUtilsTests, CountNewlines)
{
   struct Case
   {
      std::string text;
      std::size_t count;
      // Position of the last LF counted; npos for none.
      std::size_t lastLineFeed;
   };
   const std::vector<Case> cases = {
       {"a\r\nb\nc\r", 3, 4},
       {"", 0, std::string::npos},
       {"abc", 0, std::string::npos},
       {"\r", 0, std::string::npos},
       {"\r\r\n", 2, 2},
       {"\n\n", 2, 1},
       {"a\rb", 0, std::string::npos},
       // A final CR ends the count, so the LF before it is the last one.
       {"\n\r", 1, 0},
   };
   for (const Case& c : cases)
   {
      // The wide copy widens each byte, so the same cases drive the string, wide-string and
      // iterator overloads.
      const std::wstring wide(c.text.begin(), c.text.end());
      EXPECT_EQ(c.count, countNewlines(c.text)) << testing::PrintToString(c.text);
      EXPECT_EQ(c.count, countNewlines(wide)) << testing::PrintToString(c.text);
      EXPECT_EQ(c.count, countNewlines(c.text.cbegin(), c.text.cend()));
      EXPECT_EQ(c.count, countNewlines(wide.cbegin(), wide.cend()));

      // Preset to 99 so the check proves that the counting overload overwrites it.
      std::size_t count = 99;
      std::wstring::const_iterator last = countNewlines(wide.cbegin(), wide.cend(), &count);
      EXPECT_EQ(c.count, count);
      // The returned iterator is turned into an index, with end meaning none (npos), to compare
      // with lastLineFeed.
      std::size_t position =
          last == wide.cend() ? std::string::npos : static_cast<std::size_t>(last - wide.cbegin());
      EXPECT_EQ(c.lastLineFeed, position) << testing::PrintToString(c.text);
   }

   // A range counts only what lies inside it.
   const std::string text = "a\nb\r\nc\n";
   EXPECT_EQ(2u, countNewlines(text.cbegin() + 2, text.cend() - 1));
}

TEST(StringUtilsTests, TrimLeadingLines)
{
   struct Case
   {
      int maxLines;
      std::string input;
      std::string expected;
   };
   // Worked row: with maxLines 1, "a\nb\nc\n" loses its leading "a\nb" and keeps the text from the
   // LF before "c". A negative maximum leaves the text alone.
   const std::vector<Case> cases = {
       {1, "a\nb\nc\n", "\nc\n"},
       {1, "ab", "ab"},
       {1, "a\n", "a\n"},
       {0, "a\nb\nc", "\nc"},
       {0, "abc", "abc"},
       {0, "", ""},
       {2, "a\nb\nc\nd", "\nb\nc\nd"},
       // Longer than twice the maximum, but with too few line feeds.
       {2, "abcde\nf", "abcde\nf"},
       {2, "\n\n\n\n\n", "\n\n\n"},
       {-1, "a\nb\nc", "a\nb\nc"},
   };
   for (const Case& c : cases)
   {
      std::string text = c.input;
      trimLeadingLines(c.maxLines, &text);
      EXPECT_EQ(c.expected, text) << c.maxLines << " on " << testing::PrintToString(c.input);
   }
}

TEST(StringUtilsTests, IsSubsequence)
{
   // All bits set: the largest size_t, so n covers the whole query.
   constexpr std::size_t kAll = static_cast<std::size_t>(-1);
   struct Case
   {
      std::string text;
      std::string query;
      std::size_t n;
      bool caseInsensitive;
      bool expected;
   };
   // n is how many leading query bytes must be found in order. With n = 1 only "c" of "cz" is
   // needed, with n = 2 the missing "z" fails, and n = 0 always matches.
   const std::vector<Case> cases = {
       {"abc", "ac", kAll, false, true},
       {"abc", "ca", kAll, false, false},
       {"abc", "abc", kAll, false, true},
       {"abc", "abcd", kAll, false, false},
       {"abc", "cz", 1, false, true},
       {"abc", "cz", 2, false, false},
       {"abc", "zz", 0, false, true},
       {"", "", kAll, false, true},
       {"", "a", kAll, false, false},
       {"abc", "", 3, false, true},
       {"", "", 3, true, true},
       // Each query byte needs its own text byte.
       {"ab", "aa", kAll, false, false},
       {"aXa", "aa", kAll, false, true},
       {"ABC", "ac", kAll, false, false},
       {"ABC", "ac", kAll, true, true},
       {"abc", "AC", kAll, true, true},
       {"ABC", "cz", 1, true, true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.text + " / " + c.query + " n=" + std::to_string(c.n) +
                   (c.caseInsensitive ? " nocase" : ""));
      EXPECT_EQ(c.expected, isSubsequence(c.text, c.query, c.n, c.caseInsensitive));
      // The shorter overloads are checked only where the row uses their defaults: case-sensitive,
      // and n covering the whole query.
      if (!c.caseInsensitive)
      {
         EXPECT_EQ(c.expected, isSubsequence(c.text, c.query, c.n));
      }
      if (c.n == kAll)
      {
         EXPECT_EQ(c.expected, isSubsequence(c.text, c.query, c.caseInsensitive));
         if (!c.caseInsensitive)
         {
            EXPECT_EQ(c.expected, isSubsequence(c.text, c.query));
         }
      }
   }
}

TEST(StringUtilsTests, SubsequenceIndices)
{
   struct Case
   {
      std::string text;
      std::string query;
      std::vector<int> skipping;
      bool allFound;
      std::vector<int> untilMissing;
   };
   // Without an output vector, query bytes that are not found are skipped ("x" in "cxa" gives {2,
   // 3}). With one, the search stops at the first missing byte and returns false.
   const std::vector<Case> cases = {
       {"abcabc", "cxa", {2, 3}, false, {2}}, {"abcabc", "aca", {0, 2, 3}, true, {0, 2, 3}},
       {"abcabc", "", {}, true, {}},          {"", "ab", {}, false, {}},
       {"abc", "ca", {2}, false, {2}},        {"aaa", "aaaa", {0, 1, 2}, false, {0, 1, 2}},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.skipping, subsequenceIndices(c.text, c.query)) << c.text << " / " << c.query;
      // Prefilled with sevens to show that the vector is replaced, not appended to.
      std::vector<int> indices = {7, 7, 7, 7, 7};
      EXPECT_EQ(c.allFound, subsequenceIndices(c.text, c.query, &indices));
      EXPECT_EQ(c.untilMissing, indices) << c.text << " / " << c.query;
   }
}

TEST(StringUtilsTests, SmallConversions)
{
   struct PrefixCase
   {
      std::string text;
      std::string candidate;
      bool expected;
   };
   // isPrefixOf asks whether candidate begins text; the empty candidate is a prefix of everything,
   // including the empty text.
   for (const PrefixCase& c : std::vector<PrefixCase>{{"abc", "ab", true},
                                                      {"abc", "abc", true},
                                                      {"abc", "", true},
                                                      {"", "", true},
                                                      {"", "a", false},
                                                      {"ab", "abc", false},
                                                      {"abc", "b", false}})
      EXPECT_EQ(c.expected, isPrefixOf(c.text, c.candidate)) << c.text << " / " << c.candidate;

   // Only ASCII letters change; digits, punctuation and the two-byte UTF-8 sequence stay as they
   // were.
   EXPECT_EQ("abc-xyz 09 \xC3\x89", toLower("ABC-xYz 09 \xC3\x89"));

   struct ExtensionCase
   {
      std::string text;
      std::string extension;
   };
   // getExtension takes everything from the last dot, even across a slash ("a/b.c/d"), and a
   // leading dot makes the whole name the extension.
   for (const ExtensionCase& c : std::vector<ExtensionCase>{{"archive.tar.gz", ".gz"},
                                                            {"README", ""},
                                                            {"", ""},
                                                            {"a/b.c/d", ".c/d"},
                                                            {".profile", ".profile"},
                                                            {"name.", "."}})
      EXPECT_EQ(c.extension, getExtension(c.text)) << c.text;

   // Includes a 0xFF byte that is not valid UTF-8; both conversions must still return the bytes
   // unchanged.
   const std::string bytes = "\xC3\xA9t\xC3\xA9\xFF";
   EXPECT_EQ(bytes, utf8ToSystem(bytes, false));
   EXPECT_EQ(bytes, utf8ToSystem(bytes, true));
   EXPECT_EQ(bytes, systemToUtf8(bytes));
}

TEST(StringUtilsTests, ParseVersion)
{
   // Packs the four fields into 16 bits each, the first one most significant.
   auto version = [](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
      return (a << 48) | (b << 32) | (c << 16) | d;
   };

   struct Case
   {
      std::string text;
      bool valid;
      std::uint64_t expected;
   };
   // Missing fields become zero, text after the fourth field is ignored and a leading "+" is
   // accepted. Any field of 65535 or more is rejected, as are an empty field, a trailing dot, a
   // non-digit and a leading space.
   const std::vector<Case> cases = {
       {"1.2.3.4.x", true, version(1, 2, 3, 4)},
       {"2.1", true, version(2, 1, 0, 0)},
       {"7", true, version(7, 0, 0, 0)},
       {"65534.0.0.65534", true, version(65534, 0, 0, 65534)},
       {"+1.2", true, version(1, 2, 0, 0)},
       {"1.2.65535", false, 0},
       {"1.2.65536", false, 0},
       {"1..2", false, 0},
       {"1.2.", false, 0},
       {"", false, 0},
       {"1.a", false, 0},
       {"1.2b", false, 0},
       {" 1.2", false, 0},
   };
   for (const Case& c : cases)
   {
      // A sentinel shows that a failed parse leaves the output untouched; passing a null output
      // must give the same verdict.
      constexpr std::uint64_t kUntouched = 0xDEADBEEF;
      std::uint64_t parsed = kUntouched;
      EXPECT_EQ(c.valid, parseVersion(c.text, &parsed)) << c.text;
      EXPECT_EQ(c.valid ? c.expected : kUntouched, parsed) << c.text;
      EXPECT_EQ(c.valid, parseVersion(c.text, nullptr)) << c.text;
   }
}

TEST(StringUtilsTests, MakeRandomByteString)
{
   // Zero gives the empty string.
   EXPECT_EQ("", makeRandomByteString(0));
   const std::string bytes = makeRandomByteString(100000);
   ASSERT_EQ(100000u, bytes.size());
   // Across 100000 bytes the byte 0xFF is never produced.
   EXPECT_EQ(std::string::npos, bytes.find('\xFF'));
   // Not one repeated byte: the generator really is consulted per byte.
   EXPECT_NE(std::string::npos, bytes.find_first_not_of(bytes[0]));
}

// The tables' shape: members and runs of members over the whole plane.
std::pair<std::size_t, std::size_t> membersAndRanges(bool (*test)(wchar_t))
{
   std::size_t members = 0;
   std::size_t ranges = 0;
   bool previous = false;
   // The loop can end because wchar_t here holds values above 0xFFFF, as the checks of 0x20000
   // further down need.
   for (wchar_t c = 0; c <= 0xFFFF; ++c)
   {
      bool member = test(c);
      members += member ? 1 : 0;
      // A run begins at a member whose predecessor is not one; for example, 0x41–0x5A and
      // 0x61–0x7A count as two runs.
      ranges += member && !previous ? 1 : 0;
      previous = member;
   }
   return {members, ranges};
}

TEST(StringUtilsTests, UnicodeLetterTables)
{
   // Every range is separated from the next by a non-member, so each shows
   // as one run of members.
   EXPECT_EQ(std::make_pair(std::size_t{49294}, std::size_t{205}), membersAndRanges(isalpha));
   // Letters-or-digits adds 409 members and 11 runs to the letter counts (49703 − 49294 and 216 −
   // 205).
   EXPECT_EQ(std::make_pair(std::size_t{49703}, std::size_t{216}), membersAndRanges(isalnum));

   struct Row
   {
      wchar_t first;
      wchar_t last;
   };
   // The rows, each checked at both ends and just outside them.
   const std::vector<Row> letterRows = {
       {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA},
       {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02C1}, {0x02C6, 0x02D1}, {0x3400, 0x4DB5},
       {0x4E00, 0xA48C}, {0xAC00, 0xD7FB}, {0xFF66, 0xFFDC}};
   for (const Row& row : letterRows)
   {
      SCOPED_TRACE(testing::Message() << std::hex << row.first << "-" << row.last);
      EXPECT_FALSE(isalpha(row.first - 1));
      EXPECT_TRUE(isalpha(row.first));
      EXPECT_TRUE(isalpha(row.last));
      EXPECT_FALSE(isalpha(row.last + 1));
      // Every letter row must also be inside the letter-or-digit table.
      EXPECT_TRUE(isalnum(row.first));
      EXPECT_TRUE(isalnum(row.last));
   }
   const std::vector<Row> letterAndDigitRows = {
       {0x0030, 0x0039}, {0x0660, 0x0669}, {0xABF0, 0xD7FB}, {0xFF66, 0xFFDC}};
   for (const Row& row : letterAndDigitRows)
   {
      SCOPED_TRACE(testing::Message() << std::hex << row.first << "-" << row.last);
      EXPECT_FALSE(isalnum(row.first - 1));
      EXPECT_TRUE(isalnum(row.first));
      EXPECT_TRUE(isalnum(row.last));
      EXPECT_FALSE(isalnum(row.last + 1));
   }

   // Unassigned code points inside a joined range count as members.
   EXPECT_TRUE(isalpha(0x9FCC));
   EXPECT_TRUE(isalpha(0xD7A4));
   EXPECT_TRUE(isalpha(0xFFBF));
   // Digits and other assigned characters between letters do not.
   EXPECT_FALSE(isalpha(0x0030));
   EXPECT_FALSE(isalpha(0x0660));
   EXPECT_FALSE(isalpha(0xABF0));
   EXPECT_FALSE(isalnum(0x0020));
   EXPECT_FALSE(isalnum(0x00D7));

   // −1, the last two code points of the plane and anything beyond it belong to neither table.
   for (wchar_t outside : {wchar_t{-1}, wchar_t{0xFFFE}, wchar_t{0xFFFF}, wchar_t{0x10000},
                           wchar_t{0x10400}, wchar_t{0x20000}})
   {
      EXPECT_FALSE(isalpha(outside)) << static_cast<int>(outside);
      EXPECT_FALSE(isalnum(outside)) << static_cast<int>(outside);
   }
}

} // namespace
} // namespace string_utils
} // namespace core
} // namespace vexmoor
