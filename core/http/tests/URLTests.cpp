/*
 * Tests URL. Parsing splits http and https text into protocol, host and path, and split cuts it at
 * the first query mark. complete resolves a target against a base and removes dot segments, and
 * uncomplete makes a target relative to a base. The built-in self-test must log nothing.
 */
#include <core/http/URL.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace http {
namespace {

TEST(URLTest, SplitsHttpAndHttpsUrls)
{
   struct Case
   {
      std::string text;
      std::string protocol;
      std::string host;
      std::string path;
   };
   // The scheme match ignores case but keeps the text as written, and the host keeps any port. The
   // path starts at the first '/', '?' or '#'. Any text that fails to parse, including a leading
   // space, leaves all three parts empty.
   const std::vector<Case> cases = {
       {"http://example.com/a/b?x=1#f", "http", "example.com", "/a/b?x=1#f"},
       {"HTTPS://Example.com:8443/", "HTTPS", "Example.com:8443", "/"},
       {"http://example.com?q=1/2", "http", "example.com", "?q=1/2"},
       {"http://example.com#frag", "http", "example.com", "#frag"},
       {"http://example.com", "http", "example.com", ""},
       {"ftp://example.com/a", "", "", ""},
       {"example.com/a", "", "", ""},
       {"http://", "", "", ""},
       {"http:///path", "", "", ""},
       {" http://example.com", "", "", ""},
       {"", "", "", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.text);
      URL url(c.text);
      // Both absoluteURL and streaming give back the original text even when it did not parse.
      EXPECT_EQ(c.text, url.absoluteURL());
      EXPECT_EQ(c.protocol, url.protocol());
      EXPECT_EQ(c.host, url.host());
      EXPECT_EQ(c.path, url.path());
      std::ostringstream os;
      os << url;
      EXPECT_EQ(c.text, os.str());
   }
}

TEST(URLTest, SplitWritesBaseAndNonEmptyQuery)
{
   struct Case
   {
      std::string text;
      std::string base;
      std::string query;
   };
   // The cut is at the first '?', so a later '?' stays in the query. The query is written only
   // when non-empty, and empty text writes neither output. "not a url?x" shows split works on
   // unparsed text too.
   const std::vector<Case> cases = {
       {"http://h/p?a=1?b", "http://h/p", "a=1?b"},
       {"http://h/p", "http://h/p", "untouched"},
       {"http://h/p?", "http://h/p", "untouched"},
       {"not a url?x", "not a url", "x"},
       {"", "untouched", "untouched"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.text);
      std::string base = "untouched";
      std::string query = "untouched";
      URL(c.text).split(&base, &query);
      EXPECT_EQ(c.base, base);
      EXPECT_EQ(c.query, query);
   }
}

TEST(URLTest, NormalisesPathsUpToQueryOrFragment)
{
   // Against an empty base, which has no directory, completion is the
   // normalisation alone.
   const std::vector<std::pair<std::string, std::string>> cases = {
       {"", ""},
       {"/", "/"},
       {"./", ""},
       {"/./", "/"},
       {"/.", "/."},
       {"/foo/../", "/"},
       {"foo/../", ""},
       {"/foo/bar/../../", "/"},
       {"foo/bar/../../", ""},
       {"/foo/bar/../..", "/foo/.."},
       {"//a//b/./c", "/a/b/c"},
       {"../../a", "../../a"},
       {"/../a", "/../a"},
       {"/foo/?/../", "/foo/?/../"},
       {"/foo/#/../", "/foo/#/../"},
       {"/foo/?/../#/../", "/foo/?/../#/../"},
       {"/a/../b#x?/../", "/b#x?/../"},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.first);
      EXPECT_EQ(c.second, URL::complete("", c.first));
   }
}

TEST(URLTest, CompletesAgainstBases)
{
   struct Case
   {
      std::string base;
      std::string target;
      std::string completed;
   };
   const std::string host = "http://www.example.com";
   const std::string port = "http://www.example.com:8080";
   // The base directory runs to the last '/' of the base path, before any query. A base with no
   // path gets a '/', an empty target yields the directory itself, and a full URL target is
   // returned unnormalised. In relative bases, leading ".." segments survive ("../foo/bar/" plus
   // "../baz/qux" gives "../foo/baz/qux").
   const std::vector<Case> cases = {
       {host, "foo", host + "/foo"},
       {host + "/foo", "bar", host + "/bar"},
       {host + "/foo/", "bar", host + "/foo/bar"},
       {port + "/foo/", "/bar", port + "/bar"},
       {port + "/foo/bar", "baz/qux", port + "/foo/baz/qux"},
       {port + "/foo/bar", "../baz/qux", port + "/baz/qux"},
       {port + "/foo/bar/", "../baz/qux", port + "/foo/baz/qux"},
       {port + "/foo/bar/", "baz/../qux", port + "/foo/bar/qux"},
       {port + "/foo/bar/", "https://other.org/x/../y", "https://other.org/x/../y"},
       {host + "?a=b/c", "foo", host + "/foo"},
       {host + "/a/b?x=/y/z", "c?d=../e", host + "/a/c?d=../e"},
       {"https://h/a/b", "", "https://h/a/"},
       {"foo/bar/", "baz/qux", "foo/bar/baz/qux"},
       {"foo/bar/", "../baz/qux", "foo/baz/qux"},
       {"../foo/bar/", "../baz/qux", "../foo/baz/qux"},
       {"../../foo/bar/", "../baz/qux", "../../foo/baz/qux"},
       {"/p/index.html", "img/a.png", "/p/img/a.png"},
       {"/", "x", "/x"},
       {"nodir", "x/./y", "x/y"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.base + " + " + c.target);
      EXPECT_EQ(c.completed, URL::complete(c.base, c.target));
   }
}

TEST(URLTest, UncompletesRelativeToBasePath)
{
   struct Case
   {
      std::string base;
      std::string target;
      std::string relative;
   };
   // The base is normalised first, so "/a/./b/../c/" acts as "/a/c/". Shared leading directories
   // are dropped and each remaining base directory becomes "../" ("/foo/bar/baz/" to
   // "/foo/qux/quux" gives "../../qux/quux"). A relative target, or any target against a relative
   // base, comes back unchanged.
   const std::vector<Case> cases = {
       {"/foo/bar/baz", "/foo/qux/quux", "../qux/quux"},
       {"/foo/bar/baz/", "/foo/qux/quux", "../../qux/quux"},
       {"/bar/baz", "/qux/quux", "../qux/quux"},
       {"/foo/bar", "/foo/baz?x=/a/../", "baz?x=/a/../"},
       {"/foo/bar?q=/x/y", "/foo/z", "z"},
       {"/foo/bar/", "qux", "qux"},
       {"/foo/bar/", "../qux", "../qux"},
       {"/a/./b/../c/", "/a/c/d", "d"},
       {"relative/base", "/x/y?q", "/x/y?q"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.base + " -> " + c.target);
      EXPECT_EQ(c.relative, URL::uncomplete(c.base, c.target));
   }
}

TEST(URLTest, SelfTestReportsNoFailure)
{
   // The recorder catches everything logged while URL::test runs, and any entry turns into status
   // 1.
   int status = test::runInChild([] {
      auto pRecorder = std::make_shared<test::RecordingLogWriter>();
      core::system::addLogWriter(pRecorder);
      URL::test();
      return pRecorder->entries.empty() ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
