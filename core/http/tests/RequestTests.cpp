/*
 * Checks what Request derives from a parsed head or from values set on it. That covers the split
 * of path and query, decoded query parameters and their typed lookup, cookies gathered from Cookie
 * headers, form fields and uploaded files from the body, Accept-Encoding and Accept matching, the
 * absolute URI and If-Modified-Since, and the wire and text forms. Heads go through
 * test::parseRequestHead, which must succeed. One test shows that the query, cookie and form
 * collections are built once and kept until reset, so later changes are not seen in them.
 */
#include <core/http/Request.hpp>

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "ParsedRequests.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// An ASSERT in a helper returns only from the helper; gtest records the failure and the calling
// test continues.
void parse(const std::string& head, Request* pRequest)
{
   ASSERT_TRUE(test::parseRequestHead(head, pRequest));
}

void parseWithTarget(const std::string& target, Request* pRequest)
{
   parse("GET " + target + " HTTP/1.1\r\n\r\n", pRequest);
}

NamedValues pairsOf(const Fields& fields)
{
   return NamedValues(fields.begin(), fields.end());
}

TEST(RequestTest, SplitsTargetAtFirstQuestionMark)
{
   struct Case
   {
      std::string uri;
      std::string path;
      std::string query;
   };
   // The split is at the first '?': a second '?' stays in the query, and a trailing '?' gives an
   // empty query.
   const std::vector<Case> cases = {
       {"/a/b", "/a/b", ""}, {"/a?", "/a", ""}, {"/a?x=1?y=2", "/a", "x=1?y=2"},
       {"?x", "", "x"},      {"", "", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.uri);
      Request request;
      parseWithTarget(c.uri, &request);
      EXPECT_EQ(c.path, request.path());
      EXPECT_EQ(c.query, request.queryString());
   }
}

TEST(RequestTest, QueryParametersAreDecodedAndMatchedExactly)
{
   Request request;
   // '+' decodes to a blank and %21 to '!'. "=z" yields the name z with an empty value, and a bare
   // "flag" gets an empty value. Repeated names and names that differ only in case stay separate
   // entries, in their original order.
   parseWithTarget("/p?a=1&b=x+y%21&a=2&A=3&=z&flag", &request);
   EXPECT_EQ(
       (NamedValues{{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"A", "3"}, {"z", ""}, {"flag", ""}}),
       pairsOf(request.queryParams()));
   // Lookup is case-sensitive and returns the first of repeated names.
   EXPECT_EQ("1", request.queryParamValue("a"));
   EXPECT_EQ("3", request.queryParamValue("A"));
   EXPECT_EQ("", request.queryParamValue("missing"));
   EXPECT_EQ("x y!", util::fieldValue<std::string>(request.queryParams(), "b", "default"));
   // "B" differs from "b" only in case, yet fieldValue falls back to the default.
   EXPECT_EQ("default", util::fieldValue<std::string>(request.queryParams(), "B", "default"));
}

TEST(RequestTest, BooleanQueryParameterReadsOnlySignedZeroAndOne)
{
   struct Case
   {
      std::string query;
      bool withDefaultFalse;
      bool withDefaultTrue;
   };
   // Only 1, +1, 0, +0 and -0 are read, with %2B decoding to '+'. Any other value, an empty one or
   // a missing name gives the default, and "v=1&v=0" uses the first value.
   const std::vector<Case> cases = {
       {"v=1", true, true},      {"v=%2B1", true, true}, {"v=0", false, false},
       {"v=%2B0", false, false}, {"v=-0", false, false}, {"v=true", false, true},
       {"v=false", false, true}, {"v=yes", false, true}, {"v=2", false, true},
       {"v=", false, true},      {"w=1", false, true},   {"v=1&v=0", true, true},
       {"v=-1", false, true},    {"v=01", false, true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.query);
      Request request;
      parseWithTarget("/?" + c.query, &request);
      EXPECT_EQ(c.withDefaultFalse, request.queryParamValue("v", false));
      EXPECT_EQ(c.withDefaultTrue, request.queryParamValue<bool>("v", true));
   }
}

TEST(RequestTest, CookiesComeFromEveryCookieHeaderInOrder)
{
   struct Case
   {
      std::string headers;
      std::string name;
      std::string value;
   };
   // Pairs come from every Cookie header, whatever the header name's case, taken in header order,
   // and the first of repeated names wins. A blank also separates pairs, values are not
   // URL-decoded, cookie names match case-sensitively, and Set-Cookie is not read.
   const std::vector<Case> cases = {
       {"Cookie: a=1; b=2\r\n", "b", "2"},
       {"Cookie: a=1\r\nX: y\r\ncookie: a=2; c=3\r\n", "a", "1"},
       {"Cookie: a=1\r\ncookie: a=2; c=3\r\n", "c", "3"},
       {"Cookie: a=1,b=2 c=3\r\n", "c", "3"},
       {"Cookie: s=x%20y\r\n", "s", "x%20y"},
       {"Cookie: a=1\r\n", "A", ""},
       {"Set-Cookie: a=1\r\n", "a", ""},
       {"", "a", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.headers + c.name);
      Request request;
      parse("GET / HTTP/1.1\r\n" + c.headers + "\r\n", &request);
      EXPECT_EQ(c.value, request.cookieValue(c.name));
   }
}

TEST(RequestTest, FormFieldsComeFromUrlEncodedOrMultipartBodies)
{
   // The field part's value is trimmed of blanks, while the file part keeps its leading blank in
   // contents.
   const std::string multipart =
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"\r\n"
       "\r\n"
       " field value \r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"up\"; filename=\"x.txt\"\r\n"
       "\r\n"
       " file\r\n"
       "--XyZ--\r\n";
   struct Case
   {
      std::string contentType;
      std::string body;
      NamedValues fields;
   };
   // Url-encoded bodies are read only when the content type is exactly that string, with no
   // parameter such as charset. In form bodies %21 decodes but '+' stays, unlike in the query.
   const std::vector<Case> cases = {
       {"application/x-www-form-urlencoded",
        "a=1&b=x+y%21&a=2",
        {{"a", "1"}, {"b", "x+y!"}, {"a", "2"}}},
       {"application/x-www-form-urlencoded; charset=UTF-8", "a=1", {}},
       {"text/plain", "a=1", {}},
       {"", "a=1", {}},
       {"multipart/form-data; boundary=XyZ", multipart, {{"f", "field value"}}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.contentType);
      Request request;
      if (!c.contentType.empty())
         request.setContentType(c.contentType);
      request.setBody(c.body);
      EXPECT_EQ(c.fields, pairsOf(request.formFields()));
      // With no fields expected, looking up "a" must give an empty string, even though the body
      // holds a=1.
      EXPECT_EQ(c.fields.empty() ? "" : c.fields.front().second,
                request.formFieldValue(c.fields.empty() ? "a" : c.fields.front().first));
   }

   Request upload;
   upload.setContentType("multipart/form-data; boundary=XyZ");
   upload.setBody(multipart);
   // An upload whose part names no content type gets application/octet-stream. A plain field is
   // not an upload, so looking it up yields an all-empty File.
   const File& file = upload.uploadedFile("up");
   EXPECT_EQ("x.txt", file.name);
   EXPECT_EQ("application/octet-stream", file.contentType);
   EXPECT_EQ(" file", file.contents);
   const File& none = upload.uploadedFile("f");
   EXPECT_TRUE(none.name.empty() && none.contentType.empty() && none.contents.empty());
}

TEST(RequestTest, ParsedCollectionsAreCachedUntilReset)
{
   Request request;
   parse("GET /?q=1 HTTP/1.1\r\nCookie: c=1\r\n\r\n", &request);
   // remoteUid is set to show which state survives reset.
   request.setRemoteUid(1000);
   // Reading each collection once fills its cache. Form fields are empty here because no content
   // type or body has been set yet.
   EXPECT_EQ("", request.formFieldValue("a"));
   EXPECT_EQ("1", request.cookieValue("c"));
   EXPECT_EQ("1", request.queryParamValue("q"));

   // Later changes are not seen by the caches.
   request.setContentType("application/x-www-form-urlencoded");
   request.setBody("a=1");
   request.addHeader("Cookie", "c=2; d=3");
   EXPECT_EQ("", request.formFieldValue("a"));
   EXPECT_EQ("", request.cookieValue("d"));

   // reset clears parsed fields and caches but keeps remoteUid, so the form fields below are
   // parsed again from the new body.
   request.reset();
   EXPECT_EQ("", request.method());
   EXPECT_EQ("", request.uri());
   EXPECT_TRUE(request.queryParams().empty());
   EXPECT_EQ("", request.cookieValue("c"));
   EXPECT_EQ(1000, request.remoteUid());

   request.setContentType("application/x-www-form-urlencoded");
   request.setBody("a=1");
   EXPECT_EQ("1", request.formFieldValue("a"));
}

TEST(RequestTest, AcceptsEncodingOnlyForExactCommaSeparatedPieces)
{
   // The header is split only at commas, and each piece must equal the encoding exactly, including
   // case. "deflate, gzip" fails because its second piece starts with a blank, and empty pieces
   // are skipped.
   const std::vector<std::pair<std::string, bool>> cases = {
       {"gzip", true},
       {"gzip, deflate", true},
       {"deflate,gzip", true},
       {"deflate, gzip", false},
       {"gzip;q=1.0", false},
       {"GZIP", false},
       {"", false},
       {",,gzip,,", true},
       {"x-gzip", false},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.first);
      Request request;
      if (!c.first.empty())
         request.setHeader("Accept-Encoding", c.first);
      EXPECT_EQ(c.second, request.acceptsEncoding("gzip"));
   }
}

TEST(RequestTest, HeaderDerivedValues)
{
   Request bare;
   parseWithTarget("/x?y=1", &bare);
   // With no Host header the authority is empty, which leaves three slashes after the scheme.
   EXPECT_EQ("http:///x?y=1", bare.absoluteUri());
   EXPECT_TRUE(bare.ifModifiedSince().is_not_a_date_time());
   EXPECT_FALSE(bare.acceptsContentType("text/html"));
   EXPECT_EQ(-1, bare.remoteUid());

   Request full;
   parse("GET /x HTTP/1.1\r\nhost: example.com:8080\r\nX-Forwarded-Proto: https\r\n"
         "Accept: text/html,application/json\r\n"
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         &full);
   // The lower-case host header is found and keeps its port, and X-Forwarded-Proto supplies the
   // scheme.
   EXPECT_EQ("https://example.com:8080/x", full.absoluteUri());
   EXPECT_TRUE(full.acceptsContentType("application/json"));
   // The bare "json" also matches, so matching is not limited to whole entries of the Accept list.
   EXPECT_TRUE(full.acceptsContentType("json"));
   EXPECT_EQ(boost::posix_time::ptime(boost::gregorian::date(1994, 11, 6),
                                      boost::posix_time::time_duration(8, 49, 37)),
             full.ifModifiedSince());
}

TEST(RequestTest, WireAndTextForms)
{
   Request request;
   parse("POST /submit?x=1 HTTP/1.0\r\nHost: h\r\n\r\n", &request);
   request.setBody("a=1");

   std::string bytes;
   for (const boost::asio::const_buffer& buffer : request.toBuffers())
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
   // toBuffers adds a Content-Length for the body set after parsing, placed after the parsed
   // headers. The text form uses LF in place of CR LF and ends with a newline.
   EXPECT_EQ("POST /submit?x=1 HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1", bytes);

   std::ostringstream os;
   os << request;
   EXPECT_EQ("POST /submit?x=1 HTTP/1.0\nHost: h\nContent-Length: 3\n\na=1\n", os.str());
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
