/*
 * Tests the text conversions `numberToString` and `stringTo`. `numberToString` turns numbers and C
 * strings into text: a null C string gives empty text with no log entry, and an exception from a
 * value's stream operator is logged once at ERROR level with the location and gives empty text. A
 * flag selects the classic locale instead of the global one, which is checked in a child because
 * it changes the global locale. `stringTo<T>` must take the whole string or return the given
 * default, and the tables pin signs, bounds, whitespace, and unsigned wrapping of negative values.
 */
#include <core/SafeConvert.hpp>

#include <climits>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/LogWriter.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace safe_convert {
namespace {

using test::runInChild;

TEST(SafeConvertTests, NumberToString)
{
   EXPECT_EQ("-42", numberToString<int>(-42));
   EXPECT_EQ("0", numberToString<int>(0));
   EXPECT_EQ("-2147483648", numberToString<int>(INT_MIN));
   EXPECT_EQ("4294967295", numberToString<unsigned int>(UINT_MAX));
   // This expectation holds only where unsigned long is 64 bits wide.
   EXPECT_EQ("18446744073709551615", numberToString<unsigned long>(ULONG_MAX));

   const char* const pText = "user 7";
   const char* const pNull = nullptr;
   EXPECT_EQ("user 7", numberToString(pText));
   // Both a null variable and a literal nullptr give empty text.
   EXPECT_EQ("", numberToString(pNull));
   EXPECT_EQ("", numberToString<const char*>(nullptr));
}

// Groups digits by threes with a comma, as many real locales do.
struct GroupingPunct : std::numpunct<char>
{
   char do_thousands_sep() const override { return ','; }
   // "\3" means groups of three digits, with the last group size repeating across the whole
   // number.
   std::string do_grouping() const override { return "\3"; }
};

TEST(SafeConvertTests, ClassicLocaleIgnoresTheGlobalLocale)
{
   // Runs in a child, so the changed global locale does not reach other tests.
   int status = runInChild([] {
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
      // The true flag means the classic locale is used, so no separators appear despite the global
      // grouping.
      if (numberToString<int>(1234567, true) != "1234567")
         return 2;
      if (numberToString<unsigned long>(1234567890UL, true) != "1234567890")
         return 3;
      // Without the flag the stream keeps the global locale it was made with.
      if (numberToString<int>(1234567, false) != "1,234,567")
         return 4;
      return 0;
   });
   EXPECT_EQ(0, status);
}

struct ThrowsStandard
{};
// Any value of this type makes conversion fail with a std::exception, whose what() should appear
// after "Unexpected exception: ".
std::ostream& operator<<(std::ostream&, const ThrowsStandard&)
{
   throw std::runtime_error("no digits today");
}

struct ThrowsOther
{};
// Throws an int, which is not a std::exception, so only a catch-all reaches it.
std::ostream& operator<<(std::ostream&, const ThrowsOther&)
{
   throw 7;
}

// True only for exactly one ERROR entry whose text starts with "ERROR <message>; LOGGED FROM: "
// and names numberToString and core/SafeConvert.hpp; rfind at position 0 is a starts-with test.
bool loggedOnce(const test::RecordingLogWriter& writer, const std::string& message)
{
   if (writer.entries.size() != 1 || writer.entries[0].first != system::LogLevelError)
      return false;
   const std::string& entry = writer.entries[0].second;
   return entry.rfind("ERROR " + message + "; LOGGED FROM: ", 0) == 0 &&
          entry.find("numberToString") != std::string::npos &&
          entry.find("core/SafeConvert.hpp:") != std::string::npos;
}

TEST(SafeConvertTests, FailureIsLoggedAndGivesEmptyText)
{
   int status = runInChild([] {
      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pWriter);

      // A null C string is no failure: empty text, and nothing logged.
      if (!numberToString(static_cast<const char*>(nullptr)).empty() || !pWriter->entries.empty())
         return 2;

      if (!numberToString(ThrowsStandard()).empty() ||
          !loggedOnce(*pWriter, "Unexpected exception: no digits today"))
         return 3;

      // Cleared so that loggedOnce sees only the entry from the next conversion.
      pWriter->entries.clear();
      if (!numberToString(ThrowsOther()).empty() || !loggedOnce(*pWriter, "Unknown exception"))
         return 4;
      return 0;
   });
   EXPECT_EQ(0, status);
}

template <typename T> struct Case
{
   const char* text;
   T expected;
};

template <typename T> void expectConversions(const std::vector<Case<T>>& cases, T defaultValue)
{
   for (const Case<T>& c : cases)
      EXPECT_EQ(c.expected, stringTo<T>(c.text, defaultValue)) << '"' << c.text << '"';
}

TEST(SafeConvertTests, StringToDouble)
{
   const double kDefault = -999.0;
   // Any leading or trailing space, a comma decimal mark, or trailing letters give the default.
   expectConversions<double>({{"1.5", 1.5},
                              {"-2.5e3", -2500.0},
                              {"1E-3", 0.001},
                              {"42", 42.0},
                              {"1.5 ", kDefault},
                              {" 1.5", kDefault},
                              {"", kDefault},
                              {"abc", kDefault},
                              {"1.5x", kDefault},
                              {"1,5", kDefault}},
                             kDefault);
}

TEST(SafeConvertTests, StringToUnsignedInt)
{
   const unsigned int kDefault = 12345;
   // "-4294967296" is one past the wrapped range and gives the default, as does "4294967296"; hex
   // prefixes and decimals are rejected.
   expectConversions<unsigned int>({{"0", 0},
                                    {"4294967295", 4294967295u},
                                    {"+7", 7},
                                    // Negated modulo 2 to the 32nd.
                                    {"-1", 4294967295u},
                                    {"-4294967295", 1},
                                    {"4294967296", kDefault},
                                    {"-4294967296", kDefault},
                                    {" 7", kDefault},
                                    {"7 ", kDefault},
                                    {"", kDefault},
                                    {"-", kDefault},
                                    {"0x10", kDefault},
                                    {"7.0", kDefault}},
                                   kDefault);
}

TEST(SafeConvertTests, StringToUnsignedShort)
{
   // The version parser's default, so a real 65535 cannot be told from a failure.
   const unsigned short kDefault = 65535;
   // Here "-1" wraps to 65535, and "65536" overflows, which also yields 65535, so both match
   // kDefault.
   expectConversions<unsigned short>({{"65534", 65534},
                                      {"+1", 1},
                                      {"-1", 65535},
                                      {"65536", kDefault},
                                      {"", kDefault},
                                      {"1.2", kDefault}},
                                     kDefault);
}

TEST(SafeConvertTests, StringToInt)
{
   const int kDefault = -1;
   // A trailing newline fails like trailing space, and one past either int bound gives the
   // default.
   expectConversions<int>({{"1234", 1234},
                           {"+12", 12},
                           {"-7", -7},
                           {"2147483647", INT_MAX},
                           {"-2147483648", INT_MIN},
                           {"2147483648", kDefault},
                           {"-2147483649", kDefault},
                           {"12\n", kDefault},
                           {"pid", kDefault},
                           {"", kDefault}},
                          kDefault);
}

} // namespace
} // namespace safe_convert
} // namespace core
} // namespace vexmoor
