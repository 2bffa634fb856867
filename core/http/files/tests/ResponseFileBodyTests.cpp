/*
 * Tests drive Response's file, body and range setters with requests built by makeRequest from a
 * path and raw header lines ending in CRLF, then check the status, headers and body. Files live in
 * a TempDir that each test makes for itself. Gzip bodies are inflated again by gunzip, so the
 * tests compare the text that comes back rather than compressed bytes. Range cases pass content in
 * memory; only the last test reads a range from disk.
 */
#include <core/http/Response.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

#include "../../tests/ParsedRequests.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using test::TempDir;

// Chains a gzip_decompressor in front of the string stream and copies everything through, so a
// compressed body can be compared with the text it came from.
std::string gunzip(const std::string& compressed)
{
   std::istringstream input(compressed);
   boost::iostreams::filtering_istream decompressed;
   decompressed.push(boost::iostreams::gzip_decompressor());
   decompressed.push(input);
   std::ostringstream output;
   boost::iostreams::copy(decompressed, output);
   return output.str();
}

FilePath writeFile(const TempDir& dir, const std::string& name, const std::string& content)
{
   // Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of this
   // statement, so the file is complete before any test reads it.
   std::ofstream(dir.file(name), std::ios::binary) << content;
   return FilePath(dir.file(name));
}

// Compresses well but needs several of the body writer's small buffers.
std::string sampleContent()
{
   std::string content;
   // Each line is 21 bytes, so 400 of them make 8400 bytes, far beyond one 128-byte buffer; with
   // only 7 distinct lines, gzip shrinks the text a lot.
   for (int i = 0; i < 400; ++i)
      content += "line " + std::to_string(i % 7) + " of the sample\n";
   return content;
}

class ResponseFileBodyTests : public test::RequestParsingTest
{};

TEST_F(ResponseFileBodyTests, FileIsCompressedOnlyWhenGzipIsAccepted)
{
   TempDir dir;
   const std::string content = sampleContent();
   FilePath page = writeFile(dir, "page.html", content);

   Response compressed;
   compressed.setFile(page, makeRequest("/page.html", "Accept-Encoding: gzip, deflate\r\n"));
   EXPECT_EQ(200, compressed.statusCode());
   EXPECT_EQ("text/html", compressed.contentType());
   EXPECT_EQ("gzip", compressed.contentEncoding());
   EXPECT_LT(compressed.body().size(), content.size());
   // Content-Length counts the compressed bytes actually sent, not the file's size.
   EXPECT_EQ(std::to_string(compressed.body().size()), compressed.headerValue("Content-Length"));
   EXPECT_EQ(content, gunzip(compressed.body()));

   Response plain;
   plain.setFile(page, makeRequest("/page.html", "Accept-Encoding: deflate\r\n"));
   EXPECT_EQ("", plain.contentEncoding());
   EXPECT_EQ(content, plain.body());
   EXPECT_EQ(std::to_string(content.size()), plain.headerValue("Content-Length"));

   // A name that tells nothing gives plain text.
   Response unnamed;
   unnamed.setFile(writeFile(dir, "README", "x"), makeRequest("/README"));
   EXPECT_EQ("text/plain", unnamed.contentType());
}

TEST_F(ResponseFileBodyTests, MissingAndUnreadableFiles)
{
   TempDir dir;
   Response missing;
   // The not-found text keeps the whole URI, query included, and is HTML-escaped.
   missing.setFile(FilePath(dir.file("gone.txt")), makeRequest("/gone.txt?x=1"));
   EXPECT_EQ(404, missing.statusCode());
   EXPECT_EQ(string_utils::htmlEscape("/gone.txt?x=1 not found"), missing.body());

   // A directory exists but cannot be read as a file.
   Response unreadable;
   // A directory passes the exists() check, so the failure comes from opening it (EISDIR) and
   // becomes a 500 whose body is the system message. The expectation on the next lines shows that
   // the error page drops the gzip encoding set just before.
   unreadable.setFile(FilePath(dir.path()), makeRequest("/dir", "Accept-Encoding: gzip\r\n"));
   EXPECT_EQ(500, unreadable.statusCode());
   EXPECT_EQ(std::strerror(EISDIR), unreadable.body());
   EXPECT_EQ("", unreadable.contentEncoding());

   Response body;
   // The path-based setBody reports the open failure as its own Error and tags it with the path.
   Error error = body.setBody(FilePath(dir.file("gone.txt")), NullOutputFilter(), 128);
   EXPECT_EQ(ENOENT, error.code().value());
   EXPECT_EQ(dir.file("gone.txt"), error.getProperty("path"));
}

TEST_F(ResponseFileBodyTests, CacheableFileRevalidatesByModificationTime)
{
   TempDir dir;
   FilePath file = writeFile(dir, "style.css", "body {}");
   // A fixed time lets the test build the exact If-Modified-Since date. The check is an equality,
   // so a date one second older still gets the full body.
   file.setLastWriteTime(1500000000);
   const std::string lastModified = util::httpDate(boost::posix_time::from_time_t(1500000000));

   Response fresh;
   fresh.setCacheableFile(file,
                          makeRequest("/style.css", "If-Modified-Since: " + lastModified + "\r\n"));
   EXPECT_EQ(304, fresh.statusCode());
   EXPECT_EQ(lastModified, fresh.headerValue("Last-Modified"));
   EXPECT_FALSE(fresh.containsHeader("Content-Type"));
   EXPECT_EQ("", fresh.body());

   const std::string older = util::httpDate(boost::posix_time::from_time_t(1499999999));
   // Both the absent header and the older date fall through to a full 200 response that still
   // carries Last-Modified.
   for (const std::string& headers : {std::string(), "If-Modified-Since: " + older + "\r\n"})
   {
      Response stale;
      stale.setCacheableFile(file, makeRequest("/style.css", headers));
      EXPECT_EQ(200, stale.statusCode()) << headers;
      EXPECT_EQ(lastModified, stale.headerValue("Last-Modified"));
      EXPECT_EQ("text/css", stale.contentType());
      EXPECT_EQ("body {}", stale.body());
   }

   Response missing;
   missing.setCacheableFile(FilePath(dir.file("gone.css")), makeRequest("/gone.css"));
   EXPECT_EQ(404, missing.statusCode());
   // A missing file answers 404 before any Last-Modified header is set.
   EXPECT_FALSE(missing.containsHeader("Last-Modified"));
}

TEST_F(ResponseFileBodyTests, CacheableBodyOfAFileUsesItsETag)
{
   TempDir dir;
   FilePath file = writeFile(dir, "data.json", "{\"a\":1}");
   // Reading the file gives the same string, so its tag matches one computed from the text
   // directly; an Error tests false on success, hence ASSERT_FALSE.
   const std::string eTag = Response::eTagForContent("{\"a\":1}");

   Response first;
   ASSERT_FALSE(first.setCacheableBody(file, makeRequest("/data.json")));
   EXPECT_EQ(eTag, first.headerValue("ETag"));
   EXPECT_EQ("{\"a\":1}", first.body());

   Response again;
   ASSERT_FALSE(
       again.setCacheableBody(file, makeRequest("/data.json", "If-None-Match: " + eTag + "\r\n")));
   EXPECT_EQ(304, again.statusCode());
   EXPECT_EQ("", again.body());

   Response missing;
   EXPECT_EQ(
       ENOENT,
       missing.setCacheableBody(FilePath(dir.file("gone")), makeRequest("/gone")).code().value());
}

TEST_F(ResponseFileBodyTests, DynamicHtmlIsNeverCached)
{
   const std::string html = "<html>" + sampleContent() + "</html>";
   Response plain;
   plain.setDynamicHtml(html, makeRequest("/"));
   EXPECT_EQ("text/html", plain.contentType());
   EXPECT_EQ("no-cache", plain.headerValue("Pragma"));
   EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate", plain.headerValue("Cache-Control"));
   EXPECT_EQ(html, plain.body());

   Response compressed;
   compressed.setDynamicHtml(html, makeRequest("/", "Accept-Encoding: gzip\r\n"));
   EXPECT_EQ("gzip", compressed.contentEncoding());
   EXPECT_EQ(html, gunzip(compressed.body()));
}

TEST_F(ResponseFileBodyTests, SatisfiableRanges)
{
   // Traces: "-3" has no first, so first = 10 - min(3, 10) = 7 and last = 9.
   // "-18446744073709551615" gives 10 - 10 = 0. An end past 9 is cut to 9.
   const std::string content = "0123456789";
   struct Case
   {
      std::string range;
      std::string contentRange;
      std::string body;
   } cases[] = {
       {"bytes=0-9", "bytes 0-9/10", content},
       {"bytes=2-4", "bytes 2-4/10", "234"},
       {"bytes=5-", "bytes 5-9/10", "56789"},
       {"bytes=-3", "bytes 7-9/10", "789"},
       {"bytes=9-9", "bytes 9-9/10", "9"},
       // Past the end: cut to the content, never beyond it.
       {"bytes=5-100", "bytes 5-9/10", "56789"},
       {"bytes=0-18446744073709551615", "bytes 0-9/10", content},
       {"bytes=-20", "bytes 0-9/10", content},
       {"bytes=-18446744073709551615", "bytes 0-9/10", content},
       // Digits that do not fit count as absent.
       {"bytes=3-99999999999999999999999", "bytes 3-9/10", "3456789"},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setRangeableFile(content, "text/plain",
                                makeRequest("/f", "Range: " + c.range + "\r\n"));
      EXPECT_EQ(206, response.statusCode()) << c.range;
      EXPECT_EQ("text/plain", response.contentType());
      EXPECT_EQ("bytes", response.headerValue("Accept-Ranges"));
      EXPECT_EQ(c.contentRange, response.headerValue("Content-Range")) << c.range;
      EXPECT_EQ(c.body, response.body()) << c.range;
   }
}

TEST_F(ResponseFileBodyTests, UnsatisfiableRangesGet416)
{
   const std::string content = "0123456789";
   // Each one fails a rule: the empty header, the list and the odd spelling, case or space all
   // miss the whole-string pattern; 10 and 12 start at or past the end; 5-2 runs backwards; "-"
   // and "-0" ask for no bytes; the overflowing start counts as absent, which leaves neither
   // position.
   for (const std::string headers :
        {"", "Range: bytes=0-1,3-4\r\n", "Range: Bytes=0-1\r\n", "Range: bytes= 0-1\r\n",
         "Range: items=0-1\r\n", "Range: bytes=10-\r\n", "Range: bytes=12-20\r\n",
         "Range: bytes=5-2\r\n", "Range: bytes=-\r\n", "Range: bytes=-0\r\n",
         "Range: bytes=99999999999999999999-\r\n"})
   {
      Response response;
      // Setting a body first shows that a 416 returns before any body is written, so the earlier
      // one stays.
      ASSERT_FALSE(response.setBody("earlier"));
      response.setRangeableFile(content, "text/plain", makeRequest("/f", headers));
      EXPECT_EQ(416, response.statusCode()) << headers;
      EXPECT_EQ("bytes */10", response.headerValue("Content-Range")) << headers;
      EXPECT_FALSE(response.containsHeader("Accept-Ranges"));
      EXPECT_EQ("earlier", response.body());
   }

   Response empty;
   // Empty content can satisfy no range, not even 0-0, and the header still states the length as
   // 0.
   empty.setRangeableFile("", "text/plain", makeRequest("/f", "Range: bytes=0-0\r\n"));
   EXPECT_EQ(416, empty.statusCode());
   EXPECT_EQ("bytes */0", empty.headerValue("Content-Range"));
}

TEST_F(ResponseFileBodyTests, CompressedRangeCountsUncompressedPositions)
{
   const std::string content = sampleContent();
   Response response;
   response.setRangeableFile(
       content, "text/plain",
       makeRequest("/f", "Range: bytes=100-5099\r\nAccept-Encoding: gzip\r\n"));
   EXPECT_EQ(206, response.statusCode());
   EXPECT_EQ("bytes 100-5099/" + std::to_string(content.size()),
             response.headerValue("Content-Range"));
   EXPECT_EQ("gzip", response.contentEncoding());
   EXPECT_EQ(content.substr(100, 5000), gunzip(response.body()));
}

TEST_F(ResponseFileBodyTests, RangeableFileFromDisk)
{
   TempDir dir;
   FilePath file = writeFile(dir, "clip.mp4", "0123456789");
   Response response;
   // A suffix of 4 on 10 bytes is 6 to 9; the type comes from the ".mp4" name.
   response.setRangeableFile(file, makeRequest("/clip.mp4", "Range: bytes=-4\r\n"));
   EXPECT_EQ(206, response.statusCode());
   EXPECT_EQ("video/mp4", response.contentType());
   EXPECT_EQ("6789", response.body());

   // Not the 404 page: the caller named a file that it expected to exist.
   Response missing;
   missing.setRangeableFile(FilePath(dir.file("gone.mp4")),
                            makeRequest("/gone.mp4", "Range: bytes=0-1\r\n"));
   EXPECT_EQ(500, missing.statusCode());
   EXPECT_EQ(std::strerror(ENOENT), missing.body());
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace vexmoor
