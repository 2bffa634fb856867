// The layout of a gzip append log's file, apart from the file itself: the
// gzip header with the extra field where the log keeps its numbers, the
// stored blocks and the trailer that appends rewrite, and the deflate stream
// that a compression continues. Bytes in, values (or bytes) out: nothing
// here touches a file, and any thread may call it.
#ifndef VEXMOOR_MONITOR_AUDIT_GZIP_LOG_LAYOUT_HPP
#define VEXMOOR_MONITOR_AUDIT_GZIP_LOG_LAYOUT_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <core/Error.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

// Data bytes in one stored block; every stored block but the last is full.
constexpr std::size_t kGzLogStoredBlockBytes = 16384;
// The compressor's dictionary: the last bytes of the data compressed before.
constexpr std::size_t kGzLogDictionaryBytes = 32768;
// The size of a log that holds no data (a new one, or one whose only writes
// failed); a log with data is larger.
constexpr std::uint64_t kGzLogEmptyBytes = 64;
// A write that leaves this many KiB or more in stored blocks compresses them.
constexpr std::size_t kGzLogCompressThresholdKiB = 1024;

namespace gzlog {

// The extra subfield's data, where the log keeps its numbers, follows the
// 16 fixed bytes of the gzip header, which are the signature of a log.
constexpr std::int64_t kExtraFieldOffset = 16;
constexpr std::size_t kExtraFieldBytes = 35;
// The fixed header and the extra field; the deflate stream starts here.
constexpr std::size_t kLogHeaderBytes = 51;
// The CRC-32 and the length of the data, after the deflate stream.
constexpr std::size_t kTrailerBytes = 8;
// A stored block's header byte, LEN and NLEN.
constexpr std::size_t kBlockHeaderBytes = 5;
// A stored block after another: header byte, LEN, NLEN and full data.
constexpr std::int64_t kStoredBlockStride = kGzLogStoredBlockBytes + kBlockHeaderBytes;

// The whole of a log that holds no data: the fixed header; first and last
// LEN at offset 52, header bits 8 and nothing pending; an empty final stored
// block; a trailer of zeros.
extern const unsigned char kNewLog[kGzLogEmptyBytes];

// The operation pending in the extra field: what the next opener finishes.
enum Operation
{
   NoOperation = 0,
   AppendOperation = 1,
   CompressOperation = 2,
   ReplaceOperation = 3
};

// "append", "compress", "replace"; "none" for anything else.
const char* operationName(int op);

// The numbers of the log's extra field, as the open log keeps them.
struct LogNumbers
{
   std::int64_t firstLenOffset = 0;
   int headerBits = 0;
   std::uint32_t storedBytes = 0;
   std::int64_t lastLenOffset = 0;
   std::uint32_t compressedCrc = 0;
   std::uint32_t compressedLength = 0;
   std::uint32_t totalCrc = 0;
   std::uint32_t totalLength = 0;
};

// Whether the count bytes read from the start of a file are the header of
// such a log: all kLogHeaderBytes of them, beginning with the signature.
bool isLogHeader(const unsigned char* header, std::size_t count);

// The extra field holds the numbers, and the pending operation packed with
// the header bits in its last byte.
void readExtraField(const unsigned char* field, LogNumbers* pNumbers, int* pOp);
void writeExtraField(const LogNumbers& numbers, int op, unsigned char* field);

// The last stored block's header, LEN and NLEN as an append rewrites them.
struct BlockHeader
{
   // Where they go in the file.
   std::int64_t offset = 0;
   unsigned char bytes[6] = {};
   std::size_t size = 0;
};

// The offset of the byte whose low bits the compressed part ends with, when
// the last stored block's header shares it (it is the first stored block,
// not at a byte boundary); -1 when the header has its bytes to itself.
std::int64_t sharedHeaderByteOffset(const LogNumbers& numbers);

// The last block's header, final or not, keeping the compressed part's bits
// of the shared byte (ignored when there is none).
BlockHeader lastBlockHeader(const LogNumbers& numbers, bool final, unsigned char sharedByte);

// Where the last stored block's data ends: the trailer follows.
std::int64_t storedDataEnd(const LogNumbers& numbers);

void encodeTrailer(const LogNumbers& numbers, unsigned char* trailer);

// The data bytes in stored blocks, counted from the number of blocks, every
// one before the last being full.
std::size_t storedDataBytes(const LogNumbers& numbers);

// Whether the stored part has reached the size at which a write compresses
// it.
bool storedPartIsFull(const LogNumbers& numbers);

// LEN of a stored block from its kBlockHeaderBytes.
std::size_t storedBlockLength(const unsigned char* blockHeader);

// The CRC-32 of data that follows data of the given crc.
std::uint32_t extendCrc(std::uint32_t crc, const unsigned char* data, std::size_t length);

// The offset at which a compression writes: the byte that the first stored
// block's header begins in.
std::int64_t compressionStart(const LogNumbers& numbers);

// Receives the compressed output as it is made, one piece at a time.
using DeflateSink = std::function<core::Error(const unsigned char* data, std::size_t length)>;

// Deflates the data as the continuation of the compressed part: the output
// takes the place of the byte at compressionStart, which held startByte,
// keeping the compressed part's bits of it, and uses the dictionary (empty
// for none). It ends with a partial flush's empty block, whose header the
// first stored block's header then replaces. A failure of zlib is ENOMEM
// when it could not start, EIO otherwise; a failure of the sink comes back
// as it is.
core::Error deflateContinuing(const LogNumbers& numbers, unsigned char startByte,
                              const std::vector<unsigned char>& dictionary,
                              const unsigned char* data, std::size_t length,
                              const DeflateSink& sink);

// The header bits of the first stored block that follows compressed output
// whose last byte is lastByte.
int headerBitsAfter(unsigned char lastByte);

} // namespace gzlog
} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
