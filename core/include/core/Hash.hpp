// Text forms of the CRC-32 checksum (the zlib / IEEE 802.3 variant) of a byte
// string: decimal for entity tags, upper-case hexadecimal for short ids.
// Stateless apart from a constant table; any thread may call them.
#ifndef VEXMOOR_CORE_HASH_HPP
#define VEXMOOR_CORE_HASH_HPP

#include <string>

namespace vexmoor {
namespace core {
namespace hash {

// Every byte of content counts, embedded zero bytes included.
std::string crc32Hash(const std::string& content);    // e.g. "3421780262"
std::string crc32HexHash(const std::string& content); // e.g. "CBF43926", no padding

} // namespace hash
} // namespace core
} // namespace vexmoor

#endif
