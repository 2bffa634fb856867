/*
 * Tests the fixed-size Event record: its 104-byte binary layout, how texts are cut to fit, the
 * names built from scope and id, the stream text form, and reading and writing through JSON with
 * eventFromJson and eventToJson. The helpers expose an event's raw bytes, read little-endian
 * integers out of them and parse JSON text into an object, so each test can check layout and round
 * trips byte for byte.
 */
#include <monitor/Event.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace {

namespace json = core::json;
using boost::posix_time::from_time_t;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;

// Copies every byte of the object, reserved ones included, so layout and "left as it was" checks
// compare the whole record.
std::string bytesOf(const Event& event)
{
   return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

// Builds the value least significant byte first; for example bytes 0xD1 0x07 with width 2 give
// 0x07D1, which is 2001. The cast to unsigned char keeps bytes above 0x7f from sign-extending into
// the higher bits.
std::uint64_t little(const std::string& bytes, std::size_t offset, std::size_t width)
{
   std::uint64_t value = 0;
   for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
   return value;
}

// A parse failure is recorded as a test failure, and anything but an object yields an empty
// object, so the test still runs against eventFromJson.
json::Object parseObject(const std::string& text)
{
   json::Value value;
   EXPECT_TRUE(json::parse(text, &value)) << text;
   return value.type() == json::ObjectType ? value.get_obj() : json::Object();
}

// The ".9" fraction lets the reading test show that partial seconds are dropped.
const char* const kFullEvent =
    R"({"scope":1,"id":2001,"data":"started","username":"alice","pid":77,"ts":1700000000.9})";

TEST(EventTest, RecordBytesLieAtTheirOffsets)
{
   const auto time = from_time_t(1700000000) + microseconds(123456);
   const Event event(kEventScopeSession, kEventSessionStart, "started", "alice", -77, time);
   const std::string bytes = bytesOf(event);

   // Layout: byte 0 is the empty flag, scope at 4, id at 8, username in 33 bytes from 12, pid at
   // 48, the timestamp double at 56, data in 33 bytes from 64, and reserved bytes up to 104.
   ASSERT_EQ(104u, bytes.size());
   EXPECT_EQ(0, bytes[0]);
   EXPECT_EQ(1u, little(bytes, 4, 4));
   EXPECT_EQ(2001u, little(bytes, 8, 4));
   EXPECT_EQ(std::string("alice") + std::string(28, '\0'), bytes.substr(12, 33));
   // A negative pid is kept as its 32-bit two's complement.
   EXPECT_EQ(static_cast<std::uint32_t>(-77), little(bytes, 48, 4));
   double timestamp = 0;
   std::memcpy(&timestamp, bytes.data() + 56, sizeof(timestamp));
   // 123456 microseconds become 123 milliseconds, so the stored value is 1700000000 * 1000 + 123.
   EXPECT_EQ(1700000000123.0, timestamp) << "whole milliseconds, truncated";
   EXPECT_EQ(std::string("started") + std::string(26, '\0'), bytes.substr(64, 33));

   // The seventeen reserved bytes.
   for (std::size_t offset : {1, 2, 3, 45, 46, 47, 52, 53, 54, 55, 97, 98, 99, 100, 101, 102, 103})
      EXPECT_EQ(0, bytes[offset]) << "offset " << offset;
}

TEST(EventTest, EventWithoutValuesIsEmptyAndOtherwiseZero)
{
   const std::string bytes = bytesOf(Event());
   // A default event sets only the empty flag; an event built from values clears it.
   EXPECT_EQ(1, bytes[0]);
   EXPECT_EQ(std::string(103, '\0'), bytes.substr(1));
}

TEST(EventTest, TextsAreCutToThirtyTwoBytes)
{
   const std::string name40(40, 'n');
   const std::string data32(32, 'd');
   // A two-byte character straddling the 32nd byte is cut in two.
   const std::string straddling = std::string(31, 'x') + "\xc3\xa9";
   // The 40-byte name keeps its first 32 bytes, and byte 44 stays NUL as the terminator in the
   // 33-byte field.
   const Event event(0, 1001, data32, name40, 1, from_time_t(0));
   const std::string bytes = bytesOf(event);
   EXPECT_EQ(std::string(32, 'n'), bytes.substr(12, 32));
   EXPECT_EQ(0, bytes[44]);
   EXPECT_EQ(std::string(32, 'n'), eventToJson(event).at("username").get_str());
   EXPECT_EQ(data32, event.dataText());

   // Cutting counts bytes, not characters: 31 bytes plus a two-byte character make 33, so only the
   // first byte of that character is kept.
   EXPECT_EQ(std::string(31, 'x') + "\xc3",
             Event(0, 0, straddling, "", 0, from_time_t(0)).dataText());
   EXPECT_EQ(std::string(33, '\0'),
             bytesOf(Event(0, 0, "", "u", 0, from_time_t(0))).substr(64, 33));
   // An embedded NUL ends the text, so only "ab" is read back.
   EXPECT_EQ("ab", Event(0, 0, std::string("ab\0cd", 5), "", 0, from_time_t(0)).dataText());
}

TEST(EventTest, NamesComeFromScopeAndKind)
{
   const struct
   {
      int scope;
      int id;
      const char* name;
   } cases[] = {
       {1, 2001, "session_start"},
       {0, 1003, "auth_login_failed"},
       {0, 2001, "auth_start"},
       {7, 1, "<unknown>_<unknown>"},
       {1, 2006, "session_admin_suspend"},
       {1, 2008, "session_<unknown>"},
       {0, 1001, "auth_login"},
       {0, 1002, "auth_logout"},
       {1, 2002, "session_suicide"},
       {1, 2003, "session_suspend"},
       {1, 2004, "session_quit"},
       {1, 2005, "session_exit"},
       {1, 2007, "session_admin_terminate"},
   };
   // An unknown scope puts "<unknown>" in both parts, while a known scope with an unknown id
   // leaves only the id part unknown.
   for (const auto& c : cases)
   {
      EXPECT_EQ(c.name, eventScopeAndIdAsString(Event(c.scope, c.id, "", "", 0, from_time_t(0))));
   }
}

TEST(EventTest, TextFormHasTheDataOnlyWhenThereIsSome)
{
   const auto time = from_time_t(1700000000) + milliseconds(999);
   std::ostringstream withData;
   withData << Event(1, 2003, "by admin", "bob", 4242, time);
   // The 999 milliseconds do not show, since the time is printed in whole seconds.
   EXPECT_EQ("session_suspend - bob [4242] - Tue, 14 Nov 2023 22:13:20 GMT - by admin",
             withData.str());

   std::ostringstream withoutData;
   withoutData << Event(0, 1001, "", "bob", 1, time);
   EXPECT_EQ("auth_login - bob [1] - Tue, 14 Nov 2023 22:13:20 GMT", withoutData.str());
}

TEST(EventTest, ReadsAllSixMembers)
{
   Event event;
   ASSERT_FALSE(eventFromJson(parseObject(kFullEvent), &event));
   EXPECT_EQ(0, event.empty);
   EXPECT_EQ(1, event.scope);
   EXPECT_EQ(2001, event.id);
   EXPECT_EQ("started", event.dataText());
   EXPECT_EQ("alice", event.usernameText());
   EXPECT_EQ(77, event.pid);
   EXPECT_EQ(1700000000000.0, event.timestamp) << "the fraction is dropped";

   // The written object has its keys in sorted order and "ts" in seconds with six decimals.
   EXPECT_EQ(R"({"data":"started","id":2001,"pid":77,"scope":1,"ts":1700000000.000000,)"
             R"("username":"alice"})",
             json::write(eventToJson(event)));
}

TEST(EventTest, SecondsAreTruncatedTowardZero)
{
   const struct
   {
      const char* ts;
      double milliseconds;
   } cases[] = {{"1.9", 1000}, {"-1.5", -1000}, {"7", 7000}, {"7.0", 7000}, {"0", 0}};
   for (const auto& c : cases)
   {
      Event event;
      const std::string body = R"({"scope":0,"id":1001,"data":"","username":"u","pid":1,"ts":)" +
                               std::string(c.ts) + "}";
      ASSERT_FALSE(eventFromJson(parseObject(body), &event)) << c.ts;
      EXPECT_EQ(c.milliseconds, event.timestamp) << c.ts;
   }

   Event event;
   ASSERT_FALSE(eventFromJson(
       parseObject(R"({"scope":0,"id":1001,"data":"","username":"u","pid":1,"ts":1.9})"), &event));
   // "ts" is written as a real even when it holds whole seconds.
   const json::Value ts = eventToJson(event).at("ts");
   EXPECT_EQ(json::RealType, ts.type());
   EXPECT_EQ(1.0, ts.get_real());
}

TEST(EventTest, RefusedObjectsLeaveTheDestinationAsItWas)
{
   const struct
   {
      const char* body;
      const char* description;
   } cases[] = {
       {R"({"scope":"1","id":2001,"data":"","username":"u","pid":1,"ts":1})",
        "expected '<Integer>'; got '<String>'"},
       {R"({"scope":1,"id":2001,"data":"","username":"u","pid":12.0,"ts":1})",
        "expected '<Integer>'; got '<Real>'"},
       {R"({"scope":1,"id":2001,"data":"","username":"u","pid":1})", "'ts'"},
       {R"({"id":2001,"pid":1})", "'scope'"},
       {R"({"scope":1,"id":2001,"data":null,"username":"u","pid":1,"ts":1})",
        "expected '<String>'"},
       {R"({"scope":1,"id":4294967297,"data":"","username":"u","pid":1,"ts":1})", "of 32 bits"},
       {R"({"scope":1,"id":2001,"data":"","username":"u","pid":1,"ts":1e300})",
        "'ts' is not a time"},
       // The record would keep "a", another user; beyond the 32 bytes kept
       // too, as the name is not the one posted.
       {R"({"scope":1,"id":2001,"data":"","username":"a\u0000b","pid":1,"ts":1})", "NUL"},
       {R"({"scope":1,"id":2001,"data":"","username":"\u0000","pid":1,"ts":1})", "NUL"},
       {R"({"scope":1,"id":2001,"data":"","username":"abcdefghijklmnopqrstuvwxyz0123456789\u0000",)"
        R"("pid":1,"ts":1})",
        "NUL"},
   };
   for (const auto& c : cases)
   {
      // The destination starts with distinct values, so the byte comparison shows that a refused
      // object writes no field at all.
      Event event(0, 1002, "earlier", "earlier", 5, from_time_t(5));
      const std::string before = bytesOf(event);
      const core::Error error = eventFromJson(parseObject(c.body), &event);
      ASSERT_TRUE(error) << c.body;
      // Every kind of refusal carries the same code in the JSON-RPC category; only the description
      // tells which member failed and why.
      EXPECT_EQ(json::errc::ParameterTypeMismatch, error.code().value()) << c.body;
      EXPECT_EQ(&json::jsonRpcCategory(), &error.code().category());
      EXPECT_NE(std::string::npos, error.getProperty("description").find(c.description))
          << c.body << ": " << error.getProperty("description");
      EXPECT_EQ(before, bytesOf(event)) << c.body;
   }
}

TEST(EventTest, OtherMembersAreIgnored)
{
   Event event;
   ASSERT_FALSE(eventFromJson(
       parseObject(R"({"scope":9,"id":9,"data":"d","username":"u","pid":1,"ts":2,"extra":[1,2]})"),
       &event));
   // An unknown scope is still accepted, and the extra member is skipped; "ts" 2 becomes 2000
   // milliseconds.
   EXPECT_EQ("<unknown>_<unknown>", eventScopeAndIdAsString(event));
   EXPECT_EQ(2000.0, event.timestamp);
}

} // namespace
} // namespace monitor
} // namespace vexmoor
