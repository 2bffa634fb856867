/*
 * Tests the console action record: parsing it from a posted JSON object, naming its type, and the
 * two JSON forms built from it, the posted form and the audit log entry. Parsing either fills
 * every member or leaves the target as it was, and it reports a JSON-RPC parameter type mismatch
 * whose description names the member.
 */
#include <monitor/audit/ConsoleAction.hpp>

#include <string>

#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {
namespace {

namespace json = core::json;

// A parse failure is recorded against the test, and a non-object yields an empty object, so the
// calls below still get an input.
json::Object parseObject(const std::string& text)
{
   json::Value value;
   EXPECT_TRUE(json::parse(text, &value)) << text;
   return value.type() == json::ObjectType ? value.get_obj() : json::Object();
}

// All seven members are present, plus an extra one that the reader must ignore.
const char* const kFullAction =
    R"({"session_id":"s1","project":"~/p","pid":4242,"username":"alice",)"
    R"j("timestamp":123.6,"type":1,"data":"print(1)","extra":true})j";

TEST(ConsoleActionTest, TypeNames)
{
   EXPECT_EQ("prompt", consoleActionTypeToString(0));
   EXPECT_EQ("input", consoleActionTypeToString(1));
   EXPECT_EQ("output", consoleActionTypeToString(2));
   EXPECT_EQ("error", consoleActionTypeToString(3));
   // Types outside 0 to 3 get empty text, not an error.
   EXPECT_EQ("", consoleActionTypeToString(7));
   EXPECT_EQ("", consoleActionTypeToString(-1));
}

TEST(ConsoleActionTest, ReadsAllSevenMembers)
{
   ConsoleAction action;
   ASSERT_FALSE(consoleActionFromJson(parseObject(kFullAction), &action));
   EXPECT_EQ("s1", action.session_id);
   EXPECT_EQ("~/p", action.project);
   // pid is kept as a double, and 123.6 shows that timestamp is not rounded on reading.
   EXPECT_EQ(4242.0, action.pid);
   EXPECT_EQ("alice", action.username);
   EXPECT_EQ(123.6, action.timestamp);
   EXPECT_EQ(1, action.type);
   EXPECT_EQ("print(1)", action.data);
}

TEST(ConsoleActionTest, AnIncompleteActionIsRefusedWhole)
{
   const struct
   {
      const char* body;
      const char* description;
   } cases[] = {
       {R"({"session_id":"s","project":"p","pid":1,"username":"u","timestamp":1,"type":1.0,)"
        R"("data":"d"})",
        "expected '<Integer>'; got '<Real>'"},
       {R"({"session_id":"s","pid":1,"username":"u","timestamp":1,"type":1,"data":"d"})",
        "'project'"},
       {R"({})", "'session_id'"},
       {R"({"session_id":"s","project":"p","pid":"1","username":"u","timestamp":1,"type":1,)"
        R"("data":"d"})",
        "got '<String>'"},
       {R"({"session_id":"s","project":"p","pid":1,"username":"u","timestamp":1,"type":1})",
        "'data'"},
   };
   for (const auto& c : cases)
   {
      ConsoleAction action;
      action.session_id = "earlier";
      action.username = "earlier";
      const core::Error error = consoleActionFromJson(parseObject(c.body), &action);
      ASSERT_TRUE(error) << c.body;
      EXPECT_EQ(json::errc::ParameterTypeMismatch, error.code().value());
      EXPECT_NE(std::string::npos, error.getProperty("description").find(c.description))
          << c.body << ": " << error.getProperty("description");
      EXPECT_EQ("earlier", action.session_id) << "nothing of a half-read action is kept";
      EXPECT_EQ("earlier", action.username);
      // project stays empty, so nothing from the parsed object was copied in.
      EXPECT_EQ("", action.project);
   }
}

TEST(ConsoleActionTest, PostedAndAuditLineForms)
{
   ConsoleAction action;
   action.session_id = "s1";
   action.project = "p";
   action.pid = 42.9;
   action.username = "alice";
   action.timestamp = 123.6;
   action.type = 7;
   action.data = "x";

   // The posted form keeps the doubles as reals, written with sixteen significant digits, and
   // keeps the numeric type.
   EXPECT_EQ(R"({"data":"x","pid":42.90000000000000,"project":"p","session_id":"s1",)"
             R"("timestamp":123.6000000000000,"type":7,"username":"alice"})",
             json::write(consoleActionToJson(action)));
   // The log entry cuts pid and timestamp toward zero (42.9 to 42, 123.6 to 123) and writes the
   // type name, which is empty for 7.
   EXPECT_EQ(R"({"data":"x","pid":42,"project":"p","session_id":"s1","timestamp":123,)"
             R"("type":"","username":"alice"})",
             json::write(consoleActionToJsonLogEntry(action)));

   action.type = 3;
   action.pid = -1.5;
   action.timestamp = 1e300;
   const json::Object entry = consoleActionToJsonLogEntry(action);
   EXPECT_EQ("error", entry.at("type").get_str());
   // -1.5 becomes -1, again toward zero; for 1e300 only the integer type is checked.
   EXPECT_EQ(-1, entry.at("pid").get_int64());
   EXPECT_EQ(json::IntegerType, entry.at("timestamp").type());
}

} // namespace
} // namespace audit
} // namespace monitor
} // namespace vexmoor
