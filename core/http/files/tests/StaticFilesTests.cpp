/*
 * Checks the static-file helpers against a temporary www tree: pathAfterPrefix strips a prefix,
 * drops the query and percent-decodes the rest, requestedFile resolves a relative path to a file
 * below the canonical root or to an empty path, and fileRequestHandler answers with 200, 301, 304
 * or 404. SetUp builds a fresh tree for each test, and root_ holds its canonical form so expected
 * paths compare equal to resolved ones. Tests that add a log writer, replace stderr or race a
 * second thread run in a forked child. They report back through captured lines, error entries or
 * an exit status.
 */
#include <core/http/files/StaticFiles.hpp>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/LogRegistry.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include "../../tests/ParsedRequests.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace util {
namespace {

namespace fs = boost::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete before any
// later step reads it.
void writeFile(const std::string& path, const std::string& content)
{
   std::ofstream(path, std::ios::binary) << content;
}

// A www directory with files, a subdirectory, links in and out, a FIFO, and
// a secret beside it that no request may reach.
class StaticFilesTests : public test::RequestParsingTest
{
protected:
   // The links are relative and resolve from www, so link-out and dirlink-out reach the outside
   // directory beside it. The fifo is a file that is not regular and must still not be served.
   // root_ is taken with canonical so it matches the absolute paths requestedFile returns even
   // when the temporary directory sits behind a link.
   void SetUp() override
   {
      www_ = dir_.file("www");
      fs::create_directories(www_ + "/sub/inner");
      fs::create_directory(dir_.file("outside"));
      writeFile(www_ + "/index.htm", "<h1>index</h1>");
      writeFile(www_ + "/a.txt", "public a");
      writeFile(www_ + "/sub/b.txt", "public b");
      writeFile(dir_.file("outside/secret.txt"), "SECRET");
      fs::create_symlink("a.txt", www_ + "/link-in");
      fs::create_symlink("../outside/secret.txt", www_ + "/link-out");
      fs::create_directory_symlink("../outside", www_ + "/dirlink-out");
      // ASSERT_EQ stops the setup here, because without the fifo its case would only test a
      // missing file.
      ASSERT_EQ(0, ::mkfifo((www_ + "/fifo").c_str(), 0600));
      root_ = fs::canonical(www_).string();
   }

   test::TempDir dir_;
   // www_ is the path as built, which may not be canonical; only root_ is used to build expected
   // values.
   std::string www_;
   std::string root_;
};

// The prefix is removed before decoding. With prefix "/files/", "/files/a%20b?x=1" gives "a b",
// and with an empty prefix it gives "/files/a b". '+' stays as it is, and a URI outside the prefix
// keeps its whole path. Encoded dots and NUL come through decoded, so requestedFile is the one
// that has to refuse them.
TEST_F(StaticFilesTests, PathAfterPrefixIsDecoded)
{
   struct Case
   {
      std::string uri;
      std::string prefix;
      std::string path;
   } cases[] = {
       {"/files/a%20b?x=1", "/files/", "a b"},
       {"/files/a%20b?x=1", "", "/files/a b"},
       {"/files/a+b", "/files/", "a+b"},
       {"/other/x?y", "/files/", "/other/x"},
       {"/files/%2e%2e/secret", "/files/", "../secret"},
       {"/files/a.txt%00.png", "/files/", std::string("a.txt\0.png", 10)},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.path, pathAfterPrefix(makeRequest(c.uri), c.prefix)) << c.uri;
}

// The empty path resolves to the root itself, since its expected value is root_ plus "". Only
// links that lead out must log the "Non www-local-path" warning. Cases refused by their text, or
// missing, give an empty path without it.
TEST_F(StaticFilesTests, RequestedFileStaysBelowTheRoot)
{
   struct Case
   {
      std::string relativePath;
      std::string resolved; // below the root; "-" for the empty path
      bool warned;
   } cases[] = {
       {"a.txt", "/a.txt", false},
       {"sub/b.txt", "/sub/b.txt", false},
       {"sub/inner", "/sub/inner", false},
       {"", "", false},
       {"link-in", "/a.txt", false},
       // Refused by their text alone.
       {"a..b/c", "-", false},
       {"../outside/secret.txt", "-", false},
       {"sub/../../outside/secret.txt", "-", false},
       {"/etc/passwd", "-", false},
       {std::string("a.txt\0.png", 10), "-", false},
       {"missing.txt", "-", false},
       // Links that lead out of the root.
       {"link-out", "-", true},
       {"dirlink-out/secret.txt", "-", true},
   };

   // Each case yields the absolute path, or "-" when the result is empty, with " warned" appended
   // when this call logged a warning naming the path.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir_, [&] {
      auto pRecorder = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pRecorder);
      std::vector<std::string> lines;
      for (const Case& c : cases)
      {
         // Counting the warnings before the call means that only a warning logged by this case can
         // set warned.
         std::size_t before = pRecorder->messages(system::LogLevelWarning).size();
         FilePath file = requestedFile(www_, c.relativePath);
         std::vector<std::string> warnings = pRecorder->messages(system::LogLevelWarning);
         bool warned = warnings.size() > before &&
                       boost::algorithm::contains(
                           warnings.back(), "Non www-local-path URI requested: " + c.relativePath);
         lines.push_back((file.empty() ? "-" : file.absolutePath()) + (warned ? " warned" : ""));
      }
      return lines;
   });

   ASSERT_EQ(0, outcome.status);
   // One line per case shows the child got through every case before exiting with 0.
   ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), outcome.lines.size());
   for (std::size_t i = 0; i < outcome.lines.size(); ++i)
   {
      const Case& c = cases[i];
      std::string expected = c.resolved == "-" ? "-" : root_ + c.resolved;
      EXPECT_EQ(expected + (c.warned ? " warned" : ""), outcome.lines[i]) << c.relativePath;
   }
   // No error entry may be logged; the streamed front() is evaluated only when the expectation
   // fails.
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
}

// A root that does not exist gives an empty path and exactly one error entry.
TEST_F(StaticFilesTests, UnresolvableRootIsLogged)
{
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir_, [&] {
      return std::vector<std::string>{requestedFile(dir_.file("no-www"), "a.txt").absolutePath()};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>{""}, outcome.lines);
   EXPECT_EQ(1u, outcome.errorEntries.size());
}

// Every refused case gets 404 with the escaped URI and never the secret text. This covers plain
// and encoded traversal, NUL, links out, directories and the fifo. Served files carry revalidating
// Cache-Control and a Last-Modified header.
TEST_F(StaticFilesTests, HandlerAnswers)
{
   struct Case
   {
      std::string uri;
      int status;
      std::string body; // checked for 200 only
      std::string contentType;
   } cases[] = {
       {"/static/", 200, "<h1>index</h1>", "text/html"},
       {"/static/?x=1", 200, "<h1>index</h1>", "text/html"},
       {"/static/index.htm", 200, "<h1>index</h1>", "text/html"},
       {"/static/sub/b.txt?v=2", 200, "public b", "text/plain"},
       {"/static/link-in", 200, "public a", "text/plain"},
       {"/static/other.txt", 404, "", ""},
       {"/other/x", 404, "", ""},
       {"/static/../www/a.txt", 404, "", ""},
       {"/static/..%2fwww/a.txt", 404, "", ""},
       {"/static/%2e%2e/outside/secret.txt", 404, "", ""},
       {"/static/a.txt%00.png", 404, "", ""},
       {"/static/link-out", 404, "", ""},
       {"/static/dirlink-out/secret.txt", 404, "", ""},
       // Directories and other files that are not regular files.
       {"/static/sub", 404, "", ""},
       {"/static/sub/", 404, "", ""},
       {"/static/sub/inner", 404, "", ""},
       {"/static/fifo", 404, "", ""},
   };
   for (const Case& c : cases)
   {
      Response response;
      fileRequestHandler(www_, "/static/", makeRequest(c.uri), &response);
      EXPECT_EQ(c.status, response.statusCode()) << c.uri;
      if (c.status == 200)
      {
         EXPECT_EQ(c.body, response.body()) << c.uri;
         EXPECT_EQ(c.contentType, response.contentType()) << c.uri;
         EXPECT_EQ("public, max-age=0, must-revalidate", response.headerValue("Cache-Control"));
         EXPECT_FALSE(response.headerValue("Last-Modified").empty());
      }
      else
      {
         // The expected body escapes the URI as sent, query and percent-escapes included.
         EXPECT_EQ(string_utils::htmlEscape(c.uri + " not found"), response.body()) << c.uri;
         EXPECT_EQ(std::string::npos, response.body().find("SECRET"));
      }
   }
}

// "/static" without its trailing slash gets a 301 whose Location ends in the prefix, rather than a
// 404.
TEST_F(StaticFilesTests, BaseWithoutSlashIsRedirected)
{
   Response response;
   fileRequestHandler(www_, "/static/", makeRequest("/static"), &response);
   EXPECT_EQ(301, response.statusCode());
   EXPECT_TRUE(boost::algorithm::ends_with(response.headerValue("Location"), "/static/"))
       << response.headerValue("Location");
}

TEST_F(StaticFilesTests, HandlerRevalidatesAndCompresses)
{
   // The same 1500000000 seconds feed both the file time and the expected header, so an
   // If-Modified-Since equal to it must give 304 with an empty body.
   FilePath(www_ + "/a.txt").setLastWriteTime(1500000000);
   const std::string lastModified = util::httpDate(boost::posix_time::from_time_t(1500000000));

   Response fresh;
   fileRequestHandler(www_, "/static/",
                      makeRequest("/static/a.txt", "If-Modified-Since: " + lastModified + "\r\n"),
                      &fresh);
   EXPECT_EQ(304, fresh.statusCode());
   EXPECT_EQ(lastModified, fresh.headerValue("Last-Modified"));
   EXPECT_EQ("", fresh.body());

   Response compressed;
   fileRequestHandler(www_, "/static/", makeRequest("/static/a.txt", "Accept-Encoding: gzip\r\n"),
                      &compressed);
   EXPECT_EQ(200, compressed.statusCode());
   EXPECT_EQ("gzip", compressed.contentEncoding());
   // With gzip accepted, the body must differ from the plain text.
   EXPECT_NE("public a", compressed.body());
}

// While one thread keeps swapping a served file and a served directory with
// links that lead out of the root, no answer may ever carry the secret: the
// file that is sent must be the one that was checked.
TEST_F(StaticFilesTests, LinksSwappedInAfterTheCheckAreNotFollowed)
{
   // swap.txt and swap.alt, and swapdir and swapdir.alt, are the pairs the swapper exchanges, so
   // each served name is at any moment either public or a link out of the root.
   writeFile(www_ + "/swap.txt", "public swap");
   fs::create_symlink("../outside/secret.txt", www_ + "/swap.alt");
   fs::create_directory(www_ + "/swapdir");
   writeFile(www_ + "/swapdir/secret.txt", "public dir");
   fs::create_directory_symlink("../outside", www_ + "/swapdir.alt");

   const std::string www = www_;
   int status = test::runInChild([&] {
      // Swapped links make the handler log; that is expected here.
      int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDERR_FILENO);

      // swapFailed records any renameat2 error, since a swap that never happens would let the test
      // pass without racing.
      std::atomic<bool> done(false);
      std::atomic<bool> swapFailed(false);
      std::thread swapper([&] {
         while (!done)
         {
            for (const char* name : {"/swap", "/swapdir"})
            {
               // name[5] is 'd' only for "/swapdir", so "/swap" becomes "/swap.txt" while
               // "/swapdir" keeps no suffix.
               std::string path = www + name + (name[5] == 'd' ? "" : ".txt");
               std::string alt = www + name + ".alt";
               // RENAME_EXCHANGE swaps both entries in one step, so neither name is ever missing.
               if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) != 0)
                  swapFailed = true;
            }
         }
      });

      int leaks = 0;
      int served = 0;
      for (int i = 0; i < 3000; ++i)
      {
         for (const char* uri : {"/static/swap.txt", "/static/swapdir/secret.txt"})
         {
            // Each attempt parses a new Request, so no state carries over between attempts.
            std::unique_ptr<Request> pRequest(new Request());
            (void)test::parseRequestHead(std::string("GET ") + uri + " HTTP/1.1\r\nHost: h\r\n\r\n",
                                         pRequest.get());
            Response response;
            fileRequestHandler(www, "/static/", *pRequest, &response);
            if (response.body().find("SECRET") != std::string::npos)
               ++leaks;
            if (response.statusCode() == 200)
               ++served;
         }
      }
      done = true;
      swapper.join();
      if (swapFailed)
         return 3;
      // With nothing served, zero leaks would prove nothing, so that case gets an exit status of
      // its own.
      if (served == 0)
         return 4;
      return leaks == 0 ? 0 : 2;
   });
   EXPECT_EQ(0, status) << "2: the secret was served; 3: renameat2 failed; 4: nothing served";
}

} // anonymous namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace vexmoor
