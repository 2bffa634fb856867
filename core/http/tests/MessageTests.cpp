/*
 * Exercises Message through a minimal subclass: header lookup, setting, replacing and removal,
 * header-line and header-block parsing, Content-Length reading, number formatting, the
 * buffer-based wire form with an override header, reset and the text form. PlainMessage supplies
 * only a fixed first line and a settable body. wireForm joins the buffers from toBuffers into one
 * string, and headersOf flattens headers into ordered pairs, so both name case and position are
 * compared.
 */
#include <core/http/Message.hpp>

#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// The smallest message: a fixed first line, and a body the test can set.
class PlainMessage : public Message
{
public:
   void setBody(const std::string& body) { body_ = body; }
   bool resetMembersCalled = false;

protected:
   // The first line is "FIRST", a space and the version, so a fresh message begins "FIRST
   // HTTP/1.1".
   void appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const override
   {
      buffers.push_back(boost::asio::buffer(firstLine_));
      appendSpaceBuffer(buffers);
      appendHttpVersionBuffers(buffers);
   }
   // Records that reset() reached the subclass hook, which ResetReturnsToInitialState checks.
   void resetMembers() override { resetMembersCalled = true; }

private:
   std::string firstLine_ = "FIRST";
};

// The bytes are copied out while the message is still alive, so the result can be compared after
// the message changes.
std::string wireForm(const Message& message, const Header& overrideHeader = Header())
{
   std::string bytes;
   for (const boost::asio::const_buffer& buffer : message.toBuffers(overrideHeader))
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
   return bytes;
}

NamedValues headersOf(const Headers& headers)
{
   NamedValues values;
   for (const Header& header : headers)
      values.emplace_back(header.name, header.value);
   return values;
}

TEST(MessageTest, SetHeaderReplacesFirstMatchInPlaceWithCallersCase)
{
   PlainMessage message;
   message.addHeader("Accept", "*/*");
   message.setContentType("text/plain");
   message.addHeader("X-After", "1");

   // Lookup ignores case, so this lowercase name replaces the Content-Type header in its place and
   // keeps the caller's spelling; an absent name is appended, as X-New shows.
   message.setHeader("content-type", "text/html");
   EXPECT_EQ((NamedValues{{"Accept", "*/*"}, {"content-type", "text/html"}, {"X-After", "1"}}),
             headersOf(message.headers()));
   EXPECT_EQ("text/html", message.contentType());

   message.setHeader(Header("X-New", "n"));
   EXPECT_EQ("X-New", message.headers().back().name);
}

TEST(MessageTest, DuplicateHeadersAreReadFirstAndRewrittenOrRemovedTogether)
{
   PlainMessage message;
   message.addHeader("Set-Cookie", "a=1");
   message.addHeader(Header("Other", "o"));
   message.addHeaders({{"SET-COOKIE", "b=2"}});

   // Of duplicates, the first value is read; a missing header reads as an empty string.
   EXPECT_EQ("a=1", message.headerValue("set-cookie"));
   EXPECT_TRUE(message.containsHeader("SET-cookie"));
   EXPECT_EQ("", message.headerValue("Missing"));

   // replaceHeader rewrites every match, names included, but unlike setHeader it adds nothing when
   // no header matches.
   message.replaceHeader("set-cookie", "c=3");
   EXPECT_EQ((NamedValues{{"set-cookie", "c=3"}, {"Other", "o"}, {"set-cookie", "c=3"}}),
             headersOf(message.headers()));

   message.replaceHeader("Absent", "x");
   EXPECT_EQ(3u, message.headers().size());

   message.removeHeader("Set-Cookie");
   EXPECT_EQ((NamedValues{{"Other", "o"}}), headersOf(message.headers()));
}

TEST(MessageTest, HeaderNamesFoldOnlyAsciiLetters)
{
   // Only ASCII letters fold, so the non-ASCII bytes must match exactly; names are compared whole
   // and untrimmed, so a prefix or a trailing blank finds nothing.
   const Headers headers = {{"X-\xC3\xA9", "1"}, {"Content-Type", "t"}};
   EXPECT_TRUE(containsHeader(headers, "x-\xC3\xA9"));
   EXPECT_FALSE(containsHeader(headers, "x-\xC3\x89"));
   EXPECT_FALSE(containsHeader(headers, "Content-Typ"));
   EXPECT_EQ(headers.begin() + 1, findHeader(headers, "CONTENT-TYPE"));
   EXPECT_EQ(headers.end(), findHeader(headers, "Content-Type "));
}

TEST(MessageTest, ParseHeaderSplitsAtFirstColonBlank)
{
   struct Case
   {
      std::string line;
      bool parsed;
      std::string name;
      std::string value;
   };
   // Name and value are trimmed, a trailing "\r" included; the split is at the first ": ", so
   // later colons stay in the value, and a colon with no blank after it fails.
   const std::vector<Case> cases = {
       {"Host: example.com", true, "Host", "example.com"},
       {"  Name  :  a b  \r", true, "Name", "a b"},
       {"X: a: b", true, "X", "a: b"},
       {"X: ", true, "X", ""},
       {"Host:example.com", false, "", ""},
       {"no separator", false, "", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.line);
      // A failed parse must leave the output header untouched, and setHeaderLine then adds
      // nothing.
      Header header("untouched", "untouched");
      EXPECT_EQ(c.parsed, parseHeader(c.line, &header));
      EXPECT_EQ(c.parsed ? c.name : "untouched", header.name);
      EXPECT_EQ(c.parsed ? c.value : "untouched", header.value);

      PlainMessage message;
      message.setHeaderLine(c.line);
      EXPECT_EQ(c.parsed ? 1u : 0u, message.headers().size());
   }
}

TEST(MessageTest, ParseHeadersReadsOneBlock)
{
   std::istringstream input("\r\nA: 1\r\nno separator\r\n\nB: 2\r\n\r\nC: 3\r\n");
   Headers headers = {{"Earlier", "e"}};
   // Parsed headers are appended after those already present, lines without a separator are
   // dropped, and reading stops at the blank line after B, so C is never read.
   parseHeaders(input, &headers);
   EXPECT_EQ((NamedValues{{"Earlier", "e"}, {"A", "1"}, {"B", "2"}}), headersOf(headers));
}

TEST(MessageTest, ContentLengthReadsOnlyPlainUnsignedNumbers)
{
   // Only plain digits count: an absent header, a sign, blanks, letters or a value above the
   // uint64 maximum (one past it here) all read as 0.
   const std::vector<std::pair<std::string, std::uint64_t>> cases = {
       {"", 0},
       {"42", 42},
       {"5000000000", 5000000000ULL},
       {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
       {"18446744073709551616", 0},
       {"12ab", 0},
       {" 5", 0},
       {"5 ", 0},
       {"-1", 0},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.first);
      PlainMessage message;
      if (!c.first.empty())
         message.setHeader("content-length", c.first);
      EXPECT_EQ(c.second, message.contentLength());
   }
}

TEST(MessageTest, LengthsAreWrittenIn64BitsWithoutGroupingWhateverTheGlobalLocale)
{
   struct Grouping : std::numpunct<char>
   {
      char do_thousands_sep() const override { return ','; }
      std::string do_grouping() const override { return "\3"; }
   };
   // Runs in a child process so that changing the global locale cannot reach other tests; had the
   // global locale been used, the grouping facet would have written "5,000,000,000".
   int status = test::runInChild([] {
      std::locale::global(std::locale(std::locale::classic(), new Grouping));
      PlainMessage message;
      message.setContentLength(5000000000LL);
      message.setHeader("X-Count", std::int64_t(-1234567));
      bool ok = message.headerValue("Content-Length") == "5000000000" &&
                message.headerValue("X-Count") == "-1234567";
      return ok ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

TEST(MessageTest, WireFormHasNoAddedHeaders)
{
   PlainMessage message;
   EXPECT_EQ("FIRST HTTP/1.1\r\n\r\n", wireForm(message));

   message.setHttpVersion(1, 0);
   message.addHeader("A", "1");
   // A header with an empty name is left out of the wire form, and no Content-Length is added for
   // the body.
   message.addHeader("", "nameless");
   message.setBody("body\r\n");
   EXPECT_EQ("FIRST HTTP/1.0\r\nA: 1\r\n\r\nbody\r\n", wireForm(message));
}

TEST(MessageTest, OverrideHeaderReplacesExactNameAndComesLast)
{
   PlainMessage message;
   message.addHeader("Connection", "keep-alive");
   message.addHeader("connection", "other");
   message.addHeader("B", "2");
   // The override removes only headers whose name matches exactly, so "connection" stays while
   // "Connection" is dropped, and the override itself is written last.
   EXPECT_EQ("FIRST HTTP/1.1\r\nconnection: other\r\nB: 2\r\nConnection: close\r\n\r\n",
             wireForm(message, Header("Connection", "close")));
   // Asking again gives the same bytes: the buffers point at fresh copies.
   EXPECT_EQ("FIRST HTTP/1.1\r\nConnection: keep-alive\r\nconnection: other\r\nB: 2\r\n\r\n",
             wireForm(message));
}

TEST(MessageTest, ResetReturnsToInitialState)
{
   PlainMessage message;
   message.setHttpVersion(2, 0);
   message.addHeader("A", "1");
   message.setBody("x");
   // reset restores version 1.1, clears headers and body, and calls resetMembers.
   message.reset();
   EXPECT_EQ(1, message.httpVersionMajor());
   EXPECT_EQ(1, message.httpVersionMinor());
   EXPECT_TRUE(message.headers().empty());
   EXPECT_TRUE(message.body().empty());
   EXPECT_TRUE(message.resetMembersCalled);
}

TEST(MessageTest, TextFormUsesLineFeeds)
{
   PlainMessage message;
   message.addHeader("A", "1");
   message.addHeader("B", "2");
   message.setBody("text");
   std::ostringstream os;
   // The stream form has no first line and ends each header line, and the body, with "\n" only.
   os << message;
   EXPECT_EQ("A: 1\nB: 2\n\ntext\n", os.str());
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
