#include <core/Hash.hpp>

#include <ios>
#include <locale>
#include <sstream>

#include <zlib.h>

#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace core {
namespace hash {

namespace {

// zlib's, which takes several bytes a step: an entity tag is the checksum of
// a whole reply, a chart export's some hundreds of kilobytes.
unsigned int crc32(const std::string& content)
{
   return static_cast<unsigned int>(
       ::crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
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
