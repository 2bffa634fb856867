#include <core/Hash.hpp>

#include <string>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace hash {
namespace {

TEST(HashTests, DecimalAndHexadecimalForms)
{
   struct Case
   {
      std::string content;
      const char* decimal;
      const char* hex;
   };
   using namespace std::string_literals;
   const Case cases[] = {
       {"", "0", "0"},
       {"123456789", "3421780262", "CBF43926"}, // the variant's published check value
       {"The quick brown fox jumps over the lazy dog", "1095738169", "414FA339"},
       // A checksum far below 0x10000000 keeps neither form padded.
       {"665", "529766", "81566"},
       // Zero bytes are hashed like any other byte, wherever they stand.
       {"\0"s, "3523407757", "D202EF8D"},
       {"a\0b"s, "367556721", "15E87871"},
       {"a", "3904355907", "E8B7BE43"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.content);
      EXPECT_EQ(c.decimal, crc32Hash(c.content));
      EXPECT_EQ(c.hex, crc32HexHash(c.content));
   }
}

} // namespace
} // namespace hash
} // namespace core
} // namespace vexmoor
