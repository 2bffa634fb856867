#include <core/json/JsonRpc.hpp>

#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/Log.hpp>
#include <core/http/Response.hpp>
#include <core/system/LogRegistry.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace json {
namespace {

Value parsed(const std::string& text)
{
   Value value;
   EXPECT_TRUE(parse(text, &value)) << text;
   return value;
}

std::string compact(const Object& object)
{
   return write(Value(object));
}

// ---------------------------------------------------------------------------
// Error category

TEST(JsonRpcTests, CategoryNameAndMessages)
{
   EXPECT_STREQ("jsonrpc", jsonRpcCategory().name());
   struct Case
   {
      errc::errc_t code;
      int number;
      const char* message;
   };
   const Case cases[] = {
       {errc::CallSucceeded, 0, "Method call succeeded"},
       {errc::UnableToConnect, 1, "Unable to connect to service"},
       {errc::ServiceUnavailable, 2, "Service currently unavailable"},
       {errc::ClientUnauthorized, 3, "Client unauthorized"},
       {errc::InvalidClientId, 4, "Invalid client id"},
       {errc::InvalidJson, 5, "Invalid json or unexpected error occurred while parsing"},
       {errc::InvalidRequest, 6, "Invalid json-rpc request"},
       {errc::MethodNotFound, 7, "Method not found"},
       {errc::ParameterMissing, 8, "Parameter missing"},
       {errc::ParameterTypeMismatch, 9, "Parameter type mismatch"},
       {errc::ParameterValueInvalid, 10, "Parameter value invalid"},
       {errc::UnexpectedMethodCall, 11, "Unexpected call to method"},
       {errc::InvalidClientVersion, 12, "Invalid client version"},
       {errc::ServerOffline, 13, "Server is offline"},
       {errc::InvalidSession, 14, "Invalid session"},
       {errc::ExecutionError, 100, "Error occurred while executing method"},
       {errc::TransmissionError, 200, "Error occurred during transmission"},
   };
   for (const Case& c : cases)
   {
      const boost::system::error_code code = c.code;
      EXPECT_EQ(c.number, code.value());
      EXPECT_EQ(&jsonRpcCategory(), &code.category());
      EXPECT_EQ(c.message, code.message());
   }
}

TEST(JsonRpcTests, UnknownCodeWarnsAndHasAFixedMessage)
{
   for (int number : {15, 99, 101, -1})
   {
      const int status = test::runInChild([number] {
         auto pRecorder = std::make_shared<test::RecordingLogWriter>();
         system::addLogWriter(pRecorder);
         if (jsonRpcCategory().message(number) != "Unknown error type")
            return 1;
         const std::vector<std::string> warnings = pRecorder->messages(system::LogLevelWarning);
         if (warnings.size() != 1 ||
             warnings[0].find("ASSERTION FAILED: false") == std::string::npos)
            return 2;
         return 0;
      });
      EXPECT_EQ(0, status) << number;
   }
}

TEST(JsonRpcTests, CodesBelongToTheCategoryByIdentity)
{
   const Error rpcError(errc::ParameterTypeMismatch, ERROR_LOCATION);
   EXPECT_EQ(boost::system::error_code(9, jsonRpcCategory()), rpcError.code());
   EXPECT_EQ(rpcError.code(), Error(errc::ParameterTypeMismatch, ERROR_LOCATION).code());

   const Error systemNine(boost::system::error_code(9, boost::system::system_category()),
                          ERROR_LOCATION);
   EXPECT_NE(rpcError.code(), systemNine.code());
   EXPECT_NE(jsonRpcCategory(), systemNine.code().category());
}

// ---------------------------------------------------------------------------
// Typed member readers

enum class Reader
{
   String,
   Double,
   Int,
   Array,
   // The member array itself, read in place; the cases of Array hold for it.
   ArrayInPlace
};

// Runs one reader on member "m" with a destination that holds a marker value
// beforehand; *pStored receives the destination afterwards, as JSON.
Error readAs(Reader reader, const Object& object, Value* pStored)
{
   Error error;
   switch (reader)
   {
   case Reader::String:
   {
      std::string value = "untouched";
      error = readObject(object, "m", &value);
      *pStored = value;
      break;
   }
   case Reader::Double:
   {
      double value = -1.5;
      error = readObject(object, "m", &value);
      *pStored = value;
      break;
   }
   case Reader::Int:
   {
      int value = -7;
      error = readObject(object, "m", &value);
      *pStored = value;
      break;
   }
   case Reader::Array:
   {
      Array value{Value("untouched")};
      error = readObject(object, "m", &value);
      *pStored = value;
      break;
   }
   case Reader::ArrayInPlace:
   {
      const Array untouchedArray{Value("untouched")};
      const Array* pValue = &untouchedArray;
      error = readObject(object, "m", &pValue);
      if (!error && pValue != &object.at("m").get_array())
         error = Error(errc::ExecutionError, ERROR_LOCATION);
      *pStored = *pValue;
      break;
   }
   }
   return error;
}

Value untouched(Reader reader)
{
   switch (reader)
   {
   case Reader::String:
      return Value("untouched");
   case Reader::Double:
      return Value(-1.5);
   case Reader::Int:
      return Value(-7);
   case Reader::Array:
   case Reader::ArrayInPlace:
      return Value(Array{Value("untouched")});
   }
   return Value();
}

TEST(JsonRpcTests, TypedReaders)
{
   struct Case
   {
      // The member "m" as JSON text; empty for an object without it.
      std::string member;
      Reader reader;
      // Empty for success.
      std::string description;
      Value stored;
   };
   const std::string kMissing = "no such parameter 'm'";
   const Case cases[] = {
       {"", Reader::String, kMissing, Value()},
       {"", Reader::Double, kMissing, Value()},
       {"", Reader::Int, kMissing, Value()},
       {"", Reader::Array, kMissing, Value()},
       {"null", Reader::String, "expected '<String>'; got '<unknown>'", Value()},
       {"null", Reader::Double, "expected '<Real>'; got '<unknown>'", Value()},
       {"null", Reader::Int, "expected '<Integer>'; got '<unknown>'", Value()},
       {"null", Reader::Array, "expected '<Array>'; got '<unknown>'", Value()},
       {"\"text\"", Reader::String, "", Value("text")},
       {"\"\"", Reader::String, "", Value("")},
       {"5", Reader::String, "expected '<String>'; got '<Integer>'", Value()},
       {"true", Reader::String, "expected '<String>'; got '<Boolean>'", Value()},
       {"2.25", Reader::Double, "", Value(2.25)},
       {"5", Reader::Double, "", Value(5.0)},
       {"-9007199254740993", Reader::Double, "", Value(-9007199254740992.0)},
       {"\"5\"", Reader::Double, "expected '<Real>'; got '<String>'", Value()},
       {"[]", Reader::Double, "expected '<Real>'; got '<Array>'", Value()},
       {"5", Reader::Int, "", Value(5)},
       {"5.0", Reader::Int, "expected '<Integer>'; got '<Real>'", Value()},
       {"false", Reader::Int, "expected '<Integer>'; got '<Boolean>'", Value()},
       {"{}", Reader::Int, "expected '<Integer>'; got '<Object>'", Value()},
       {"2147483647", Reader::Int, "", Value(2147483647)},
       {"-2147483648", Reader::Int, "", Value(-2147483647 - 1)},
       {"2147483648", Reader::Int, "expected '<Integer>' of 32 bits; got '2147483648'", Value()},
       {"-2147483649", Reader::Int, "expected '<Integer>' of 32 bits; got '-2147483649'", Value()},
       {"4294967297", Reader::Int, "expected '<Integer>' of 32 bits; got '4294967297'", Value()},
       {"18446744073709551615", Reader::Int,
        "expected '<Integer>' of 32 bits; got '18446744073709551615'", Value()},
       {"[1,[\"a\"],{}]", Reader::Array, "", parsed("[1,[\"a\"],{}]")},
       {"[]", Reader::Array, "", Value(Array())},
       {"{}", Reader::Array, "expected '<Array>'; got '<Object>'", Value()},
       {"\"[]\"", Reader::Array, "expected '<Array>'; got '<String>'", Value()},
   };
   std::vector<Case> allCases(std::begin(cases), std::end(cases));
   for (const Case& c : cases)
   {
      if (c.reader == Reader::Array)
         allCases.push_back(Case{c.member, Reader::ArrayInPlace, c.description, c.stored});
   }
   for (const Case& c : allCases)
   {
      SCOPED_TRACE(c.member + " as reader " + std::to_string(static_cast<int>(c.reader)));
      Object object;
      object["M"] = 1; // names match case-sensitively
      if (!c.member.empty())
         object["m"] = parsed(c.member);

      Value stored;
      const Error error = readAs(c.reader, object, &stored);
      if (c.description.empty())
      {
         EXPECT_FALSE(error.isError()) << log::errorAsLogEntry(error);
         EXPECT_EQ(c.stored, stored);
         continue;
      }
      EXPECT_EQ(boost::system::error_code(errc::ParameterTypeMismatch), error.code());
      ASSERT_EQ(1u, error.properties().size());
      EXPECT_EQ("description", error.properties()[0].first);
      EXPECT_EQ(c.description, error.properties()[0].second);
      EXPECT_NE(std::string::npos, error.location().function().find("readObject"))
          << error.location().function();
      EXPECT_EQ(untouched(c.reader), stored);
   }
}

TEST(JsonRpcTests, EpochSecondsBecomeATimeWithinTheDateRange)
{
   struct Case
   {
      double seconds;
      // Empty when the time is out of range.
      std::string stored;
   };
   const Case cases[] = {
       {1700000000, "2023-Nov-14 22:13:20"},
       {1700000000.75, "2023-Nov-14 22:13:20"},
       {0, "1970-Jan-01 00:00:00"},
       // Before 1970 is a time like any other; the year 1653.
       {-10000000000.0, "1653-Feb-10 06:13:20"},
       {253402300800.0, ""},
       {1e300, ""},
       {-1e300, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.seconds);
      boost::posix_time::ptime stored;
      const Error error = timeFromEpochSeconds("ts", c.seconds, &stored);
      if (!c.stored.empty())
      {
         EXPECT_FALSE(error.isError()) << log::errorAsLogEntry(error);
         EXPECT_EQ(c.stored, boost::posix_time::to_simple_string(stored));
         continue;
      }
      EXPECT_EQ(boost::system::error_code(errc::ParameterTypeMismatch), error.code());
      EXPECT_EQ("'ts' is not a time between the years 1400 and 9999",
                error.getProperty("description"));
      EXPECT_TRUE(stored.is_not_a_date_time());
   }
}

TEST(JsonRpcTests, ReaderErrorAsLogText)
{
   std::string value;
   const Error error = readObject(parsed("{\"m\":3}").get_obj(), "m", &value);
   const std::string text = log::errorAsLogEntry(error);
   // The log turns the ";" of the description into a blank.
   for (const char* part : {"jsonrpc error 9 (Parameter type mismatch)",
                            "description=expected '<String>'", "got '<Integer>'"})
      EXPECT_NE(std::string::npos, text.find(part)) << text;
}

TEST(JsonRpcTests, TwoMemberReaderStopsAtTheFirstFailure)
{
   struct Case
   {
      std::string object;
      std::string description;
      std::string name;
      double value;
   };
   const Case cases[] = {
       {"{\"name\":\"load\",\"value\":2}", "", "load", 2.0},
       // The second member is wrong too, but never looked at.
       {"{\"value\":\"x\"}", "no such parameter 'name'", "", -1.0},
       {"{\"name\":1,\"value\":2}", "expected '<String>'; got '<Integer>'", "", -1.0},
       // The first value is stored before the second fails.
       {"{\"name\":\"load\"}", "no such parameter 'value'", "load", -1.0},
   };
   for (const Case& c : cases)
   {
      std::string name;
      double value = -1.0;
      const Error error = readObject(parsed(c.object).get_obj(), "name", &name, "value", &value);
      EXPECT_EQ(c.description, error.getProperty("description")) << c.object;
      EXPECT_EQ(!c.description.empty(), error.isError()) << c.object;
      EXPECT_EQ(c.name, name) << c.object;
      EXPECT_EQ(c.value, value) << c.object;
   }
}

// ---------------------------------------------------------------------------
// Requests

TEST(JsonRpcTests, ParseRequest)
{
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
   for (const Case& c : cases)
   {
      JsonRpcRequest request;
      request.version = 9;
      request.clientVersion = "old";
      request.carriedFlag = true;
      const Error error = parseJsonRpcRequest(c.input, &request);

      EXPECT_EQ(c.code, error.code().value()) << c.input;
      if (error)
      {
         EXPECT_EQ(&jsonRpcCategory(), &error.code().category()) << c.input;
         EXPECT_TRUE(error.properties().empty()) << c.input;
      }
      EXPECT_EQ(c.method, request.method) << c.input;
      EXPECT_EQ(c.params, write(Value(request.params))) << c.input;
      EXPECT_EQ(c.kwparams, write(Value(request.kwparams))) << c.input;
      EXPECT_EQ(c.sourceWnd, request.sourceWnd) << c.input;
      EXPECT_EQ(c.clientId, request.clientId) << c.input;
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
      EXPECT_EQ("200", outcome.lines[2]) << c.input;
      EXPECT_EQ(c.body, outcome.lines[3]) << c.input;
      if (c.accepted)
      {
         EXPECT_EQ("ping", outcome.lines[1]);
         EXPECT_TRUE(outcome.errorEntries.empty());
      }
      else
      {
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
   JsonRpcResponse response;
   EXPECT_EQ("{\"result\":null}", compact(response.getRawResponse()));
   std::ostringstream os;
   response.write(os);
   EXPECT_EQ("{\"result\":null}", os.str());
   EXPECT_FALSE(response.carriedFlag());
}

TEST(JsonRpcTests, SettersKeepOneOfResultErrorAndAsyncHandle)
{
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
   Error withProperties = systemError(2, "kept out of the reply", ERROR_LOCATION);
   withProperties.addProperty("path", "/secret");
   const std::string kRpcSeven =
       "{\"error\":{\"code\":7,\"error\":null,\"message\":\"Method not found\"}}";
   const std::string kSystemTwo = "{\"code\":100,\"error\":{\"category\":\"system\",\"code\":2,"
                                  "\"message\":\"No such file or directory\"},"
                                  "\"message\":\"Error occurred while executing method\"}";
   struct Case
   {
      std::string name;
      std::function<void(JsonRpcResponse*)> set;
      std::string expected;
   };
   const Case cases[] = {
       {"code", [](JsonRpcResponse* p) { p->setError(errc::MethodNotFound); }, kRpcSeven},
       {"code, null info", [](JsonRpcResponse* p) { p->setError(errc::MethodNotFound, Value()); },
        kRpcSeven},
       {"code, info",
        [](JsonRpcResponse* p) { p->setError(errc::MethodNotFound, parsed("{\"id\":1}")); },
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
   setJsonRpcResponse(reply, &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ(kBody, response.body());
   EXPECT_EQ(kJsonContentType, response.contentType());
   EXPECT_EQ(std::to_string(kBody.size()), response.headerValue("Content-Length"));
   EXPECT_EQ("Fri, 01 Jan 1990 00:00:00 GMT", response.headerValue("Expires"));
   EXPECT_EQ("no-cache", response.headerValue("Pragma"));
   EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate",
             response.headerValue("Cache-Control"));

   http::Response typed;
   typed.setContentType("text/plain");
   setJsonRpcResponse(reply, &typed);
   EXPECT_EQ("text/plain", typed.contentType());

   http::Response compressed;
   compressed.setContentEncoding(http::kGzipEncoding);
   setJsonRpcResponse(reply, &compressed);
   ASSERT_GE(compressed.body().size(), 2u);
   EXPECT_EQ("\x1f\x8b", compressed.body().substr(0, 2));
   EXPECT_EQ(std::to_string(compressed.body().size()), compressed.headerValue("Content-Length"));
}

TEST(JsonRpcTests, ErrorIntoHttpResponseKeepsTheStatus)
{
   http::Response response;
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
      asyncMethod.second(request, [&](const Error& error, JsonRpcResponse* pResponse) {
         ++continued;
         EXPECT_EQ(boost::system::error_code(errc::ParameterValueInvalid), error.code());
         EXPECT_EQ("{\"result\":\"echo\"}", compact(pResponse->getRawResponse()));
         EXPECT_EQ(carried, pResponse->carriedFlag());
      });
      EXPECT_EQ(1, continued);
   }
}

TEST(JsonRpcTests, AdaptToAsyncWithEmptyFunctionsRaises)
{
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
