/*
 * Table-driven unit tests for prefix matching, first-match handler lookup and the classification
 * of error codes as a peer's departure. Each case is checked on its own, and its inputs are
 * streamed into the failure message.
 */
#include <core/http/async/AsyncServer.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <core/http/AsyncConnection.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace {

TEST(AsyncServerTests, PrefixMatchesByteForByte)
{
   struct Case
   {
      std::string prefix;
      std::string uri;
      bool matches;
   };
   // '/log_metricsXYZ' matches because matching is a plain byte prefix with no path-segment
   // boundary. '/LOG_METRICS' does not match because case is not folded.
   const std::vector<Case> cases = {
       {"/log_metrics", "/log_metrics", true},
       {"/log_metrics", "/log_metrics?x=1", true},
       {"/log_metrics", "/log_metricsXYZ", true},
       {"/log_metrics", "/LOG_METRICS", false},
       {"/log_metrics", "/log_metric", false},
       {"/log_metrics", "", false},
       {"", "", true},
       {"", "/anything", true},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.matches, AsyncUriHandler(c.prefix, nullptr).matches(c.uri))
          << c.prefix << " against " << c.uri;
   }
}

TEST(AsyncServerTests, FirstMatchingRegistrationDecides)
{
   std::string called;
   // Builds a handler that writes its name into called, so the winner of a lookup can be told
   // apart by calling it.
   auto handlerNamed = [&called](const std::string& name) -> AsyncUriHandlerFunction {
      return [&called, name](std::shared_ptr<AsyncConnection>) {
         called = name;
      };
   };

   AsyncUriHandlers handlers;
   handlers.add(AsyncUriHandler("/a", handlerNamed("a")));
   handlers.add(AsyncUriHandler("/ab", handlerNamed("ab")));
   handlers.add(AsyncUriHandler("/empty", nullptr));
   handlers.add(AsyncUriHandler("/em", handlerNamed("em")));

   struct Case
   {
      std::string uri;
      std::string handler; // empty: no function found
   };
   // '/ab' and '/abc' go to 'a' because '/a' was registered first and is also a prefix of them;
   // the longer '/ab' registration is never consulted.
   const std::vector<Case> cases = {
       {"/a", "a"},   {"/ab", "a"},   {"/abc", "a"},
       {"/em", "em"}, {"/empty", ""}, // an empty first match hides later matches
       {"/b", ""},    {"", ""},
   };
   for (const Case& c : cases)
   {
      called.clear();
      AsyncUriHandlerFunction function = handlers.handlerFor(c.uri);
      ASSERT_EQ(!c.handler.empty(), static_cast<bool>(function)) << c.uri;
      // Called with a null connection: the recording handlers never touch it.
      if (function)
         function(nullptr);
      EXPECT_EQ(c.handler, called) << c.uri;
   }

   // An empty prefix registered first captures every URI, so the later '/a' registration is never
   // reached.
   AsyncUriHandlers catchAll;
   catchAll.add(AsyncUriHandler("", handlerNamed("all")));
   catchAll.add(AsyncUriHandler("/a", handlerNamed("a")));
   catchAll.handlerFor("/a")(nullptr);
   EXPECT_EQ("all", called);
}

TEST(AsyncServerTests, ConnectionTerminatedErrorsAreThePeersGoing)
{
   struct Case
   {
      boost::system::error_code code;
      bool terminated;
   };
   // Each case pairs a code with the answer expected from isConnectionTerminatedError. ENOENT is
   // checked in both the system and generic categories, so the category alone must not change the
   // answer.
   const std::vector<Case> cases = {
       {{ETIMEDOUT, boost::system::system_category()}, true},
       {boost::asio::error::eof, true},
       {{ECONNRESET, boost::system::system_category()}, true},
       {{EBADF, boost::system::system_category()}, true},
       {{EPIPE, boost::system::system_category()}, true},
       {{ENOENT, boost::system::system_category()}, true},
       {{ENOENT, boost::system::generic_category()}, true},
       {{ECONNREFUSED, boost::system::system_category()}, false},
       {{EACCES, boost::system::system_category()}, false},
       {boost::asio::error::operation_aborted, false},
       {boost::asio::error::already_open, false},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.terminated, isConnectionTerminatedError(Error(c.code, ERROR_LOCATION)))
          << c.code.category().name() << " " << c.code.value();
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
