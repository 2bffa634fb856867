#include <core/Hash.hpp>

#include <ios>
#include <locale>
#include <sstream>

#include <boost/crc.hpp>

#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace core {
namespace hash {

namespace {

// Boost's crc_32_type is table-driven, one byte per step; its table is a
// constant made on first use under the language's guarded initialisation,
// so concurrent callers are safe.
unsigned int crc32(const std::string& content)
{
   boost::crc_32_type crc;
   crc.process_bytes(content.data(), content.size());
   return crc.checksum();
}

} // anonymous namespace

std::string crc32Hash(const std::string& content)
{
   return safe_convert::numberToString<unsigned int>(crc32(content), true);
}

std::string crc32HexHash(const std::string& content)
{
   std::ostringstream os;
   os.imbue(std::locale::classic());
   os << std::hex << std::uppercase << crc32(content);
   return os.str();
}

} // namespace hash
} // namespace core
} // namespace vexmoor
