/*
 * Drives RequestParser through a table of requests. Each request is split into a head the parser
 * must accept and a tail where it must stop, and the test checks both where it stopped and what it
 * stored in the Request. Every case runs once byte by byte and three more times cut into chunks of
 * random size, so a result must not depend on where reads split the input. Size limits are probed
 * with generated lines and blocks built to exact byte counts. Separate tests cover the
 * Transfer-Encoding flag, the refusal of bytes after completion, and reset.
 */
#include <core/http/RequestParser.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace {

using Result = RequestParser::Result;
using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct Outcome
{
   // Stays kMore when the input runs out before any byte gives a result.
   Result result = RequestParser::kMore;
   // Index of the byte that gave a result other than kMore; the input's size
   // when every byte gave kMore.
   std::size_t stoppedAt = 0;
   // Read from the parser at the stopping byte, or after the last byte when no result came.
   std::int64_t contentLength = 0;
};

// Feeds the input the way the connection does: chunk by chunk as reads
// deliver them, byte by byte within a chunk, stopping at the first result
// that is not kMore. Chunk sizes of 0 mean one byte at a time.
Outcome feed(const std::string& input, Request& request, std::mt19937* pRandom = nullptr)
{
   RequestParser parser;
   Outcome outcome;
   std::size_t pos = 0;
   while (pos < input.size())
   {
      // Without a generator each chunk holds one byte; with one, its size is drawn from 1 to 700,
      // and substr trims the last chunk at the input's end.
      std::size_t chunk = 1;
      if (pRandom)
         chunk = std::uniform_int_distribution<std::size_t>(1, 700)(*pRandom);
      std::string received = input.substr(pos, chunk);
      for (char c : received)
      {
         Result result = parser.consume(request, c);
         if (result != RequestParser::kMore)
         {
            outcome.result = result;
            // pos has not yet been advanced for this byte, so it indexes the deciding byte. For
            // example, a malformed case with a six-byte head stops at 6.
            outcome.stoppedAt = pos;
            outcome.contentLength = parser.contentLength();
            return outcome;
         }
         ++pos;
      }
   }
   outcome.stoppedAt = input.size();
   outcome.contentLength = parser.contentLength();
   return outcome;
}

NamedValues headersOf(const Request& request)
{
   NamedValues headers;
   for (const Header& header : request.headers())
      headers.emplace_back(header.name, header.value);
   return headers;
}

// The fixed parts "GET /" and " HTTP/1.1\r\n" take 5 + 11 = 16 bytes, so totalBytes must be at
// least 16. For example, 20 gives the target "/aaaa".
std::string requestLine(std::size_t totalBytes)
{
   // "GET /" + target + " HTTP/1.1\r\n"
   return "GET /" + std::string(totalBytes - 16, 'a') + " HTTP/1.1\r\n";
}

// The name, ": " and CR LF take name.size() + 4 bytes. For example, name "X" with totalBytes 10
// gives "X: vvvvv\r\n", with five v's.
std::string headerLine(const std::string& name, std::size_t totalBytes)
{
   // name + ": " + value + "\r\n"
   return name + ": " + std::string(totalBytes - name.size() - 4, 'v') + "\r\n";
}

// Names run X-0, X-1 and so on, so no two lines share a name; each line is eight or more bytes.
std::string headerLines(std::size_t count)
{
   std::string lines;
   for (std::size_t i = 0; i < count; ++i)
      lines += "X-" + std::to_string(i) + ": v\r\n";
   return lines;
}

// A block of exactly totalBytes: seven full-size lines, one to fill up, CR LF.
std::string headerBlock(std::size_t totalBytes)
{
   // The seven full lines take 7 * kMaxHeaderLineBytes. X-Last gets what remains after the two
   // bytes kept for the blank line, so that remainder must be at least ten, X-Last's own name,
   // colon, blank and CR LF.
   std::string block;
   for (int i = 0; i < 7; ++i)
      block += headerLine("X-" + std::to_string(i), RequestParser::kMaxHeaderLineBytes);
   block += headerLine("X-Last", totalBytes - block.size() - 2);
   return block + "\r\n";
}

// What a complete request must have been filled with.
struct Parsed
{
   // The defaults describe an HTTP/1.1 request with no checked headers and a content length of 0.
   Parsed(std::string method, std::string uri, NamedValues headers = {},
          std::int64_t contentLength = 0, int major = 1, int minor = 1)
       : method(std::move(method)), uri(std::move(uri)), headers(std::move(headers)),
         contentLength(contentLength), major(major), minor(minor)
   {}

   std::string method;
   std::string uri;
   NamedValues headers;
   std::int64_t contentLength;
   int major;
   int minor;
};

struct ParserCase
{
   std::string name;
   // The parser accepts every byte of head. A malformed request is refused
   // at the first byte of tail; a complete one completes on head's last
   // byte, and its tail is body that the parser never sees.
   std::string head;
   std::string tail;
   // kMore marks a request that is well-formed so far but never reaches its blank line.
   Result result;
   Parsed parsed;
};

// The body goes into tail and is appended to the input. Since the parser completes on head's last
// byte, feed returns before any body byte reaches consume.
ParserCase complete(std::string name, std::string head, Parsed parsed, std::string body = "")
{
   return {std::move(name), std::move(head), std::move(body), RequestParser::kComplete,
           std::move(parsed)};
}

// Parsed is left empty because the fields of a refused request are never checked.
ParserCase malformed(std::string name, std::string head, std::string tail)
{
   return {std::move(name), std::move(head), std::move(tail), RequestParser::kMalformed,
           Parsed("", "")};
}

// The tail is empty, and the run must reach the end of the head still answering kMore.
ParserCase incomplete(std::string name, std::string head)
{
   return {std::move(name), std::move(head), "", RequestParser::kMore, Parsed("", "")};
}

// The limit cases take their lengths from the parser's own constants, so they follow any change to
// those constants.
std::vector<ParserCase> parserCases()
{
   const std::string get = "GET / HTTP/1.1\r\n";
   const std::size_t lineMax = RequestParser::kMaxRequestLineBytes;
   const std::size_t headerMax = RequestParser::kMaxHeaderLineBytes;
   const std::size_t blockMax = RequestParser::kMaxHeaderBlockBytes;
   // One byte over the limit. The head below is cut at lineMax bytes, so the first tail byte, the
   // final LF, is where refusal must come.
   const std::string longLine = requestLine(lineMax + 1);
   // A header line of headerMax + 1 bytes, counting its CR LF. The case below expects refusal at
   // the byte after headerMax of them, which is that line's final LF.
   const std::string longHeader = get + headerLine("X", headerMax + 1);
   // The block limit is measured without the request line. headerBlock alone holds blockMax + 1
   // bytes here, and refusal is expected only at its final LF.
   const std::string longBlock = get + headerBlock(blockMax + 1);

   // Well-formed requests come first, then refusals at a single byte, then limits. Each limit is
   // met exactly once and passed by exactly one byte.
   return {
       complete("well-formed GET", "GET /index.html?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
                Parsed("GET", "/index.html?x=1", {{"Host", "example.com"}})),
       complete("no headers, version 1.0", "POST /a HTTP/1.0\r\n\r\n",
                Parsed("POST", "/a", {}, 0, 1, 0)),
       complete("version stored as read", "GET / HTTP/2.5\r\n\r\n",
                Parsed("GET", "/", {}, 0, 2, 5)),
       complete("three-digit version numbers", "GET / HTTP/999.010\r\n\r\n",
                Parsed("GET", "/", {}, 0, 999, 10)),
       complete("second blank ends an empty target", "GET  HTTP/1.1\r\n\r\n", Parsed("GET", "")),
       complete("target keeps bytes of 128 and more", "GET /\xC3\xA9\xFF HTTP/1.1\r\n\r\n",
                Parsed("GET", "/\xC3\xA9\xFF")),
       complete("header value keeps high bytes and trailing blanks",
                get + "X-A: \xC3\xA9 x  \r\n\r\n", Parsed("GET", "/", {{"X-A", "\xC3\xA9 x  "}})),
       complete("empty header value", get + "X-A: \r\n\r\n", Parsed("GET", "/", {{"X-A", ""}})),
       complete("continuation appended without blank",
                get + "X-A: one\r\n \t two\r\nX-B: b\r\n\r\n",
                Parsed("GET", "/", {{"X-A", "onetwo"}, {"X-B", "b"}})),
       complete("lower-case content-length", get + "content-length: 5\r\n\r\n",
                Parsed("GET", "/", {{"content-length", "5"}}, 5)),
       complete("content-length 0", get + "Content-Length: 0\r\n\r\n",
                Parsed("GET", "/", {{"Content-Length", "0"}}, 0)),
       complete("repeated content-length of the same value",
                get + "Content-Length: 7\r\nCONTENT-LENGTH: 07\r\n\r\n",
                Parsed("GET", "/", {{"Content-Length", "7"}, {"CONTENT-LENGTH", "07"}}, 7)),
       complete("64-bit content-length", get + "Content-Length: 9223372036854775807\r\n\r\n",
                Parsed("GET", "/", {{"Content-Length", "9223372036854775807"}}, INT64_MAX)),
       complete("body bytes are left to the caller", get + "Content-Length: 4\r\n\r\n",
                Parsed("GET", "/", {{"Content-Length", "4"}}, 4), "abcd"),
       incomplete("incomplete header block", get + "Host: x\r\n"),

       malformed("lower-case protocol name", "GET / ", "http/1.1\r\n\r\n"),
       malformed("other protocol name", "GET / HTTP", "S/1.1\r\n\r\n"),
       malformed("missing minor version", "GET / HTTP/1", "\r\n\r\n"),
       malformed("missing major version", "GET / HTTP/", ".1\r\n\r\n"),
       malformed("four-digit major version", "GET / HTTP/100", "0.1\r\n\r\n"),
       malformed("four-digit minor version", "GET / HTTP/1.000", "1\r\n\r\n"),
       malformed("bare LF ends the request line", "GET / HTTP/1.1", "\n\r\n"),
       malformed("bare LF ends a header line", get + "Host: x", "\n\r\n"),
       malformed("bare LF ends the header block", get + "Host: x\r\n", "\n"),
       malformed("no blank after colon", get + "Host:", "x\r\n\r\n"),
       malformed("blank before colon", get + "Host", " : x\r\n\r\n"),
       malformed("tab inside a value", get + "Host: a", "\tb\r\n\r\n"),
       malformed("DEL inside a value", get + "Host: a", "\x7F\r\n\r\n"),
       malformed("separator in the method", "GE", "/T / HTTP/1.1\r\n\r\n"),
       malformed("empty method", "", " / HTTP/1.1\r\n\r\n"),
       malformed("high byte in the method", "GE", "\xC3\x89T / HTTP/1.1\r\n\r\n"),
       malformed("high byte in a header name", get + "Ho", "\xC3\xA9st: x\r\n\r\n"),
       malformed("control in the target", "GET /a", "\x01 HTTP/1.1\r\n\r\n"),
       malformed("continuation before the first header", get, " x\r\n\r\n"),
       malformed("continuation after content-length", get + "Content-Length: 5\r\n", " 5\r\n\r\n"),
       malformed("content-length with trailing blank", get + "Content-Length: 5 ", "\r\n\r\n"),
       malformed("content-length with letters", get + "Content-Length: 5a", "\r\n\r\n"),
       malformed("negative content-length", get + "Content-Length: -1", "\r\n\r\n"),
       malformed("signed content-length", get + "Content-Length: +5", "\r\n\r\n"),
       malformed("empty content-length", get + "Content-Length: ", "\r\n\r\n"),
       // Whichever of the two a peer's proxy believed, the body would be
       // framed differently here.
       malformed("two content-lengths that differ", get + "Content-Length: 7\r\nCONTENT-LENGTH: 3",
                 "\r\n\r\n"),
       malformed("content-length beyond 64 bits", get + "Content-Length: 9223372036854775808",
                 "\r\n\r\n"),

       complete("request line at its limit", requestLine(lineMax) + "\r\n",
                Parsed("GET", "/" + std::string(lineMax - 16, 'a'))),
       malformed("request line over its limit", longLine.substr(0, lineMax),
                 longLine.substr(lineMax)),
       complete("header line at its limit", get + headerLine("X", headerMax) + "\r\n",
                Parsed("GET", "/", {{"X", std::string(headerMax - 5, 'v')}})),
       malformed("header line over its limit", longHeader.substr(0, get.size() + headerMax),
                 longHeader.substr(get.size() + headerMax) + "\r\n"),
       complete("header block at its limit", get + headerBlock(blockMax), Parsed("GET", "/")),
       malformed("header block over its limit", longBlock.substr(0, longBlock.size() - 1), "\n"),
       complete("as many headers as allowed",
                get + headerLines(RequestParser::kMaxHeaders) + "\r\n", Parsed("GET", "/")),
       malformed("one header too many", get + headerLines(RequestParser::kMaxHeaders),
                 "X: y\r\n\r\n"),
   };
}

TEST(RequestParserTest, ParsesOrRefusesByteByByteAndInChunks)
{
   // A fixed seed gives the same chunk sizes on every run, so a failure can be repeated.
   std::mt19937 random(20240611);
   for (const ParserCase& c : parserCases())
   {
      SCOPED_TRACE(c.name);
      const std::string input = c.head + c.tail;
      // A complete request stops on head's last byte, a malformed one on tail's first byte at
      // index head.size(), and an incomplete one runs through all the input. For example, "empty
      // method" has an empty head, so it must stop at 0, on the leading blank.
      const std::size_t expectedStop = c.result == RequestParser::kComplete    ? c.head.size() - 1
                                       : c.result == RequestParser::kMalformed ? c.head.size()
                                                                               : input.size();
      // Byte by byte once, then in random chunks a few times.
      for (int round = 0; round < 4; ++round)
      {
         SCOPED_TRACE(round == 0 ? "byte by byte" : "random chunks");
         Request request;
         // A fresh Request each round, because the parser writes into the request as it goes.
         Outcome outcome = feed(input, request, round == 0 ? nullptr : &random);
         EXPECT_EQ(c.result, outcome.result);
         EXPECT_EQ(expectedStop, outcome.stoppedAt);
         if (c.result != RequestParser::kComplete)
            continue;

         EXPECT_EQ(c.parsed.method, request.method());
         EXPECT_EQ(c.parsed.uri, request.uri());
         EXPECT_EQ(c.parsed.major, request.httpVersionMajor());
         EXPECT_EQ(c.parsed.minor, request.httpVersionMinor());
         // Cases that list no headers skip this check, so the limit cases need not spell out every
         // header the parser stored.
         if (!c.parsed.headers.empty())
         {
            EXPECT_EQ(c.parsed.headers, headersOf(request));
         }
         EXPECT_EQ(c.parsed.contentLength, outcome.contentLength);
      }
   }
}

TEST(RequestParserTest, TransferEncodingIsNotedWhateverItsValue)
{
   const std::string get = "GET / HTTP/1.1\r\n";
   // Only a header named exactly Transfer-Encoding, in any letter case, sets the flag. Its value,
   // even an empty one, and a Content-Length beside it make no difference.
   const std::pair<std::string, bool> cases[] = {
       {get + "\r\n", false},
       {get + "Transfer-Encoding: chunked\r\n\r\n", true},
       {get + "transfer-encoding: identity\r\nContent-Length: 3\r\n\r\n", true},
       {get + "TRANSFER-ENCODING: \r\n\r\n", true},
       {get + "Transfer-Encodings: chunked\r\n\r\n", false},
       {get + "X-Transfer-Encoding: chunked\r\n\r\n", false},
   };
   for (const auto& c : cases)
   {
      Request request;
      RequestParser parser;
      Result result = RequestParser::kMore;
      for (char ch : c.first)
         result = parser.consume(request, ch);
      EXPECT_EQ(RequestParser::kComplete, result) << c.first;
      EXPECT_EQ(c.second, parser.hasTransferEncoding()) << c.first;
      // reset must clear the flag along with the parse state.
      parser.reset();
      EXPECT_FALSE(parser.hasTransferEncoding());
   }
}

TEST(RequestParserTest, BytesAfterCompletionAreRefusedAndResetStartsOver)
{
   Request request;
   RequestParser parser;
   const std::string first = "PUT /a HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
   Result result = RequestParser::kMore;
   for (char c : first)
      result = parser.consume(request, c);
   ASSERT_EQ(RequestParser::kComplete, result);
   EXPECT_EQ(12, parser.contentLength());
   // The flag is set here only so that reset below can be seen to clear it.
   parser.setBodyFlag(true);

   // The body belongs to the connection, not to the parser.
   EXPECT_EQ(RequestParser::kMalformed, parser.consume(request, 'x'));

   // reset clears the content length and the body flag. The Request is reset separately before the
   // next request is fed into it.
   parser.reset();
   EXPECT_EQ(0, parser.contentLength());
   EXPECT_FALSE(parser.bodyFlag());
   request.reset();
   for (char c : std::string("GET /b HTTP/1.0\r\n\r\n"))
      result = parser.consume(request, c);
   EXPECT_EQ(RequestParser::kComplete, result);
   EXPECT_EQ("GET", request.method());
   EXPECT_EQ("/b", request.uri());
   // A request without Content-Length reports 0, not the previous request's 12.
   EXPECT_EQ(0, parser.contentLength());
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
