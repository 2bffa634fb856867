/*
 * Tests the shared-secret gate. sharedSecretMatches must compare the configured and presented
 * secrets byte for byte. callSecureHandler must answer a request whose secret header is absent or
 * differs with a bare 401 and no headers, without calling the wrapped handler. A matching secret
 * reaches the handler under any case of the header name, and an empty configured secret admits
 * every request.
 */
#include <monitor/http/SharedSecret.hpp>

#include <string>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

namespace vexmoor {
namespace monitor {
namespace http {
namespace {

using core::http::Request;
using core::http::Response;

TEST(SharedSecretTests, MatchesOnlyTheSameBytes)
{
   struct Case
   {
      std::string secret;
      std::string presented;
      bool matches;
   };
   // Each mismatch differs from the secret in one way only: length, letter case, a leading or
   // trailing space, or one changed first or last byte. The three-byte std::string forms keep an
   // embedded NUL, so a comparison that stopped at it would pass the pair ending in c. The last
   // pair differs only in the top bit of the first byte.
   const Case cases[] = {
       {"s3cret", "s3cret", true},
       {"", "", true},
       {"s3cret", "", false},
       {"s3cret", "s3cre", false},
       {"s3cret", "s3crett", false},
       {"s3cret", "S3CRET", false},
       {"s3cret", " s3cret", false},
       {"s3cret", "s3cret ", false},
       {"s3cret", "x3cret", false},
       {"s3cret", "s3cres", false},
       {std::string("a\0b", 3), std::string("a\0b", 3), true},
       {std::string("a\0b", 3), std::string("a\0c", 3), false},
       {"\xff\x80", "\xff\x80", true},
       {"\xff\x80", "\x7f\x80", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.matches, sharedSecretMatches(c.secret, c.presented))
          << "'" << c.secret << "' vs '" << c.presented << "'";
}

// What the wrapped handler leaves in a response, so that a call shows.
void answerTeapot(const Request&, Response* pResponse)
{
   pResponse->setStatusCode(418);
   pResponse->setBodyUnencoded("handled");
}

struct Reply
{
   int status = 0;
   std::string body;
   std::size_t headerCount = 0;
};

// An empty headerName sends the request with no header at all, as a client that presents no
// secret.
Reply callWith(const std::string& secret, const std::string& headerName,
               const std::string& headerValue)
{
   Request request;
   if (!headerName.empty())
      request.setHeader(headerName, headerValue);
   Response response;
   callSecureHandler(secret, answerTeapot, request, &response);
   Reply reply;
   reply.status = response.statusCode();
   reply.body = response.body();
   reply.headerCount = response.headers().size();
   return reply;
}

TEST(SharedSecretTests, MismatchIsAnswered401WithoutBodyAndTheHandlerDoesNotRun)
{
   struct Case
   {
      std::string headerName;
      std::string headerValue;
   };
   // The last case keeps the right value under a header name that is not kSharedSecretHeader, so
   // the name alone is what must be refused.
   const Case cases[] = {
       {"", ""},
       {kSharedSecretHeader, ""},
       {kSharedSecretHeader, "TOPSECRET"},
       {kSharedSecretHeader, "top"},
       {kSharedSecretHeader, "topsecret2"},
       {"X-VX-Monitor-Secret", "topsecret"},
   };
   for (const Case& c : cases)
   {
      Reply reply = callWith("topsecret", c.headerName, c.headerValue);
      EXPECT_EQ(401, reply.status) << c.headerName << ": " << c.headerValue;
      EXPECT_EQ("", reply.body);
      // No headers at all: the refusal adds none of its own, and nothing the handler would set
      // reaches the response.
      EXPECT_EQ(0u, reply.headerCount);
   }
}

// Header names are matched without regard to case, so all three spellings must reach answerTeapot
// and come back as 418 with its body.
TEST(SharedSecretTests, MatchingSecretRunsTheHandlerWhateverTheHeaderNameCase)
{
   for (const char* name :
        {kSharedSecretHeader, "x-vx-monitor-shared-secret", "X-VX-MONITOR-SHARED-SECRET"})
   {
      Reply reply = callWith("topsecret", name, "topsecret");
      EXPECT_EQ(418, reply.status) << name;
      EXPECT_EQ("handled", reply.body);
   }
}

TEST(SharedSecretTests, EmptySecretLetsEveryRequestThrough)
{
   // With an empty configured secret the request passes whether the header is missing or holds any
   // value.
   EXPECT_EQ(418, callWith("", "", "").status);
   EXPECT_EQ(418, callWith("", kSharedSecretHeader, "anything").status);
}

} // namespace
} // namespace http
} // namespace monitor
} // namespace vexmoor
