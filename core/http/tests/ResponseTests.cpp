/*
 * Checks how Response builds status lines, headers and bodies, mostly by comparing the exact bytes
 * that toBuffers yields. Tables cover reason phrases, header order with an override, HTML-escaped
 * error and redirect pages, caching and framing headers, cookies, and plain and gzip bodies; gzip
 * output is checked by running the system gunzip on it. A failing input stream must leave an
 * earlier response byte for byte unchanged. A matching ETag must turn the reply into a 304, and
 * numbers must be written without the global locale's digit grouping, which is tested in a child
 * process.
 */
#include <core/http/Response.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/Error.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

#include "ParsedRequests.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using boost::posix_time::ptime;

// The override goes straight to toBuffers. HeadersInOrderWithOverride shows it written after
// Content-Length, with the Connection header it stands in for left out.
std::string wireForm(const Message& message, const Header& overrideHeader = Header())
{
   std::string bytes;
   for (const boost::asio::const_buffer& buffer : message.toBuffers(overrideHeader))
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
   return bytes;
}

void parseRequest(const std::string& head, Request* pRequest)
{
   ASSERT_TRUE(test::parseRequestHead(head, pRequest));
}

// What the real gunzip makes of the bytes, run as a child process.
std::string gunzip(const std::string& compressed)
{
   // The compressed bytes go to a file in a temporary directory, and gunzip -c writes the result
   // into the pipe. A nonzero exit status throws, so a corrupt stream fails the test instead of
   // yielding short output.
   test::TempDir dir;
   const std::string path = dir.file("body.gz");
   {
      std::ofstream file(path, std::ios::binary);
      file << compressed;
   }
   std::string command = "gunzip -c '" + path + "'";
   FILE* pPipe = ::popen(command.c_str(), "r");
   if (!pPipe)
      throw std::runtime_error("popen failed");
   std::string output;
   char buffer[4096];
   std::size_t read;
   while ((read = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
      output.append(buffer, read);
   if (::pclose(pPipe) != 0)
      throw std::runtime_error("gunzip failed");
   return output;
}

// Content that compresses, but not to nothing: several buffers' worth.
std::string sampleContent(std::size_t size)
{
   std::string content;
   // Each step multiplies and adds in unsigned arithmetic, which wraps by definition, so the line
   // numbers vary and the text does not shrink to almost nothing.
   unsigned value = 1;
   while (content.size() < size)
   {
      value = value * 1103515245u + 12345u;
      content += "line " + std::to_string(value % 1000) + ": \xC3\xA9\t<tag/>\r\n";
   }
   // Lines are appended until at least size bytes exist and are then cut, so the last line may end
   // partway through.
   content.resize(size);
   return content;
}

TEST(ResponseTests, StatusLines)
{
   struct Case
   {
      int code;
      std::string customMessage;
      int minor;
      std::string expected;
   };
   // Known codes take their phrase from the table. The unknown 299 gets an empty phrase after the
   // blank, and a message that is set replaces the phrase.
   const Case cases[] = {
       {200, "", 1, "HTTP/1.1 200 OK\r\n\r\n"},
       {101, "", 1, "HTTP/1.1 101 SwitchingProtocols\r\n\r\n"},
       {206, "", 1, "HTTP/1.1 206 Partial Content\r\n\r\n"},
       {302, "", 1, "HTTP/1.1 302 Moved Temporarily\r\n\r\n"},
       {304, "", 0, "HTTP/1.0 304 Not Modified\r\n\r\n"},
       {416, "", 1, "HTTP/1.1 416 Range Not Satisfyable\r\n\r\n"},
       {504, "", 1, "HTTP/1.1 504 Gateway Timeout\r\n\r\n"},
       {299, "", 1, "HTTP/1.1 299 \r\n\r\n"},
       {404, "Gone Fishing", 1, "HTTP/1.1 404 Gone Fishing\r\n\r\n"},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setStatusCode(c.code);
      response.setHttpVersion(1, c.minor);
      if (!c.customMessage.empty())
         response.setStatusMessage(c.customMessage);
      EXPECT_EQ(c.expected, wireForm(response));
   }

   // The message is taken from the table when first read and then kept.
   Response response;
   // Reading statusMessage under the default 200 stores "OK", and a later setStatusCode does not
   // replace it.
   EXPECT_EQ("OK", response.statusMessage());
   response.setStatusCode(404);
   EXPECT_EQ("HTTP/1.1 404 OK\r\n\r\n", wireForm(response));

   // reset forgets it again.
   response.reset();
   response.setStatusCode(404);
   EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", wireForm(response));
}

TEST(ResponseTests, HeadersInOrderWithOverride)
{
   Response response;
   response.setContentType("text/plain");
   response.addHeader("X-Multi", "1");
   response.addHeader("X-Multi", "2");
   response.setHeader("Connection", "keep-alive");
   response.setHeader("content-type", "application/json");
   response.addHeader("connection", "lower");
   // setBody returns an Error that tests false on success.
   ASSERT_FALSE(response.setBody("{}"));

   // setHeader replaced Content-Type in place under its own lower-case name, and addHeader
   // appended. The override leaves out "Connection: keep-alive" and is written after
   // Content-Length, while the lower-case connection header added later stays.
   EXPECT_EQ("HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "X-Multi: 1\r\n"
             "X-Multi: 2\r\n"
             "connection: lower\r\n"
             "Content-Length: 2\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{}",
             wireForm(response, Header("Connection", "close")));
}

TEST(ResponseTests, ErrorPages)
{
   struct Case
   {
      int code;
      std::string message;
      std::string statusLine;
      std::string body;
   };
   // The message is HTML-escaped into the body, including quotes, the apostrophe and the slash. An
   // empty message gives an empty body, and CR LF pass through unchanged.
   const Case cases[] = {
       {404, "<script>alert('x')</script> & \"q\"", "HTTP/1.1 404 Not Found",
        "&lt;script&gt;alert(&#x27;x&#x27;)&lt;&#x2F;script&gt; &amp; &quot;q&quot;"},
       {400, "", "HTTP/1.1 400 Bad Request", ""},
       {503, "line 1\r\nline 2", "HTTP/1.1 503 Service Unavailable", "line 1\r\nline 2"},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setHeader("X-Before", "kept");
      // setError drops all of these caching, encoding and type headers and writes the body
      // uncompressed, while X-Before, set first, stays.
      response.setNoCacheHeaders();
      response.setHeader("ETag", "123");
      response.setHeader("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
      response.setContentEncoding(kGzipEncoding);
      response.addHeader("content-encoding", "deflate");
      response.setContentType("application/json");

      response.setError(c.code, c.message);
      EXPECT_EQ(c.statusLine + "\r\n" +
                    "X-Before: kept\r\n"
                    "Content-Type: text/html\r\n"
                    "Content-Length: " +
                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
                wireForm(response));
   }
}

TEST(ResponseTests, ErrorPageFromErrorAndNotFound)
{
   Response fromError;
   // The error's message becomes the body under status 500, here the 25-byte system text for
   // ENOENT.
   fromError.setError(systemError(ENOENT, ERROR_LOCATION));
   EXPECT_EQ("HTTP/1.1 500 Internal Server Error\r\n"
             "Content-Type: text/html\r\n"
             "Content-Length: 25\r\n\r\n"
             "No such file or directory",
             wireForm(fromError));

   Response notFound;
   // The path is escaped and " not found" is appended; the status is 404.
   notFound.setNotFoundError("/files/<x>?a=1&b=2");
   EXPECT_EQ(404, notFound.statusCode());
   EXPECT_EQ("&#x2F;files&#x2F;&lt;x&gt;?a=1&amp;b=2 not found", notFound.body());
}

TEST(ResponseTests, Redirects)
{
   struct Case
   {
      std::string requestHead;
      bool permanent;
      std::string location;
      std::string statusLine;
      std::string completed;
      std::string escapedBody;
   };
   // Relative locations resolve against the request's directory with "." and ".." removed. Host
   // and X-Forwarded-Proto give the authority and scheme, and an absolute URL is kept as given.
   const Case cases[] = {
       {"GET /dir/page?q=1 HTTP/1.1\r\nHost: example.org\r\n\r\n", false, "next?a=1&b=<2>",
        "HTTP/1.1 302 Moved Temporarily", "http://example.org/dir/next?a=1&b=<2>",
        "http:&#x2F;&#x2F;example.org&#x2F;dir&#x2F;next?a=1&amp;b=&lt;2&gt;"},
       // A line break would let the location add headers: it is cut there.
       {"GET /dir/page HTTP/1.1\r\nHost: example.org\r\n\r\n", true, "../up\r\nSet-Cookie: evil=1",
        "HTTP/1.1 301 Moved Permanently", "http://example.org/up",
        "http:&#x2F;&#x2F;example.org&#x2F;up"},
       {"GET /dir/page HTTP/1.1\r\nHost: example.org\r\n\r\n", false, "/x\ny",
        "HTTP/1.1 302 Moved Temporarily", "http://example.org/x",
        "http:&#x2F;&#x2F;example.org&#x2F;x"},
       {"GET /a/b HTTP/1.1\r\nHost: h:8787\r\nX-Forwarded-Proto: https\r\n\r\n", true, "c/./d",
        "HTTP/1.1 301 Moved Permanently", "https://h:8787/a/c/d",
        "https:&#x2F;&#x2F;h:8787&#x2F;a&#x2F;c&#x2F;d"},
       {"GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", false, "https://other.example/p?x=1",
        "HTTP/1.1 302 Moved Temporarily", "https://other.example/p?x=1",
        "https:&#x2F;&#x2F;other.example&#x2F;p?x=1"},
   };
   for (const Case& c : cases)
   {
      Request request;
      parseRequest(c.requestHead, &request);
      Response response;
      // This header is absent from every expected reply, so the redirect setters clear it.
      response.setHeader("Cache-Control", "public");
      if (c.permanent)
         response.setMovedPermanently(request, c.location);
      else
         response.setMovedTemporarily(request, c.location);

      // The body echoes the location escaped; the header carries it as is.
      const std::string& body = c.escapedBody;
      // Location is the last header, after Content-Length.
      EXPECT_EQ(c.statusLine + "\r\n" +
                    "Content-Type: text/html\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n" + "Location: " + c.completed + "\r\n\r\n" +
                    body,
                wireForm(response))
          << c.location;
   }
}

TEST(ResponseTests, NoCacheHeaders)
{
   Response response;
   response.setHeader("cache-control", "public");
   response.setNoCacheHeaders();
   // The lower-case cache-control set before is replaced, not joined by a second one.
   EXPECT_EQ("HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
             "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
             "Pragma: no-cache\r\n"
             "\r\n",
             wireForm(response));
}

TEST(ResponseTests, ClockBasedCachingHeaders)
{
   using boost::gregorian::days;
   struct Case
   {
      void (Response::*apply)();
      int expiresInDays;
      std::string cacheControl;
   };
   // Member pointers let both setters share one check. Each case gives the Expires offset in days
   // and the exact Cache-Control value.
   const Case cases[] = {
       {&Response::setPrivateCacheForeverHeaders, 365, "private, max-age=31536000"},
       {&Response::setCacheWithRevalidationHeaders, 0, "public, max-age=0, must-revalidate"},
   };
   // Expires is checked within a window, between the clock read before the call and the clock read
   // after it, each shifted by the given days, since the clock may tick during the call.
   auto check = [](Response& response, int expiresInDays, const std::string& cacheControl,
                   const ptime& before, const ptime& after) {
      EXPECT_EQ("Expires", response.headers().at(0).name);
      EXPECT_EQ("Cache-Control", response.headers().at(1).name);
      EXPECT_EQ(cacheControl, response.headerValue("Cache-Control"));
      EXPECT_FALSE(response.containsHeader("Pragma"));
      ptime expires = util::parseHttpDate(response.headerValue("Expires"));
      EXPECT_LE(before + days(expiresInDays), expires);
      EXPECT_GE(after + days(expiresInDays), expires);
   };

   for (const Case& c : cases)
   {
      Response response;
      const ptime before = boost::posix_time::second_clock::universal_time();
      (response.*c.apply)();
      const ptime after = boost::posix_time::second_clock::universal_time();
      check(response, c.expiresInDays, c.cacheControl, before, after);
   }

   Response response;
   const ptime before = boost::posix_time::second_clock::universal_time();
   response.setCacheForeverHeaders();
   const ptime after = boost::posix_time::second_clock::universal_time();
   // One year ahead; max-age 31536000 is 365 * 86400 seconds.
   check(response, 365, "public, max-age=31536000", before, after);

   response.setHeader("Last-Modified", "x");
   response.setHeader("ETag", "1");
   response.setHeader("Pragma", "no-cache");
   response.setHeader("X-Other", "kept");
   response.removeCachingHeaders();
   EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Other: kept\r\n\r\n", wireForm(response));
}

TEST(ResponseTests, FrameOptionsAndBrowserCompatibility)
{
   // An empty option or "none" denies framing, "same" allows the same origin, and "any" sets no
   // header. Anything else is taken as an origin for ALLOW-FROM.
   const std::pair<std::string, std::string> frameCases[] = {
       {"", "DENY"},
       {"none", "DENY"},
       {"same", "SAMEORIGIN"},
       {"any", ""},
       {"https://example.org", "ALLOW-FROM https://example.org"},
   };
   for (const auto& c : frameCases)
   {
      Response response;
      response.setFrameOptionHeaders(c.first);
      EXPECT_EQ(!c.second.empty(), response.containsHeader("X-Frame-Options")) << c.first;
      EXPECT_EQ(c.second, response.headerValue("X-Frame-Options")) << c.first;
   }

   // A chromeframe token gives chrome=1, and Trident alone gives IE=edge. The third agent, whose
   // tokens differ from those only in letter case, gets no header.
   const std::pair<std::string, std::string> agentCases[] = {
       {"Mozilla/4.0 (compatible; MSIE 8.0; Trident/4.0; chromeframe/11.0)", "chrome=1"},
       {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0)", "IE=edge"},
       {"Mozilla/5.0 (X11; Linux x86_64; ChromeFrame trident)", ""},
   };
   for (const auto& c : agentCases)
   {
      Request request;
      parseRequest("GET / HTTP/1.1\r\nUser-Agent: " + c.first + "\r\n\r\n", &request);
      Response response;
      response.setBrowserCompatible(request);
      EXPECT_EQ(!c.second.empty(), response.containsHeader("X-UA-Compatible")) << c.first;
      EXPECT_EQ(c.second, response.headerValue("X-UA-Compatible")) << c.first;
   }
}

TEST(ResponseTests, Cookies)
{
   Request request;
   parseRequest("GET / HTTP/1.1\r\n\r\n", &request);
   Response response;
   // true in the fifth position gives HttpOnly, and in the sixth gives secure.
   response.addCookie(Cookie(request, "a", "1", "/", true));
   response.addCookie(Cookie(request, "b", "2", "/p", false, true));
   EXPECT_EQ("HTTP/1.1 200 OK\r\n"
             "Set-Cookie: a=1; path=/; HttpOnly\r\n"
             "Set-Cookie: b=2; path=/p; secure\r\n"
             "\r\n",
             wireForm(response));
}

TEST(ResponseTests, PlainBodies)
{
   // The string with a NUL is built with an explicit length so every byte after the NUL is kept,
   // and Content-Length counts all ten.
   const std::string contents[] = {"", "x", "hello, world", sampleContent(1000),
                                   std::string("nul\0inside", 10)};
   for (const std::string& content : contents)
   {
      Response response;
      ASSERT_FALSE(response.setBody(content));
      EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                    "\r\n\r\n" + content,
                wireForm(response));
   }

   // Only the exact "gzip" compresses.
   Response upperCase;
   upperCase.setContentEncoding("GZIP");
   ASSERT_FALSE(upperCase.setBody("plain"));
   EXPECT_EQ("plain", upperCase.body());

   Response unencoded;
   unencoded.setContentEncoding(kGzipEncoding);
   // setBodyUnencoded stores the bytes as given even with gzip set, and no Content-Encoding header
   // is written.
   unencoded.setBodyUnencoded("raw");
   EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nraw", wireForm(unencoded));
}

TEST(ResponseTests, GzipBodiesReadBackByGunzip)
{
   // The empty and one-byte bodies must still produce a complete gzip stream, and the 100000-byte
   // body must survive many compressor calls.
   const std::string contents[] = {"", "x", "hello, world", sampleContent(100000)};
   for (const std::string& content : contents)
   {
      Response response;
      response.setContentEncoding(kGzipEncoding);
      ASSERT_FALSE(response.setBody(content));

      const std::string& body = response.body();
      // One gzip member: magic, deflate, no name or comment, time 0.
      ASSERT_GE(body.size(), 18u);
      EXPECT_EQ(std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), body.substr(0, 8));
      EXPECT_EQ(std::to_string(body.size()), response.headerValue("Content-Length"));
      EXPECT_EQ("gzip", response.headerValue("Content-Encoding"));
      EXPECT_EQ(content, gunzip(body)) << content.size();
   }

   // The stream form with a buffer smaller than the compressor's.
   const std::string content = sampleContent(20000);
   std::istringstream input(content);
   Response response;
   response.setContentEncoding(kGzipEncoding);
   // A read size of 7, below the compressor's buffer, makes setBody feed the content in many small
   // pieces.
   ASSERT_FALSE(response.setBody(input, NullOutputFilter(), 7));
   EXPECT_EQ(content, gunzip(response.body()));
}

// Hands out a few bytes and then fails, as a disk read may.
class FailingBuffer : public std::streambuf
{
public:
   // The get area covers the seven bytes of "partial"; once they are read, underflow is called and
   // throws.
   FailingBuffer() : data_("partial") { setg(&data_[0], &data_[0], &data_[0] + data_.size()); }

protected:
   int_type underflow() override { throw std::runtime_error("read failed"); }

private:
   std::string data_;
};

TEST(ResponseTests, BodyWriterFailureLeavesResponseUnchanged)
{
   // For gzip the encoding is set both before and after setBodyUnencoded, so it is in force when
   // the failing setBody below runs.
   for (const char* encoding : {"", "gzip"})
   {
      Response response;
      if (*encoding)
         response.setContentEncoding(encoding);
      response.setBodyUnencoded("old");
      if (*encoding)
         response.setContentEncoding(encoding);
      const std::string before = wireForm(response);

      FailingBuffer buffer;
      std::istream failing(&buffer);
      // The thrown read error comes back as an EIO system error with the exception text in its
      // "what" property, not as an exception.
      Error error = response.setBody(failing, NullOutputFilter(), 4);
      EXPECT_EQ(EIO, error.code().value());
      EXPECT_EQ(boost::system::system_category(), error.code().category());
      EXPECT_FALSE(error.getProperty("what").empty());
      EXPECT_EQ(before, wireForm(response));

      // A stream that never opened must fail the same way and again leave the response as it was.
      std::ifstream missing("/nonexistent/kestrad/body");
      error = response.setBody(missing, NullOutputFilter(), 128);
      EXPECT_EQ(EIO, error.code().value());
      EXPECT_FALSE(error.getProperty("what").empty());
      EXPECT_EQ(before, wireForm(response));
   }
}

TEST(ResponseTests, ETags)
{
   // The tag is written as a decimal number computed from the content, and empty content gives
   // "0".
   EXPECT_EQ("891568578", Response::eTagForContent("abc"));
   EXPECT_EQ("0", Response::eTagForContent(""));

   struct Case
   {
      std::string ifNoneMatch;
      bool gzip;
      int status;
   };
   // Only the exact unquoted tag matches; a quoted tag or no header gives 200. The tag comes from
   // the unencoded content, so gzip does not change it.
   const Case cases[] = {
       {"891568578", false, 304}, {"891568578", true, 304}, {"\"891568578\"", false, 200},
       {"", false, 200},          {"", true, 200},
   };
   for (const Case& c : cases)
   {
      Request request;
      std::string head = "GET /data HTTP/1.1\r\n";
      if (!c.ifNoneMatch.empty())
         head += "If-None-Match: " + c.ifNoneMatch + "\r\n";
      parseRequest(head + "\r\n", &request);

      Response response;
      response.setContentType("text/plain");
      if (c.gzip)
         response.setContentEncoding(kGzipEncoding);
      // An earlier body is set so that a 304 can be seen to leave it in place.
      response.setBodyUnencoded("earlier");
      if (c.gzip)
         response.setContentEncoding(kGzipEncoding);
      ASSERT_FALSE(response.setCacheableBody("abc", request));

      EXPECT_EQ(c.status, response.statusCode()) << c.ifNoneMatch;
      EXPECT_EQ("891568578", response.headerValue("ETag"));
      // A 304 keeps the earlier body and its length of 7 and drops Content-Type, while ETag is set
      // in both cases.
      if (c.status == 304)
      {
         EXPECT_FALSE(response.containsHeader("Content-Type"));
         EXPECT_EQ("earlier", response.body());
         EXPECT_EQ("7", response.headerValue("Content-Length"));
      }
      else
      {
         EXPECT_EQ("text/plain", response.contentType());
         EXPECT_EQ("abc", c.gzip ? gunzip(response.body()) : response.body());
         EXPECT_EQ(std::to_string(response.body().size()), response.headerValue("Content-Length"));
      }
   }
}

TEST(ResponseTests, AssignCopiesWithExtraHeaders)
{
   Response original;
   original.setStatusCode(404);
   original.setStatusMessage("Missing");
   original.setHttpVersion(1, 0);
   original.setHeader("Server", "inner");
   original.setHeader("X-A", "a");
   original.setBodyUnencoded("body");

   Response copy;
   copy.setHeader("X-Dropped", "1");
   // assign copies the status, message, version, headers and body and drops the target's own
   // headers. An extra header replaces a same-named one in place, ignoring case, and the remaining
   // extras follow Content-Length.
   copy.assign(original, {Header("server", "outer"), Header("Date", "today")});
   EXPECT_EQ("HTTP/1.0 404 Missing\r\n"
             "server: outer\r\n"
             "X-A: a\r\n"
             "Content-Length: 4\r\n"
             "Date: today\r\n"
             "\r\n"
             "body",
             wireForm(copy));
}

TEST(ResponseTests, TextForm)
{
   Response response;
   response.setStatusCode(404);
   response.setHeader("X-A", "a");
   response.setBodyUnencoded("body");
   std::ostringstream text;
   text << response;
   // In the text form, CR LF become LF, and a newline follows the body.
   EXPECT_EQ("HTTP/1.1 404 Not Found\nX-A: a\nContent-Length: 4\n\nbody\n", text.str());
}

// A locale that groups digits, as many national locales do.
struct GroupingPunct : std::numpunct<char>
{
   char do_thousands_sep() const override { return ','; }
   std::string do_grouping() const override { return "\3"; }
};

TEST(ResponseTests, NumbersIgnoreTheGlobalLocale)
{
   // The global locale is process-wide: change it in a child only.
   int status = test::runInChild([] {
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
      Response response;
      response.setStatusCode(1000);
      if (response.setBody(std::string(123456, 'x')))
         return 2;
      std::string wire = wireForm(response);
      // With grouping in force, 1000 and 123456 would read "1,000" and "123,456". The head demands
      // plain digits, and the unknown code 1000 has an empty phrase.
      const std::string head = "HTTP/1.1 1000 \r\nContent-Length: 123456\r\n\r\n";
      return wire.compare(0, head.size(), head) == 0 ? 0 : 3;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
