#include <monitor/audit/GzipLogLayout.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vexmoor {
namespace monitor {
namespace audit {
namespace gzlog {

using core::Error;

namespace {

// The gzip header up to the extra subfield's data: magic, deflate, FEXTRA
// only, no time, no extra flags, OS 255, extra length 39, subfield "ap" of
// 35 bytes.
constexpr std::size_t kSignatureBytes = 16;

// zlib takes at most this much input per call.
constexpr std::size_t kMaxDeflatePiece = std::size_t(1) << 31;
constexpr std::size_t kDeflateOutputBytes = 32768;

// Every number of the log is little-endian, of the size of T.
template <typename T> void put(unsigned char* p, T value)
{
   for (std::size_t i = 0; i < sizeof(T); ++i)
      p[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T> T get(const unsigned char* p)
{
   std::uint64_t value = 0;
   for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= std::uint64_t(p[i]) << (8 * i);
   return static_cast<T>(value);
}

struct DeflateStream
{
   z_stream stream{};
   bool initialized = false;
   ~DeflateStream()
   {
      if (initialized)
         ::deflateEnd(&stream);
   }
};

Error zlibError(const char* description, const core::ErrorLocation& location)
{
   return core::systemError(EIO, description, location);
}

} // anonymous namespace

// clang-format off
const unsigned char kNewLog[kGzLogEmptyBytes] = {
    0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 39, 0, 'a', 'p', 35, 0, // signature
    52, 0, 0, 0, 0, 0, 0, 0,    // first_len_offset
    52, 0, 0, 0, 0, 0, 0, 0,    // last_len_offset
    0, 0, 0, 0, 0, 0, 0, 0,     // compressed CRC and length
    0, 0, 0, 0, 0, 0, 0, 0,     // total CRC and length
    0, 0,                       // stored_bytes
    5,                          // header_bits - 3, no operation
    1, 0, 0, 0xff, 0xff,        // empty final stored block
    0, 0, 0, 0, 0, 0, 0, 0};    // trailer
// clang-format on

const char* operationName(int op)
{
   // Indexed by Operation.
   static const char* const kNames[] = {"none", "append", "compress", "replace"};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(op) < std::size(kNames) ? kNames[op] : "none";
}

bool isLogHeader(const unsigned char* header, std::size_t count)
{
   return count == kLogHeaderBytes && std::memcmp(header, kNewLog, kSignatureBytes) == 0;
}

void readExtraField(const unsigned char* field, LogNumbers* pNumbers, int* pOp)
{
   pNumbers->firstLenOffset = get<std::int64_t>(field);
   pNumbers->lastLenOffset = get<std::int64_t>(field + 8);
   pNumbers->compressedCrc = get<std::uint32_t>(field + 16);
   pNumbers->compressedLength = get<std::uint32_t>(field + 20);
   pNumbers->totalCrc = get<std::uint32_t>(field + 24);
   pNumbers->totalLength = get<std::uint32_t>(field + 28);
   pNumbers->storedBytes = get<std::uint16_t>(field + 32);
   pNumbers->headerBits = (field[34] & 7) + 3;
   *pOp = (field[34] >> 3) & 3;
}

void writeExtraField(const LogNumbers& numbers, int op, unsigned char* field)
{
   put(field, numbers.firstLenOffset);
   put(field + 8, numbers.lastLenOffset);
   put(field + 16, numbers.compressedCrc);
   put(field + 20, numbers.compressedLength);
   put(field + 24, numbers.totalCrc);
   put(field + 28, numbers.totalLength);
   put<std::uint16_t>(field + 32, numbers.storedBytes);
   field[34] = static_cast<unsigned char>((numbers.headerBits - 3) | (op << 3));
}

std::int64_t sharedHeaderByteOffset(const LogNumbers& numbers)
{
   if (numbers.lastLenOffset != numbers.firstLenOffset || numbers.headerBits == 8)
      return -1;
   return numbers.lastLenOffset - (numbers.headerBits > 8 ? 2 : 1);
}

BlockHeader lastBlockHeader(const LogNumbers& numbers, bool final, unsigned char sharedByte)
{
   BlockHeader header;
   if (numbers.lastLenOffset == numbers.firstLenOffset)
   {
      // The first stored block's header continues the compressed part's last
      // byte: the bits below the final-block bit are compressed data.
      const unsigned bit = 1u << ((8 - numbers.headerBits) & 7);
      const unsigned kept = sharedByte & (bit - 1);
      header.offset = numbers.lastLenOffset - (numbers.headerBits > 8 ? 2 : 1);
      header.bytes[header.size++] = static_cast<unsigned char>(kept | (final ? bit : 0));
      if (numbers.headerBits > 8)
         header.bytes[header.size++] = 0;
   }
   else
   {
      header.offset = numbers.lastLenOffset - 1;
      header.bytes[header.size++] = final ? 1 : 0;
   }
   put<std::uint16_t>(header.bytes + header.size, numbers.storedBytes);
   put<std::uint16_t>(header.bytes + header.size + 2, ~numbers.storedBytes);
   header.size += 4;
   return header;
}

std::int64_t storedDataEnd(const LogNumbers& numbers)
{
   return numbers.lastLenOffset + 4 + numbers.storedBytes;
}

void encodeTrailer(const LogNumbers& numbers, unsigned char* trailer)
{
   put(trailer, numbers.totalCrc);
   put(trailer + 4, numbers.totalLength);
}

std::size_t storedDataBytes(const LogNumbers& numbers)
{
   const std::int64_t fullBlocks =
       (numbers.lastLenOffset - numbers.firstLenOffset) / kStoredBlockStride;
   return static_cast<std::size_t>(fullBlocks) * kGzLogStoredBlockBytes + numbers.storedBytes;
}

bool storedPartIsFull(const LogNumbers& numbers)
{
   const std::uint64_t storedKiB =
       static_cast<std::uint64_t>(numbers.lastLenOffset - numbers.firstLenOffset) / 1024 +
       numbers.storedBytes / 1024;
   return storedKiB >= kGzLogCompressThresholdKiB;
}

std::size_t storedBlockLength(const unsigned char* blockHeader)
{
   return get<std::uint16_t>(blockHeader + 1);
}

std::uint32_t extendCrc(std::uint32_t crc, const unsigned char* data, std::size_t length)
{
   return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(length)));
}

std::int64_t compressionStart(const LogNumbers& numbers)
{
   return numbers.firstLenOffset - 1 - (numbers.headerBits > 8 ? 1 : 0);
}

Error deflateContinuing(const LogNumbers& numbers, unsigned char startByte,
                        const std::vector<unsigned char>& dictionary, const unsigned char* data,
                        std::size_t length, const DeflateSink& sink)
{
   DeflateStream deflate;
   if (::deflateInit2(&deflate.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                      Z_DEFAULT_STRATEGY) != Z_OK)
      return core::systemError(ENOMEM, ERROR_LOCATION);
   deflate.initialized = true;
   if (!dictionary.empty() && ::deflateSetDictionary(&deflate.stream, dictionary.data(),
                                                     static_cast<uInt>(dictionary.size())) != Z_OK)
      return zlibError("the dictionary was refused", ERROR_LOCATION);
   // The new compressed data starts where the first stored block's header
   // begins and keeps the compressed part's bits below it.
   const int primeBits = (-numbers.headerBits) & 7;
   if (primeBits != 0 &&
       ::deflatePrime(&deflate.stream, primeBits, startByte & ((1 << primeBits) - 1)) != Z_OK)
      return zlibError("the compressor could not be primed", ERROR_LOCATION);

   std::vector<unsigned char> output(kDeflateOutputBytes);
   std::size_t remaining = length;
   do
   {
      const std::size_t piece = std::min(remaining, kMaxDeflatePiece);
      deflate.stream.next_in = const_cast<Bytef*>(data);
      deflate.stream.avail_in = static_cast<uInt>(piece);
      data += piece;
      remaining -= piece;
      const int flush = remaining > 0 ? Z_NO_FLUSH : Z_PARTIAL_FLUSH;
      do
      {
         deflate.stream.next_out = output.data();
         deflate.stream.avail_out = static_cast<uInt>(output.size());
         if (::deflate(&deflate.stream, flush) == Z_STREAM_ERROR)
            return zlibError("the compressor failed", ERROR_LOCATION);
         Error error = sink(output.data(), output.size() - deflate.stream.avail_out);
         if (error)
            return error;
      } while (deflate.stream.avail_out == 0);
   } while (remaining > 0);
   return Error();
}

int headerBitsAfter(unsigned char lastByte)
{
   // The partial flush's empty block of fixed codes ends the output; its
   // header begins at the bit below the highest set bit of the last byte.
   if (lastByte == 0)
      return 10;
   int highest = 7;
   while ((lastByte & (1 << highest)) == 0)
      --highest;
   return 9 - highest;
}

} // namespace gzlog
} // namespace audit
} // namespace monitor
} // namespace vexmoor
