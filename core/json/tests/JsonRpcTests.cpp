/*
 * Tests the jsonrpc error category and the helpers that read typed JSON-RPC parameters. The
 * category is checked for its codes, its messages, and the warning it logs for unknown numbers.
 * The typed tests read member "m" through readObject into a string, double, int, Array, or a
 * pointer to the member's own array. For these, readAs presets each destination to a marker and
 * untouched reproduces that marker, so a failed read can be shown to leave the destination
 * unchanged. Further tests cover the conversion of epoch seconds to a posix time within a year
 * range, the log text of a reader error, and the two-member reader stopping at its first failure.
 */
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
#include <core/LogRegistry.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace json {
namespace {

// Marks the test as failed when the text does not parse, and still returns the value.
Value parsed(const std::string& text)
{
   Value value;
   EXPECT_TRUE(parse(text, &value)) << text;
   return value;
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
   // Codes 0 to 14 are consecutive; after them come only 100 and 200.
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
      // An errc value converts implicitly to an error_code in the jsonrpc category.
      const boost::system::error_code code = c.code;
      EXPECT_EQ(c.number, code.value());
      EXPECT_EQ(&jsonRpcCategory(), &code.category());
      EXPECT_EQ(c.message, code.message());
   }
}

TEST(JsonRpcTests, UnknownCodeWarnsAndHasAFixedMessage)
{
   // 15 lies just past the consecutive codes, 99 and 101 surround 100, and -1 is negative. None of
   // them has a message.
   for (int number : {15, 99, 101, -1})
   {
      // Each number runs in its own child, which returns 1 or 2 to show which check failed, and 0
      // when both pass.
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
   // Codes compare by category identity as well as by value, so 9 in the system category is not
   // the jsonrpc 9.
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
      // The pointer starts at a local marker array. After a successful read it must point at the
      // array inside object itself rather than at a copy, and otherwise an ExecutionError is
      // forced so that the case fails.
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

// Gives back the same markers that readAs presets, one per reader.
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
   // A missing member fails with the same description for every reader, and with the same code as
   // a mismatched type.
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
   // Every Array case is repeated for ArrayInPlace, with identical expectations.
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
      // The uppercase "M" must not be taken for "m", so the missing-member cases still fail.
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
      // Every failure, including a missing member, uses ParameterTypeMismatch and carries exactly
      // one property, "description".
      EXPECT_EQ(boost::system::error_code(errc::ParameterTypeMismatch), error.code());
      ASSERT_EQ(1u, error.properties().size());
      EXPECT_EQ("description", error.properties()[0].first);
      EXPECT_EQ(c.description, error.properties()[0].second);
      // The error's location names the readObject function rather than the test's caller.
      EXPECT_NE(std::string::npos, error.location().function().find("readObject"))
          << error.location().function();
      // After a failed read, the destination still holds its marker.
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
   // Fractions of a second are dropped, so 1700000000.75 gives the same time as 1700000000.
   // 253402300800 is the first second of the year 10000, so it is out of range, as are ±1e300.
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
      // After a failure the destination keeps its default not-a-date-time value.
      EXPECT_TRUE(stored.is_not_a_date_time());
   }
}

TEST(JsonRpcTests, ReaderErrorAsLogText)
{
   std::string value;
   const Error error = readObject(parsed("{\"m\":3}").get_obj(), "m", &value);
   // The entry contains the category name, the code number, the message, and the description
   // property.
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
      // Reads "name" and then "value", stopping at the first failure. A value that was not reached
      // keeps its -1.0.
      const Error error = readObject(parsed(c.object).get_obj(), "name", &name, "value", &value);
      // On success the error has no description, so getProperty gives the empty text that the
      // success case expects.
      EXPECT_EQ(c.description, error.getProperty("description")) << c.object;
      EXPECT_EQ(!c.description.empty(), error.isError()) << c.object;
      EXPECT_EQ(c.name, name) << c.object;
      EXPECT_EQ(c.value, value) << c.object;
   }
}

} // namespace
} // namespace json
} // namespace core
} // namespace vexmoor
