/*
 * Exercises the JSON-RPC message layer: parsing request text into a JsonRpcRequest, building
 * JsonRpcResponse replies and writing them into an http::Response, and adapting synchronous
 * methods to the asynchronous calling form. Most tests are tables of cases run in a loop, where
 * each case pairs an input with the fields or compact JSON text expected afterwards. Replies are
 * compared as text through compact, so the expected strings list members in sorted key order. The
 * request-for-method test runs each case in a child process and gets back the reply fields as
 * strings, together with the ERROR entries that were logged.
 */
#include <core/json/JsonRpcMessages.hpp>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/Log.hpp>
#include <core/http/Response.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace json {
namespace {

// Renders an Object as one-line JSON text. Every reply expectation below is written in this form,
// with members sorted, so "client_info" comes before "code".
std::string compact(const Object& object)
{
   return write(Value(object));
}

// ---------------------------------------------------------------------------
// Requests

TEST(JsonRpcTests, ParseRequest)
{
   // Holds the request fields expected after the parse. params and kwparams are compared as
   // written JSON, so untouched or rejected containers read "[]" and "{}".
   struct Case
   {
      std::string input;
      int code;
      std::string method;
      std::string params;
      std::string kwparams;
      std::string sourceWnd;
      std::string clientId;
      double version;
      std::string clientVersion;
   };
   // Every request starts with version 9 and clientVersion "old", to show
   // which members reset them.
   const Case cases[] = {
       {"[1, 2]", 6, "", "[]", "{}", "", "", 9, "old"},
       {"not json", 6, "", "[]", "{}", "", "", 9, "old"},
       {"\"method\"", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{}", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{\"params\":[]}", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":\"\"}", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":5}", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":null}", 6, "", "[]", "{}", "", "", 9, "old"},
       // "clientId" sorts before "kwparams": its code 6 wins over code 9.
       {"{\"kwparams\":[],\"clientId\":7}", 6, "", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":\"m\",\"params\":{}}", 9, "m", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":\"m\",\"kwparams\":[1]}", 9, "", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":\"m\",\"sourceWnd\":1}", 6, "m", "[]", "{}", "", "", 9, "old"},
       {"{\"method\":\"m\",\"version\":\"2\"}", 0, "m", "[]", "{}", "", "", 0, "old"},
       {"{\"method\":\"m\",\"version\":3}", 0, "m", "[]", "{}", "", "", 3, "old"},
       {"{\"method\":\"m\",\"version\":null}", 0, "m", "[]", "{}", "", "", 0, "old"},
       {"{\"method\":\"m\",\"clientVersion\":4}", 0, "m", "[]", "{}", "", "", 9, ""},
       {"{\"method\":\"m\",\"params\":[1,\"a\"],\"kwparams\":{\"k\":true},\"sourceWnd\":\"w\","
        "\"clientId\":\"c\",\"version\":1.5,\"clientVersion\":\"cv\",\"other\":{}}",
        0, "m", "[1,\"a\"]", "{\"k\":true}", "w", "c", 1.5, "cv"},
   };
   // The cases show the parser walking members in key order and stopping at the first bad one. A
   // bad "kwparams" sorts before "method", so the method stays empty. A bad "params" sorts after
   // it, so "m" is already stored. A non-number version becomes 0 and a non-string clientVersion
   // becomes "", neither of which is an error. Unknown members such as "other" are ignored.
   for (const Case& c : cases)
   {
      JsonRpcRequest request;
      request.version = 9;
      request.clientVersion = "old";
      // carriedFlag is not read from the JSON, so the parse must leave it true in every case.
      request.carriedFlag = true;
      const Error error = parseJsonRpcRequest(c.input, &request);

      // Success reads as value 0; failures are 6 (invalid request) or 9 (parameter type mismatch).
      EXPECT_EQ(c.code, error.code().value()) << c.input;
      if (error)
      {
         // Parse failures come from the jsonrpc category and carry no extra properties.
         EXPECT_EQ(&jsonRpcCategory(), &error.code().category()) << c.input;
         EXPECT_TRUE(error.properties().empty()) << c.input;
      }
      EXPECT_EQ(c.method, request.method) << c.input;
      EXPECT_EQ(c.params, write(Value(request.params))) << c.input;
      EXPECT_EQ(c.kwparams, write(Value(request.kwparams))) << c.input;
      EXPECT_EQ(c.sourceWnd, request.sourceWnd) << c.input;
      EXPECT_EQ(c.clientId, request.clientId) << c.input;
      // The 1.5 case shows that a non-integer version is kept as a double.
      EXPECT_EQ(c.version, request.version) << c.input;
      EXPECT_EQ(c.clientVersion, request.clientVersion) << c.input;
      EXPECT_TRUE(request.carriedFlag) << c.input;
   }
}

TEST(JsonRpcTests, ParseRequestForMethod)
{
   struct Case
   {
      std::string input;
      bool accepted;
      // The reply body written on refusal.
      std::string body;
      // Found in the one ERROR entry logged on refusal.
      std::string logged;
   };
   // The method name must match exactly: "Ping" is refused with code 7 when "ping" is expected.
   // Text that is not an object is refused with code 6 before any method comparison.
   const Case cases[] = {
       {"{\"method\":\"ping\"}", true, "", ""},
       {"{\"method\":\"Ping\"}", false,
        "{\"error\":{\"code\":7,\"error\":null,\"message\":\"Method not found\"}}", "Ping"},
       {"[1, 2]", false,
        "{\"error\":{\"code\":6,\"error\":null,\"message\":\"Invalid json-rpc request\"}}",
        "Invalid json-rpc request"},
   };
   for (const Case& c : cases)
   {
      test::TempDir dir;
      // The lambda's return vector becomes outcome.lines: accepted flag, parsed method, status
      // code and body, in that order.
      const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&c] {
         JsonRpcRequest request;
         http::Response response;
         const bool accepted = parseJsonRpcRequestForMethod(c.input, "ping", &request, &response);
         return std::vector<std::string>{accepted ? "true" : "false", request.method,
                                         std::to_string(response.statusCode()), response.body()};
      });
      ASSERT_EQ(0, outcome.status) << c.input;
      ASSERT_EQ(4u, outcome.lines.size()) << c.input;
      EXPECT_EQ(c.accepted ? "true" : "false", outcome.lines[0]) << c.input;
      // A refusal still answers with status 200; the error travels in the JSON body.
      EXPECT_EQ("200", outcome.lines[2]) << c.input;
      EXPECT_EQ(c.body, outcome.lines[3]) << c.input;
      if (c.accepted)
      {
         EXPECT_EQ("ping", outcome.lines[1]);
         EXPECT_TRUE(outcome.errorEntries.empty());
      }
      else
      {
         // Each refusal logs exactly one ERROR entry, which names the bad method or the parse
         // error's message.
         ASSERT_EQ(1u, outcome.errorEntries.size()) << c.input;
         EXPECT_NE(std::string::npos, outcome.errorEntries[0].find(c.logged))
             << outcome.errorEntries[0];
      }
   }
}

// ---------------------------------------------------------------------------
// Replies

TEST(JsonRpcTests, NewReplyHoldsANullResult)
{
   // A fresh reply holds a null result, writes that same text to a stream, and starts with
   // carriedFlag false.
   JsonRpcResponse response;
   EXPECT_EQ("{\"result\":null}", compact(response.getRawResponse()));
   std::ostringstream os;
   response.write(os);
   EXPECT_EQ("{\"result\":null}", os.str());
   EXPECT_FALSE(response.carriedFlag());
}

TEST(JsonRpcTests, SettersKeepOneOfResultErrorAndAsyncHandle)
{
   // Each setter replaces whatever the previous one stored, so the reply only ever holds one of
   // asyncHandle, error or result. For example, the result [1] disappears once "h2" is set.
   JsonRpcResponse response;
   response.setAsyncHandle("h1");
   EXPECT_EQ("{\"asyncHandle\":\"h1\"}", compact(response.getRawResponse()));
   response.setError(errc::ServerOffline);
   EXPECT_EQ("{\"error\":{\"code\":13,\"error\":null,\"message\":\"Server is offline\"}}",
             compact(response.getRawResponse()));
   response.setResult(Value(Array{Value(1)}));
   EXPECT_EQ("{\"result\":[1]}", compact(response.getRawResponse()));
   response.setAsyncHandle("h2");
   EXPECT_EQ("{\"asyncHandle\":\"h2\"}", compact(response.getRawResponse()));
}

TEST(JsonRpcTests, ErrorReplies)
{
   // The message and the "path" property are attached to the Error but never appear in the reply,
   // which keeps only the category, code and standard message.
   Error withProperties = systemError(2, "kept out of the reply", ERROR_LOCATION);
   withProperties.addProperty("path", "/secret");
   const std::string kRpcSeven =
       "{\"error\":{\"code\":7,\"error\":null,\"message\":\"Method not found\"}}";
   // An error outside the jsonrpc category is wrapped as code 100, with the original category,
   // code and message nested under "error".
   const std::string kSystemTwo = "{\"code\":100,\"error\":{\"category\":\"system\",\"code\":2,"
                                  "\"message\":\"No such file or directory\"},"
                                  "\"message\":\"Error occurred while executing method\"}";
   struct Case
   {
      std::string name;
      std::function<void(JsonRpcResponse*)> set;
      std::string expected;
   };
   // Null info adds nothing. Object info appears as "client_info". Info passed with an Error of
   // the jsonrpc category is dropped, while the same info with a system error is kept.
   const Case cases[] = {
       {"code", [](JsonRpcResponse* p) { p->setError(errc::MethodNotFound); }, kRpcSeven},
       {"code, null info", [](JsonRpcResponse* p) { p->setError(errc::MethodNotFound, Value()); },
        kRpcSeven},
       {"code, info",
        [](JsonRpcResponse* p) {
           Object info;
           info["id"] = 1;
           p->setError(errc::MethodNotFound, Value(info));
        },
        "{\"error\":{\"client_info\":{\"id\":1},\"code\":7,\"error\":null,"
        "\"message\":\"Method not found\"}}"},
       {"rpc error, info",
        [](JsonRpcResponse* p) {
           p->setError(Error(errc::MethodNotFound, ERROR_LOCATION), Value("info"));
        },
        kRpcSeven},
       {"rpc error",
        [](JsonRpcResponse* p) { p->setError(Error(errc::MethodNotFound, ERROR_LOCATION)); },
        kRpcSeven},
       {"system error", [&](JsonRpcResponse* p) { p->setError(withProperties); },
        "{\"error\":" + kSystemTwo + "}"},
       {"system error, info",
        [&](JsonRpcResponse* p) { p->setError(withProperties, Value("info")); },
        "{\"error\":{\"client_info\":\"info\"," + kSystemTwo.substr(1) + "}"},
   };
   for (const Case& c : cases)
   {
      JsonRpcResponse response;
      c.set(&response);
      EXPECT_EQ(c.expected, compact(response.getRawResponse())) << c.name;
   }
}

TEST(JsonRpcTests, AfterResponseWork)
{
   JsonRpcResponse response;
   EXPECT_FALSE(response.hasAfterResponse());
   // Running with nothing set must be harmless.
   response.runAfterResponse();

   int runs = 0;
   response.setAfterResponse([&runs] { ++runs; });
   EXPECT_TRUE(response.hasAfterResponse());
   response.runAfterResponse();
   EXPECT_EQ(1, runs);
}

TEST(JsonRpcTests, ReplyIntoHttpResponse)
{
   JsonRpcResponse reply;
   reply.setResult(Value("ok"));
   const std::string kBody = "{\"result\":\"ok\"}";

   http::Response response;
   // Fills a 200 response with the body, the JSON content type, a Content-Length, and no-cache
   // headers with an Expires date in the past.
   setJsonRpcResponse(reply, &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ(kBody, response.body());
   EXPECT_EQ(kJsonContentType, response.contentType());
   EXPECT_EQ(std::to_string(kBody.size()), response.headerValue("Content-Length"));
   EXPECT_EQ("Fri, 01 Jan 1990 00:00:00 GMT", response.headerValue("Expires"));
   EXPECT_EQ("no-cache", response.headerValue("Pragma"));
   EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate",
             response.headerValue("Cache-Control"));

   // A content type already on the response is kept rather than overwritten.
   http::Response typed;
   typed.setContentType("text/plain");
   setJsonRpcResponse(reply, &typed);
   EXPECT_EQ("text/plain", typed.contentType());

   http::Response compressed;
   // With gzip encoding set beforehand, the body is compressed, so it starts with the gzip magic
   // bytes 1f 8b. Content-Length then counts the compressed bytes.
   compressed.setContentEncoding(http::kGzipEncoding);
   setJsonRpcResponse(reply, &compressed);
   ASSERT_GE(compressed.body().size(), 2u);
   EXPECT_EQ("\x1f\x8b", compressed.body().substr(0, 2));
   EXPECT_EQ(std::to_string(compressed.body().size()), compressed.headerValue("Content-Length"));
}

TEST(JsonRpcTests, ErrorIntoHttpResponseKeepsTheStatus)
{
   http::Response response;
   // setJsonRpcError leaves a status set earlier in place instead of forcing 200.
   response.setStatusCode(404);
   setJsonRpcError(Error(errc::InvalidSession, ERROR_LOCATION), &response);
   EXPECT_EQ(404, response.statusCode());
   EXPECT_EQ("{\"error\":{\"code\":14,\"error\":null,\"message\":\"Invalid session\"}}",
             response.body());
   EXPECT_EQ(kJsonContentType, response.contentType());
}

// ---------------------------------------------------------------------------
// Asynchronous adapters

TEST(JsonRpcTests, AdaptToAsyncRunsTheFunctionAndContinues)
{
   for (bool carried : {false, true})
   {
      // The method both sets a result and returns an error, so the test can check that the adapter
      // forwards both to the continuation.
      const JsonRpcMethod method("echo",
                                 [](const JsonRpcRequest& request, JsonRpcResponse* pResponse) {
                                    pResponse->setResult(Value(request.method));
                                    return Error(errc::ParameterValueInvalid, ERROR_LOCATION);
                                 });
      const JsonRpcAsyncMethod asyncMethod = adaptMethodToAsync(method);
      EXPECT_EQ("echo", asyncMethod.first);

      JsonRpcRequest request;
      request.method = "echo";
      request.carriedFlag = carried;
      int continued = 0;
      // The continuation runs synchronously, before the call returns, which is why continued is
      // already 1 just after it.
      asyncMethod.second(request, [&](const Error& error, JsonRpcResponse* pResponse) {
         ++continued;
         EXPECT_EQ(boost::system::error_code(errc::ParameterValueInvalid), error.code());
         EXPECT_EQ("{\"result\":\"echo\"}", compact(pResponse->getRawResponse()));
         // The reply takes carriedFlag from the request, for both values.
         EXPECT_EQ(carried, pResponse->carriedFlag());
      });
      EXPECT_EQ(1, continued);
   }
}

TEST(JsonRpcTests, AdaptToAsyncWithEmptyFunctionsRaises)
{
   // A working function, so the second throw can only come from the empty continuation.
   const JsonRpcFunction succeed = [](const JsonRpcRequest&, JsonRpcResponse*) {
      return Error();
   };
   EXPECT_THROW(
       adaptToAsync(JsonRpcFunction())(JsonRpcRequest(), [](const Error&, JsonRpcResponse*) {}),
       std::bad_function_call);
   EXPECT_THROW(adaptToAsync(succeed)(JsonRpcRequest(), JsonRpcFunctionContinuation()),
                std::bad_function_call);
}

} // namespace
} // namespace json
} // namespace core
} // namespace vexmoor
