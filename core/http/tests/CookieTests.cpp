/*
 * Checks how Cookie builds its Set-Cookie value from a parsed request. An empty path is left out
 * of the header, but it logs one warning when the request path has a directory part. Attributes
 * appear in the order expires, path, domain, HttpOnly, secure. Expiry offsets count from today's
 * UTC date. parseGet wraps a URI in a minimal GET head and reports whether it parsed.
 */
#include <core/http/Cookie.hpp>

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/LogWriter.hpp>
#include <core/http/Request.hpp>

#include "ParsedRequests.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using boost::gregorian::date;

bool parseGet(const std::string& uri, Request* pRequest)
{
   return static_cast<bool>(
       test::parseRequestHead("GET " + uri + " HTTP/1.1\r\nHost: example.org\r\n\r\n", pRequest));
}

// Keeps each entry with its level; the overload with a leading string drops that argument and
// records the same way.
class RecordingWriter : public LogWriter
{
public:
   void log(system::LogLevel level, const std::string& message) override
   {
      entries.emplace_back(level, message);
   }
   void log(const std::string&, system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }
   std::vector<std::pair<system::LogLevel, std::string>> entries;
};

// Only a path with a directory part warns. "/page?next=/a/b" has its slashes only in the query and
// stays quiet, while "/app/" and "/app/page" warn. An explicit "/" path silences the warning.
TEST(CookieTests, ImplicitPathWarning)
{
   struct Case
   {
      std::string uri;
      std::string path;
      bool warns;
   };
   const Case cases[] = {
       {"/", "", false},
       {"/page", "", false},
       {"/page?next=/a/b", "", false},
       {"/app/page?x=1", "", true},
       {"/app/", "", true},
       {"/app/page?x=1", "/", false},
   };
   for (const Case& c : cases)
   {
      // The log registry is process-wide: record in a child only.
      int status = test::runInChild([&c] {
         auto pRecorder = std::make_shared<RecordingWriter>();
         system::addLogWriter(pRecorder);
         Request request;
         if (!parseGet(c.uri, &request))
            return 2;
         Cookie cookie(request, "sid", "abc", c.path);
         // An empty path leaves out the path attribute entirely, while "/" appears as "path=/".
         if (cookie.cookieHeaderValue() != (c.path.empty() ? "sid=abc" : "sid=abc; path=/"))
            return 3;
         // Each distinct nonzero exit status names the first check that failed.
         if (!c.warns)
            return pRecorder->entries.empty() ? 0 : 4;
         if (pRecorder->entries.size() != 1 ||
             pRecorder->entries[0].first != system::LogLevelWarning)
            return 5;
         const std::string expected =
             "WARNING Implicit path used with non-root URL (" + c.uri + ");";
         // Only the start of the message is compared, so any text after the ';' may vary.
         return pRecorder->entries[0].second.compare(0, expected.size(), expected) == 0 ? 0 : 6;
      });
      EXPECT_EQ(0, status) << c.uri;
   }
}

TEST(CookieTests, HeaderValue)
{
   Request request;
   ASSERT_TRUE(parseGet("/", &request));

   struct Case
   {
      Cookie cookie;
      std::string expected;
   };
   std::vector<Case> cases;
   cases.push_back({Cookie(request, "sid", "abc", ""), "sid=abc"});
   cases.push_back(
       {Cookie(request, "sid", "abc", "/", true, true), "sid=abc; path=/; HttpOnly; secure"});
   // The name, value and path are written verbatim, spaces and ';' included, with no quoting or
   // escaping.
   cases.push_back({Cookie(request, "s", "a b;c=d", "/x y"), "s=a b;c=d; path=/x y"});

   Cookie expiring(request, "sid", "abc", "/app", true, true);
   // The expiry is written as the last second of the given day in GMT.
   expiring.setExpires(date(2012, 5, 2));
   expiring.setDomain("example.org");
   cases.push_back({expiring, "sid=abc; expires=Wed, 2-May-2012 23:59:59 GMT; path=/app; "
                              "domain=example.org; HttpOnly; secure"});

   // Flags set after construction must give the same output as passing them to the constructor.
   Cookie flagsLater(request, "sid", "abc", "");
   flagsLater.setSecure();
   flagsLater.setHttpOnly();
   flagsLater.setExpires(date(1999, 12, 31));
   cases.push_back(
       {flagsLater, "sid=abc; expires=Fri, 31-Dec-1999 23:59:59 GMT; HttpOnly; secure"});

   for (const Case& c : cases)
      EXPECT_EQ(c.expected, c.cookie.cookieHeaderValue());
}

TEST(CookieTests, ExpiryRelativeToTodayUtc)
{
   Request request;
   ASSERT_TRUE(parseGet("/", &request));

   // Read the day on both sides, in case the test runs across midnight UTC.
   const date before = boost::gregorian::day_clock::universal_day();
   Cookie tomorrow(request, "a", "1", "/");
   tomorrow.setExpires(boost::gregorian::days(1));
   Cookie today(request, "b", "2", "/");
   today.setExpires(boost::gregorian::days(0));
   Cookie deleted(request, "c", "3", "/");
   deleted.setExpiresDelete();
   const date after = boost::gregorian::day_clock::universal_day();

   auto expectOffset = [&](const Cookie& cookie, int days) {
      date expires = cookie.expires();
      EXPECT_TRUE(expires == before + boost::gregorian::days(days) ||
                  expires == after + boost::gregorian::days(days))
          << expires;
   };
   expectOffset(tomorrow, 1);
   expectOffset(today, 0);
   // setExpiresDelete dates the cookie two days before today.
   expectOffset(deleted, -2);
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
