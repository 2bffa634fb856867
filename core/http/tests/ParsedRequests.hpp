// Requests made by the real parser from the bytes of a request head, as a
// connection makes them, for the tests of what reads requests: one function
// for a request the test owns, and a fixture that keeps every request it
// makes, since requests cannot be copied and what reads them may keep
// references. One test thread.
#ifndef VEXMOOR_CORE_HTTP_TESTS_PARSED_REQUESTS_HPP
#define VEXMOOR_CORE_HTTP_TESTS_PARSED_REQUESTS_HPP

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>

namespace vexmoor {
namespace test {

// Success once the parser has read a complete request from the head.
inline ::testing::AssertionResult parseRequestHead(const std::string& head,
                                                   core::http::Request* pRequest)
{
   using core::http::RequestParser;
   RequestParser parser;
   RequestParser::Result result = RequestParser::kMore;
   for (char c : head)
   {
      result = parser.consume(*pRequest, c);
      if (result != RequestParser::kMore)
         break;
   }
   if (result == RequestParser::kComplete)
      return ::testing::AssertionSuccess();
   return ::testing::AssertionFailure() << "the parser did not complete the request " << head;
}

class RequestParsingTest : public ::testing::Test
{
protected:
   // A GET of the uri with Host "localhost" and then the header lines, each
   // ended by "\r\n".
   const core::http::Request& makeRequest(const std::string& uri,
                                          const std::string& headerLines = "")
   {
      requests_.emplace_back(new core::http::Request());
      core::http::Request& request = *requests_.back();
      EXPECT_TRUE(parseRequestHead(
          "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + headerLines + "\r\n", &request));
      return request;
   }

private:
   std::vector<std::unique_ptr<core::http::Request>> requests_;
};

} // namespace test
} // namespace vexmoor

#endif
