#include <core/json/Json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace json {
namespace {

const std::string kBacktraceHeader = "Backtrace (most recent calls first):\n\n";

std::string nested(std::size_t depth)
{
   return std::string(depth, '[') + std::string(depth, ']');
}

struct ParseCase
{
   std::string input;
   bool ok;
   Value expected;
};

std::vector<ParseCase> parseCases()
{
   return {
       {"", false, Value()},
       {" \t\r\n ", false, Value()},
       {"\"abc\"", true, Value("abc")},
       {"  {\"a\":1} and then some", true, Object{{"a", 1}}},
       {"[1,2.5,-3,1e2,1.0,true,false,null]", true,
        Array{1, 2.5, -3, 100.0, 1.0, true, false, Value()}},
       {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
       {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
       {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
       {"0.1", true, 0.1},
       {"{\"k\":1,\"k\":{\"x\":2}}", true, Object{{"k", Object{{"x", 2}}}}},
       {"{\"b\":[],\"a\":{}}", true, Object{{"a", Object()}, {"b", Array()}}},
       {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, Value("\"\\/\b\f\n\r\t")},
       {"\"\\u00e9\\u0000x\"", true, Value(std::string("\xc3\xa9\0x", 4))},
       {"\"\\ud83d\\ude00\"", true, Value("\xf0\x9f\x98\x80")},
       // Raw bytes in strings: invalid UTF-8, control bytes and DEL are kept.
       {"\"\xff\xfe\xc3\"", true, Value("\xff\xfe\xc3")},
       {"\"a\tb\x01\x1f\x7f\"", true, Value("a\tb\x01\x1f\x7f")},
       {std::string("\"a\0b\"", 5), true, Value(std::string("a\0b", 3))},
       {"{\"\xe9\t\":\"\\t\"}", true, Object{{"\xe9\t", "\t"}}},
       {"{", false, Value()},
       {"[1,]", false, Value()},
       {"{\"a\" 1}", false, Value()},
       {"{a:1}", false, Value()},
       {"'a'", false, Value()},
       {"tru", false, Value()},
       {"NaN", false, Value()},
       {"\"abc", false, Value()},
       {"\"\\x\"", false, Value()},
       {"\"\\ud83d\"", false, Value()},
   };
}

TEST(JsonTests, ParseTable)
{
   for (const ParseCase& c : parseCases())
   {
      SCOPED_TRACE(c.input.substr(0, 60));
      Value value("untouched");
      EXPECT_EQ(c.ok, parse(c.input, &value));
      if (!c.ok)
         EXPECT_EQ(Value("untouched"), value);
      else
         EXPECT_EQ(c.expected, value);
   }
}

TEST(JsonTests, ParseKeepsNumberKinds)
{
   struct Case
   {
      const char* input;
      ValueType type;
      bool isUint64;
   };
   const Case cases[] = {
       {"10", IntegerType, false},
       {"-0", IntegerType, false},
       {"9223372036854775807", IntegerType, false},
       {"9223372036854775808", IntegerType, true},
       {"10.0", RealType, false},
       {"1e1", RealType, false},
       {"-0.0", RealType, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.input);
      Value value;
      ASSERT_TRUE(parse(c.input, &value));
      EXPECT_EQ(c.type, value.type());
      EXPECT_EQ(c.isUint64, value.is_uint64());
   }
}

TEST(JsonTests, NestingDepthIsBounded)
{
   Value value;
   ASSERT_TRUE(parse(nested(kMaxNestingDepth), &value));
   std::size_t depth = 0;
   for (const Value* p = &value; p->type() == ArrayType;)
   {
      ++depth;
      const Array& array = p->get_array();
      if (array.empty())
         break;
      p = &array.front();
   }
   EXPECT_EQ(kMaxNestingDepth, depth);
   EXPECT_EQ(nested(kMaxNestingDepth), write(value));

   const std::string deepObject = std::string(kMaxNestingDepth - 1, '[') + "{\"a\":[]}" +
                                  std::string(kMaxNestingDepth - 1, ']');
   EXPECT_FALSE(parse(nested(kMaxNestingDepth + 1), &value));
   EXPECT_FALSE(parse(deepObject, &value));
   EXPECT_FALSE(parse(nested(1000000), &value));
   EXPECT_TRUE(parse(deepObject.substr(1, deepObject.size() - 2), &value));
}

// What parseElements hands over, and its result.
struct Elements
{
   bool ok = false;
   std::vector<Value> values;
};

Elements readElements(const std::string& input)
{
   Elements elements;
   elements.ok = parseElements(
       input, [&elements](Value&& element) { elements.values.push_back(std::move(element)); });
   return elements;
}

// Both readers follow one set of rules: an array comes in its elements, any
// other value whole, and a text parse refuses is refused.
TEST(JsonTests, ParseElementsReadsByTheRulesOfParse)
{
   std::vector<ParseCase> cases = parseCases();
   for (const char* input :
        {"[]", " [ [1,[2]] , {\"a\":[3],\"a\":4}, \"x\\u0041\" ] tail", "[\"a\tb\x01\"]",
         "[{\"\x02\":\"\x1f\"},null]", "[[]]", "[1,2", "[1 2]", "[\"\\\x01\"]", "{\"a\":[1,]}"})
   {
      ParseCase c{input, false, Value()};
      c.ok = parse(input, &c.expected);
      cases.push_back(c);
   }
   for (const std::size_t depth : {kMaxNestingDepth, kMaxNestingDepth + 1})
   {
      ParseCase c{nested(depth), false, Value()};
      c.ok = parse(c.input, &c.expected);
      cases.push_back(c);
   }

   for (const ParseCase& c : cases)
   {
      SCOPED_TRACE(c.input.substr(0, 60));
      const Elements elements = readElements(c.input);
      ASSERT_EQ(c.ok, elements.ok);
      if (!c.ok)
         continue;
      if (c.expected.type() == ArrayType)
         EXPECT_EQ(c.expected.get_array(), elements.values);
      else
         EXPECT_EQ(std::vector<Value>{c.expected}, elements.values);
   }
}

// Each element is handed over as soon as it is complete: the elements before
// a fault arrive before the fault is known, and an element that throws ends
// the reading with its exception.
TEST(JsonTests, ParseElementsHandsEachElementOverAsItEnds)
{
   const Elements truncated = readElements("[1,{\"a\":[2]},\"three\",{\"b\":");
   EXPECT_FALSE(truncated.ok);
   EXPECT_EQ((std::vector<Value>{1, Object{{"a", Array{2}}}, "three"}), truncated.values);

   std::vector<Value> seen;
   EXPECT_THROW(parseElements("[1,2,3]",
                              [&seen](Value&& element) {
                                 seen.push_back(element);
                                 if (seen.size() == 2)
                                    throw std::runtime_error("enough");
                              }),
                std::runtime_error);
   EXPECT_EQ((std::vector<Value>{1, 2}), seen);

   // The parse lock is not held meanwhile: parsing inside does not deadlock.
   std::vector<Value> inner;
   EXPECT_TRUE(parseElements("[\"[4]\",\"{\\\"c\\\":5}\"]", [&inner](Value&& element) {
      Value value;
      ASSERT_TRUE(parse(element.get_str(), &value));
      inner.push_back(value);
   }));
   EXPECT_EQ((std::vector<Value>{Array{4}, Object{{"c", 5}}}), inner);
}

// A text that must be one value: white space may follow it, anything else
// (a second value, stray text, a NUL byte) fails the whole text, for both
// readers, while the default keeps ignoring what follows.
TEST(JsonTests, WhiteSpaceOnlyAfterTheValueRefusesWhatElseFollows)
{
   struct Case
   {
      std::string input;
      bool whole;
   };
   const Case cases[] = {
       {"{\"a\":1}", true},
       {" \r\n\t[1,2] \r\n\t", true},
       {"12", true},
       {"\"x\"\n", true},
       {"{\"a\":1}\n{\"a\":2}", false},
       {"[1,2]GARBAGE", false},
       {"[1,2],[3]", false},
       {"1 2", false},
       {"12a", false},
       {"null x", false},
       {"\"x\"\"y\"", false},
       {std::string("[1]\0", 4), false},
       {std::string("[1] \0 ", 6), false},
       {"[1]\f", false},
       {"", false},
       {"[1,", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.input);
      Value ignoring;
      Value value("untouched");
      const bool first = parse(c.input, &ignoring);
      EXPECT_EQ(c.whole, parse(c.input, &value, AfterValue::WhiteSpaceOnly));
      EXPECT_EQ(c.whole ? ignoring : Value("untouched"), value);

      EXPECT_EQ(c.whole, parseElements(
                             c.input, [](Value&&) {}, AfterValue::WhiteSpaceOnly));
      EXPECT_EQ(first, parseElements(c.input, [](Value&&) {}));
   }
}

// Memory running out while a text is read says nothing of the text: both
// readers throw std::bad_alloc instead of answering false, leave the value
// alone, and let go of their lock. The reader's working memory is made to
// fail, in a forked child, for any block above a ceiling that the long
// string, key or number of each good text needs.
TEST(JsonTests, RunningOutOfMemoryIsThrownNotTakenForTextThatIsNotJson)
{
   const std::string longText(4096, 'a');
   const std::string texts[] = {
       "\"" + longText + "\"",        "{\"" + longText + "\":1}",
       "[1,\"" + longText + "\"]",    "[\"" + std::string(4096, '\t') + "\"]",
       "0." + std::string(4096, '5'),
   };
   test::TempDir dir;
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&texts](test::Failures& failures, const test::RecordingLogWriter&) {
          setReaderBlockCeilingForTests(1024);
          for (const std::string& text : texts)
          {
             const std::string name = text.substr(0, 8) + ": ";
             Value value("untouched");
             bool threw = false;
             try
             {
                parse(text, &value, AfterValue::WhiteSpaceOnly);
             }
             catch (const std::bad_alloc&)
             {
                threw = true;
             }
             failures.check(threw && value == Value("untouched"), name + "parse");

             threw = false;
             try
             {
                parseElements(text, [](Value&&) {});
             }
             catch (const std::bad_alloc&)
             {
                threw = true;
             }
             failures.check(threw, name + "parseElements");
             // Text that does not read is still refused, and small text read.
             failures.check(!parse("[1,", &value), name + "bad text");
             failures.check(parse("[\"small\"]", &value), name + "small text");
          }
          setReaderBlockCeilingForTests(0);
          for (const std::string& text : texts)
          {
             Value value;
             failures.check(parse(text, &value), text.substr(0, 8) + ": without the ceiling");
          }
       });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
}

TEST(JsonTests, WriteTable)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   const double inf = std::numeric_limits<double>::infinity();
   struct Case
   {
      const char* name;
      Value value;
      std::string compact;
      std::string indented;
   };
   const Case cases[] = {
       {"tab, 0x01 and an accented letter", Value("\t\x01\xc3\xa9"), "\"\\t\\u0001\xc3\xa9\"",
        "\"\\t\\u0001\xc3\xa9\""},
       {"short escapes, slash, DEL, 0x1f, high bytes", Value("\"\\\b\f\n\r/\x7f\x1f\x80\xff"),
        "\"\\\"\\\\\\b\\f\\n\\r/\x7f\\u001f\x80\xff\"",
        "\"\\\"\\\\\\b\\f\\n\\r/\x7f\\u001f\x80\xff\""},
       {"NUL byte", Value(std::string("a\0b", 3)), "\"a\\u0000b\"", "\"a\\u0000b\""},
       {"members in key order", Object{{"b", 2}, {"a", 1}}, "{\"a\":1,\"b\":2}",
        "{\n    \"a\" : 1,\n    \"b\" : 2\n}"},
       {"escaped member name", Object{{"\n\x02", Value()}}, "{\"\\n\\u0002\":null}",
        "{\n    \"\\n\\u0002\" : null\n}"},
       {"integer and real", Array{1, 2.5}, "[1,2.500000000000000]",
        "[\n    1,\n    2.500000000000000\n]"},
       {"one member", Object{{"x", 1}}, "{\"x\":1}", "{\n    \"x\" : 1\n}"},
       {"empty object", Object(), "{}", "{\n}"},
       {"empty array", Array(), "[]", "[\n]"},
       {"nested", Object{{"a", Array{true, Object()}}, {"b", Array()}},
        "{\"a\":[true,{}],\"b\":[]}",
        "{\n    \"a\" : [\n        true,\n        {\n        }\n    ],\n    \"b\" : [\n    ]\n}"},
       {"reals", Array{0.5, 100.0, -0.1, 1e20, 1e-7, 0.0},
        "[0.5000000000000000,100.0000000000000,-0.1000000000000000,1.000000000000000e+20,"
        "1.000000000000000e-07,0.000000000000000]",
        "[\n    0.5000000000000000,\n    100.0000000000000,\n    -0.1000000000000000,\n"
        "    1.000000000000000e+20,\n    1.000000000000000e-07,\n    0.000000000000000\n]"},
       {"not finite", Array{nan, inf, -inf}, "[null,null,null]",
        "[\n    null,\n    null,\n    null\n]"},
       {"integer limits",
        Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
        "[-9223372036854775808,18446744073709551615]",
        "[\n    -9223372036854775808,\n    18446744073709551615\n]"},
       {"scalars", Array{false, Value(), "", 0}, "[false,null,\"\",0]",
        "[\n    false,\n    null,\n    \"\",\n    0\n]"},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.compact, write(c.value));
      EXPECT_EQ(c.indented, writeFormatted(c.value));
   }
}

// A locale that would group digits and use a decimal comma.
struct CommaNumpunct : std::numpunct<char>
{
   char do_decimal_point() const override { return ','; }
   char do_thousands_sep() const override { return '.'; }
   std::string do_grouping() const override { return "\3"; }
};

TEST(JsonTests, StreamFormsMatchTextFormsWhateverTheStreamLocale)
{
   const Value value = Object{{"n", Array{1234567, 0.5}}};
   std::ostringstream compact;
   compact.imbue(std::locale(std::locale::classic(), new CommaNumpunct));
   write(value, compact);
   EXPECT_EQ("{\"n\":[1234567,0.5000000000000000]}", compact.str());

   std::ostringstream indented;
   indented.imbue(std::locale(std::locale::classic(), new CommaNumpunct));
   writeFormatted(value, indented);
   EXPECT_EQ(writeFormatted(value), indented.str());
}

TEST(JsonTests, EveryByteSurvivesWritingAndReading)
{
   std::string allBytes;
   for (int byte = 0; byte < 256; ++byte)
      allBytes += static_cast<char>(byte);
   const Value original = Object{{allBytes, allBytes}, {"list", Array{allBytes, 0.1, -7}}};

   for (const std::string& text : {write(original), writeFormatted(original)})
   {
      Value read;
      ASSERT_TRUE(parse(text, &read));
      EXPECT_EQ(original, read);
   }
}

TEST(JsonTests, RealsSurviveWritingAndReadingToSixteenDigits)
{
   for (const double real : {0.1, 1.0 / 3.0, 2.0e-300, 123456789.125, -5e300})
   {
      SCOPED_TRACE(real);
      Value read;
      ASSERT_TRUE(parse(write(Value(real)), &read));
      ASSERT_EQ(RealType, read.type());
      EXPECT_NEAR(real, read.get_real(), std::abs(real) * 1e-15);
   }
}

// C's printf form of a real with "%#.16g" in the "C" locale, the writer's
// but for the one that is not JSON: the bare point after sixteen whole
// digits, which the writer follows with a zero.
std::string printfForm(double real)
{
   char text[64];
   std::snprintf(text, sizeof text, "%#.16g", real);
   std::string form = text;
   if (form.back() == '.')
      form += '0';
   return form;
}

// Every text the writer gives for the reals is JSON that a strict reader
// (RapidJSON's, which the facade uses, and the facade's own) reads back as
// the number the text says: read in one array, as a reply holds them.
void expectReadBack(const std::vector<double>& reals)
{
   std::vector<std::string> texts;
   std::string array = "[";
   for (const double real : reals)
   {
      texts.emplace_back();
      appendReal(real, &texts.back());
      array += texts.back() + ",";
   }
   array.back() = ']';

   rapidjson::Document strict;
   strict.Parse<rapidjson::kParseFullPrecisionFlag>(array.c_str(), array.size());
   ASSERT_FALSE(strict.HasParseError())
       << rapidjson::GetParseError_En(strict.GetParseError()) << " at "
       << array.substr(strict.GetErrorOffset() > 40 ? strict.GetErrorOffset() - 40 : 0, 80);
   Value facade;
   ASSERT_TRUE(parse(array, &facade, AfterValue::WhiteSpaceOnly));
   ASSERT_EQ(reals.size(), strict.Size());
   ASSERT_EQ(reals.size(), facade.get_array().size());
   for (std::size_t i = 0; i < reals.size(); ++i)
   {
      const double said = std::strtod(texts[i].c_str(), nullptr);
      ASSERT_EQ(said, strict[static_cast<rapidjson::SizeType>(i)].GetDouble()) << texts[i];
      ASSERT_EQ(RealType, facade.get_array()[i].type()) << texts[i];
      ASSERT_EQ(said, facade.get_array()[i].get_real()) << texts[i];
      // Sixteen digits: within a unit of the sixteenth of the real written,
      // but for the doubles nearest the range's end, which sixteen digits
      // round beyond it (1.797693134862316e+308 reads as infinity).
      if (std::isfinite(said))
      {
         ASSERT_LE(std::abs(said - reals[i]), std::abs(reals[i]) * 1e-15) << texts[i];
      }
   }
}

// Reals around every power of ten, of both signs: just below it, at it, just
// above it, and the roundings that carry into it from sixteen nines.
std::vector<double> realsAroundPowersOfTen()
{
   std::vector<double> reals;
   for (int exponent = -324; exponent <= 308; ++exponent)
   {
      const std::string e = "e" + std::to_string(exponent);
      for (const std::string& text : {"1" + e, "9.9999999999999999" + e, "9.999999999999999" + e,
                                      "9.9999999999999995" + e, "1.0000000000000001" + e})
      {
         const double real = std::strtod(text.c_str(), nullptr);
         if (!std::isfinite(real))
            continue;
         for (const double near : {std::nextafter(real, 0.0), real,
                                   std::nextafter(real, std::numeric_limits<double>::infinity())})
         {
            reals.push_back(near);
            reals.push_back(-near);
         }
      }
   }
   return reals;
}

// Doubles of every sign and exponent, with mantissas of all bits, made from
// random bit patterns; and as many about the fixed form's bounds, 1e-6 to
// 1e+18.
std::vector<double> realsAtRandom(std::size_t count)
{
   std::vector<double> reals;
   std::uint64_t bits = 0x9e3779b97f4a7c15u;
   for (std::size_t i = 0; reals.size() < count; ++i)
   {
      bits ^= bits << 13;
      bits ^= bits >> 7;
      bits ^= bits << 17;
      double real = 0;
      std::memcpy(&real, &bits, sizeof real);
      if (std::isfinite(real))
         reals.push_back(real);
      if (i % 50 == 0)
         reals.push_back(static_cast<double>(bits >> 11) / 9007199254740992.0 *
                         std::pow(10.0, static_cast<double>(i / 50 % 25) - 6));
   }
   return reals;
}

// A real is written as printf writes it with "%#.16g": every branch of its
// form (fixed with leading zeros, fixed, the point alone at the end, with
// the zero that makes it JSON, scientific), the roundings that carry into a
// new digit or exponent, subnormals, both zeros, and doubles of every
// exponent.
TEST(JsonTests, RealsAreWrittenAsPrintfWritesThem)
{
   struct Case
   {
      double real;
      const char* text;
   };
   const Case cases[] = {
       {0.0, "0.000000000000000"},
       {-0.0, "-0.000000000000000"},
       {1.0, "1.000000000000000"},
       {0.5, "0.5000000000000000"},
       {1e-4, "0.0001000000000000000"},
       {0.00012345678901234567, "0.0001234567890123457"},
       {9.99999999999999995e-5, "0.0001000000000000000"},
       {1e-5, "1.000000000000000e-05"},
       {999999999999999.875, "999999999999999.9"},
       {9.9999999999999999e14, "1000000000000000.0"},
       {-9.9999999999999999e14, "-1000000000000000.0"},
       {1e15, "1000000000000000.0"},
       {5.5e15, "5500000000000000.0"},
       {-2.5e15, "-2500000000000000.0"},
       {1234567890123456.0, "1234567890123456.0"},
       {9007199254740993.0, "9007199254740992.0"},
       {9.9999999999999995e15, "1.000000000000000e+16"},
       {1e16, "1.000000000000000e+16"},
       {123456789012345678.0, "1.234567890123457e+17"},
       {5e-324, "4.940656458412465e-324"},
       {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
       {std::numeric_limits<double>::lowest(), "-1.797693134862316e+308"},
       {1797309000000.0, "1797309000000.000"},
   };
   std::vector<double> reals;
   for (const Case& c : cases)
   {
      std::string written;
      appendReal(c.real, &written);
      EXPECT_EQ(c.text, written) << std::hexfloat << c.real;
      EXPECT_EQ(c.text, write(Value(c.real)));
      reals.push_back(c.real);
   }
   expectReadBack(reals);

   for (const std::vector<double>& table : {realsAroundPowersOfTen(), realsAtRandom(20000)})
   {
      for (const double real : table)
      {
         std::string written;
         appendReal(real, &written);
         ASSERT_EQ(printfForm(real), written) << std::hexfloat << real;
         EXPECT_EQ(written, write(Value(real)));
      }
      expectReadBack(table);
   }
}

// A million reals of random bits, and those about the fixed form's bounds:
// printf's form (but for the bare point) and JSON that reads back as it says,
// in arrays of ten thousand.
TEST(JsonTests, AMillionRealsAtRandomAreReadBackAsWritten)
{
   const std::vector<double> reals = realsAtRandom(1000000);
   for (std::size_t first = 0; first < reals.size() && !testing::Test::HasFailure(); first += 10000)
   {
      const std::vector<double> batch(
          reals.begin() + static_cast<std::ptrdiff_t>(first),
          reals.begin() + static_cast<std::ptrdiff_t>(std::min(first + 10000, reals.size())));
      for (const double real : batch)
      {
         std::string written;
         appendReal(real, &written);
         ASSERT_EQ(printfForm(real), written) << std::hexfloat << real;
      }
      expectReadBack(batch);
   }
}

TEST(JsonTests, AccessorsOfTheWrongKindThrowTheKindsAndABacktrace)
{
   struct Case
   {
      const char* name;
      Value value;
      void (*access)(const Value&);
      const char* firstLine;
   };
   const Case cases[] = {
       {"get_str of integer", 7, [](const Value& v) { (void)v.get_str(); },
        "value type is 4 not 2\n"},
       {"get_array of string", "s", [](const Value& v) { (void)v.get_array(); },
        "value type is 2 not 1\n"},
       {"get_obj of null", Value(), [](const Value& v) { (void)v.get_obj(); },
        "value type is 6 not 0\n"},
       {"get_bool of real", 1.5, [](const Value& v) { (void)v.get_bool(); },
        "value type is 5 not 3\n"},
       {"get_int of array", Array(), [](const Value& v) { (void)v.get_int(); },
        "value type is 1 not 4\n"},
       {"get_int64 of boolean", true, [](const Value& v) { (void)v.get_int64(); },
        "value type is 3 not 4\n"},
       {"get_real of string", "1", [](const Value& v) { (void)v.get_real(); },
        "value type is 2 not 5\n"},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      try
      {
         c.access(c.value);
         ADD_FAILURE() << "no exception";
      }
      catch (const std::runtime_error& e)
      {
         const std::string expectedStart = c.firstLine + kBacktraceHeader;
         EXPECT_EQ(expectedStart, std::string(e.what()).substr(0, expectedStart.size()));
         // At least one frame follows the header.
         EXPECT_GT(std::string(e.what()).size(), expectedStart.size());
      }
   }
}

TEST(JsonTests, IntegerAccessors)
{
   const Value big(std::int64_t(4294967297));
   EXPECT_EQ(1, big.get_int());
   EXPECT_EQ(4294967297, big.get_int64());
   EXPECT_DOUBLE_EQ(4294967297.0, big.get_real());

   const Value huge(std::numeric_limits<std::uint64_t>::max());
   EXPECT_TRUE(huge.is_uint64());
   EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), huge.get_uint64());
   EXPECT_EQ(-1, huge.get_int64());
   EXPECT_DOUBLE_EQ(18446744073709551615.0, huge.get_real());

   // Unsigned numbers in the signed range are ordinary integers.
   EXPECT_FALSE(Value(5u).is_uint64());
   EXPECT_EQ(Value(5), Value(5u));
   EXPECT_NE(Value(5), Value(5.0));
}

TEST(JsonTests, CopiesAreDeepAndMovedFromValuesAreNull)
{
   Value original = Object{{"list", Array{1, 2}}};
   Value copy = original;
   copy.get_obj()["list"].get_array().push_back(3);
   copy.get_obj()["new"] = "x";
   EXPECT_EQ("{\"list\":[1,2]}", write(original));
   EXPECT_EQ("{\"list\":[1,2,3],\"new\":\"x\"}", write(copy));

   copy = original;
   EXPECT_EQ(original, copy);

   Value moved = std::move(copy);
   EXPECT_EQ(original, moved);
   EXPECT_TRUE(copy.is_null()); // NOLINT(bugprone-use-after-move)
   EXPECT_EQ("null", write(copy));
}

TEST(JsonTests, FillVectors)
{
   std::vector<std::string> strings{"before"};
   EXPECT_TRUE(fillVectorString(Array{"a", "", "b"}, &strings));
   EXPECT_EQ((std::vector<std::string>{"before", "a", "", "b"}), strings);

   strings.clear();
   EXPECT_FALSE(fillVectorString(Array{"a", Value(), "b"}, &strings));
   EXPECT_EQ(std::vector<std::string>{"a"}, strings);

   strings.clear();
   EXPECT_TRUE(fillVectorString(Array(), &strings));
   EXPECT_TRUE(strings.empty());

   std::vector<int> ints;
   EXPECT_FALSE(fillVectorInt(Array{1, "2", 3}, &ints));
   EXPECT_EQ(std::vector<int>{1}, ints);

   ints.clear();
   EXPECT_FALSE(fillVectorInt(Array{1, 2.0}, &ints));
   EXPECT_EQ(std::vector<int>{1}, ints);

   ints.clear();
   EXPECT_TRUE(fillVectorInt(Array{std::int64_t(4294967297), -2}, &ints));
   EXPECT_EQ((std::vector<int>{1, -2}), ints);
}

TEST(JsonTests, FillMap)
{
   using Map = std::map<std::string, std::vector<std::string>>;

   Map map{{"a", {"old"}}, {"z", {"kept"}}};
   EXPECT_TRUE(fillMap(Object{{"a", Array{"x", "y"}}, {"b", Array()}}, &map));
   EXPECT_EQ((Map{{"a", {"x", "y"}}, {"b", {}}, {"z", {"kept"}}}), map);

   map.clear();
   EXPECT_FALSE(fillMap(Object{{"a", Array{"x"}}, {"b", Array{"y", 1}}, {"c", Array{"z"}}}, &map));
   EXPECT_EQ((Map{{"a", {"x"}}}), map);

   map.clear();
   try
   {
      (void)fillMap(Object{{"a", Array{"x"}}, {"b", "not a list"}}, &map);
      ADD_FAILURE() << "no exception";
   }
   catch (const std::runtime_error& e)
   {
      EXPECT_EQ(0u, std::string(e.what()).find("value type is 2 not 1\n"));
   }
   EXPECT_EQ((Map{{"a", {"x"}}}), map);
}

TEST(JsonTests, OptionPairs)
{
   using Pairs = std::vector<std::pair<std::string, std::string>>;

   EXPECT_EQ((Pairs{{"a", "1"}, {"c", ""}}),
             optionsFromJson(Object{{"c", ""}, {"b", 2}, {"a", "1"}, {"d", Value()}}));
   EXPECT_TRUE(optionsFromJson(Object()).empty());

   EXPECT_EQ((Object{{"k", "2"}}), toJsonObject(Pairs{{"k", "1"}, {"k", "2"}}));
   EXPECT_EQ((Object{{"a", "x"}, {"b", "y"}}), toJsonObject(Pairs{{"b", "y"}, {"a", "x"}}));

   const Value text = toJsonString("a\"b");
   EXPECT_EQ(StringType, text.type());
   EXPECT_EQ("\"a\\\"b\"", write(text));
}

} // namespace
} // namespace json
} // namespace core
} // namespace vexmoor
