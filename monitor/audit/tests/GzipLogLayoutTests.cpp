/*
 * Checks the gzip log's byte layout against zlib. It covers the new log's header, the packed extra
 * field that holds the log's offsets, checksums, lengths and pending operation, and the stored
 * block headers that end the stream. It also covers compression that continues the deflate stream
 * from any bit position. Helpers copy raw arrays into byte vectors and raw-inflate a log's deflate
 * stream, so each layout is judged by whether zlib reads back exactly the text put in. The numbers
 * read from kNewLog seed the tests that build a log step by step.
 */
#include <monitor/audit/GzipLogLayout.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace audit {
namespace gzlog {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const unsigned char* data, std::size_t size)
{
   return Bytes(data, data + size);
}

// What a raw inflater makes of a log's deflate stream, which must end with
// a final block.
std::string inflated(const Bytes& log)
{
   z_stream stream{};
   // A negative window size asks zlib for a raw deflate stream with no zlib or gzip wrapper,
   // because the log's own header comes before the stream and is skipped below.
   if (::inflateInit2(&stream, -15) != Z_OK)
      return "<no inflater>";
   stream.next_in = const_cast<Bytef*>(log.data() + kLogHeaderBytes);
   stream.avail_in = static_cast<uInt>(log.size() - kLogHeaderBytes);
   std::string out;
   int result = Z_OK;
   // inflate returns Z_OK while it makes progress and Z_STREAM_END only after a final block;
   // running out of input before that gives Z_BUF_ERROR, which ends the loop as a failure.
   while (result == Z_OK)
   {
      unsigned char buffer[4096];
      stream.next_out = buffer;
      stream.avail_out = sizeof(buffer);
      result = ::inflate(&stream, Z_NO_FLUSH);
      // Appends only the part of the buffer that inflate filled on this pass.
      out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - stream.avail_out);
   }
   ::inflateEnd(&stream);
   // Bytes after the final block, such as the trailer, stay unread and do not change the result.
   return result == Z_STREAM_END ? out : "<inflate failed>";
}

LogNumbers newLogNumbers()
{
   LogNumbers numbers;
   int op = -1;
   // The pending operation is read only because readExtraField needs somewhere to put it, and it
   // is discarded.
   readExtraField(kNewLog + kExtraFieldOffset, &numbers, &op);
   return numbers;
}

TEST(GzipLogLayoutTests, TheNewLogIsAnEmptyLogWithNothingPending)
{
   EXPECT_TRUE(isLogHeader(kNewLog, kLogHeaderBytes));
   LogNumbers numbers;
   int op = -1;
   readExtraField(kNewLog + kExtraFieldOffset, &numbers, &op);
   EXPECT_EQ(NoOperation, op);
   // The first and last length offsets are equal because the new log has a single, empty stored
   // block.
   EXPECT_EQ(52, numbers.firstLenOffset);
   EXPECT_EQ(52, numbers.lastLenOffset);
   EXPECT_EQ(8, numbers.headerBits);
   EXPECT_EQ(0u, numbers.storedBytes);
   EXPECT_EQ(0u, storedDataBytes(numbers));

   // Its last block and trailer are what an append of nothing rewrites.
   const BlockHeader header = lastBlockHeader(numbers, true, 0);
   // With 8 header bits the last block header shares no byte with the compressed part, so it
   // begins one byte before lastLenOffset, at 51.
   EXPECT_EQ(-1, sharedHeaderByteOffset(numbers));
   ASSERT_EQ(51, header.offset);
   EXPECT_EQ(bytesOf(kNewLog + 51, 5), bytesOf(header.bytes, header.size));
   unsigned char trailer[kTrailerBytes];
   encodeTrailer(numbers, trailer);
   // 52 plus the 4 length bytes plus 0 stored bytes gives 56, where the trailer starts.
   ASSERT_EQ(56, storedDataEnd(numbers));
   EXPECT_EQ(bytesOf(kNewLog + 56, kTrailerBytes), bytesOf(trailer, sizeof(trailer)));
   EXPECT_EQ("", inflated(bytesOf(kNewLog, sizeof(kNewLog))));
}

TEST(GzipLogLayoutTests, OnlyAWholeHeaderWithTheSignatureIsALog)
{
   const struct
   {
      // The chosen byte has bit 0x40 flipped; a changedByte equal to kLogHeaderBytes leaves the
      // header unchanged.
      std::size_t changedByte; // kLogHeaderBytes: none
      std::size_t count;
      bool isLog;
   } cases[] = {
       {kLogHeaderBytes, kLogHeaderBytes, true},
       {kLogHeaderBytes, kLogHeaderBytes - 1, false},
       {0, kLogHeaderBytes, false},
       {9, kLogHeaderBytes, false},
       {15, kLogHeaderBytes, false},
       {16, kLogHeaderBytes, true},
       {50, kLogHeaderBytes, true},
   };
   // A flip in byte 0, 9 or 15 breaks the signature, while flips at 16 and 50 do not; a count one
   // byte short of a whole header is not a log.
   for (const auto& c : cases)
   {
      Bytes header = bytesOf(kNewLog, kLogHeaderBytes);
      if (c.changedByte < header.size())
         header[c.changedByte] ^= 0x40;
      EXPECT_EQ(c.isLog, isLogHeader(header.data(), c.count)) << c.changedByte << " " << c.count;
   }
}

TEST(GzipLogLayoutTests, ExtraFieldHoldsEachNumberInItsPlace)
{
   LogNumbers numbers;
   numbers.firstLenOffset = 0x0102030405060708;
   numbers.lastLenOffset = 0x1112131415161718;
   numbers.compressedCrc = 0x21222324;
   numbers.compressedLength = 0x31323334;
   numbers.totalCrc = 0x41424344;
   numbers.totalLength = 0x51525354;
   numbers.storedBytes = 0x4000;
   numbers.headerBits = 10;
   // clang-format off
   const Bytes expected = {
       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
       0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53, 0x52, 0x51,
       0x00, 0x40, 0x1f};
   // clang-format on
   unsigned char field[kExtraFieldBytes];
   // As the expected bytes show, multi-byte numbers are written least significant byte first,
   // followed by two bytes of storedBytes and one packed byte.
   writeExtraField(numbers, ReplaceOperation, field);
   EXPECT_EQ(expected, bytesOf(field, sizeof(field)));

   // The last byte packs the header bits and the pending operation.
   const struct
   {
      int headerBits;
      int op;
      unsigned char lastByte;
   } cases[] = {{3, NoOperation, 0x00},
                {8, NoOperation, 0x05},
                {5, AppendOperation, 0x0a},
                {9, CompressOperation, 0x16},
                {10, ReplaceOperation, 0x1f}};
   for (const auto& c : cases)
   {
      numbers.headerBits = c.headerBits;
      writeExtraField(numbers, c.op, field);
      // Byte 34 is the field's last byte. Here headerBits 3 with no operation gives 0x00 and
      // headerBits 8 gives 0x05, so the low bits hold headerBits minus 3 and the operation sits
      // above them.
      EXPECT_EQ(c.lastByte, field[34]) << c.headerBits << " " << c.op;
      LogNumbers read;
      int op = -1;
      readExtraField(field, &read, &op);
      EXPECT_EQ(c.op, op);
      unsigned char again[kExtraFieldBytes];
      // Writing back what was read must reproduce every byte, so the round trip loses or alters no
      // field.
      writeExtraField(read, op, again);
      EXPECT_EQ(bytesOf(field, sizeof(field)), bytesOf(again, sizeof(again))) << "read back whole";
   }
}

// The header of the last stored block: a later block's has a byte of its
// own; the first block's continues the compressed part's last byte, whose
// bits below the final-block bit stay.
TEST(GzipLogLayoutTests, LastBlockHeaderKeepsTheCompressedPartsBits)
{
   constexpr std::int64_t first = 1000;
   const struct
   {
      std::int64_t last;
      int headerBits;
      std::uint32_t storedBytes;
      bool final;
      unsigned char sharedByte;
      std::int64_t sharedAt; // -1: none
      std::int64_t offset;
      Bytes bytes;
   } cases[] = {
       {first + kStoredBlockStride,
        3,
        3616,
        true,
        0xff,
        -1,
        first + kStoredBlockStride - 1,
        {0x01, 0x20, 0x0e, 0xdf, 0xf1}},
       {first + 2 * kStoredBlockStride,
        9,
        16384,
        false,
        0xff,
        -1,
        first + 2 * kStoredBlockStride - 1,
        {0x00, 0x00, 0x40, 0xff, 0xbf}},
       {first, 8, 0, true, 0xff, -1, first - 1, {0x01, 0x00, 0x00, 0xff, 0xff}},
       {first, 3, 1, true, 0xff, first - 1, first - 1, {0x3f, 0x01, 0x00, 0xfe, 0xff}},
       {first, 3, 1, false, 0xff, first - 1, first - 1, {0x1f, 0x01, 0x00, 0xfe, 0xff}},
       {first, 7, 0, true, 0xfe, first - 1, first - 1, {0x02, 0x00, 0x00, 0xff, 0xff}},
       {first, 9, 2, true, 0x55, first - 2, first - 2, {0xd5, 0x00, 0x02, 0x00, 0xfd, 0xff}},
       {first, 10, 0, false, 0xff, first - 2, first - 2, {0x3f, 0x00, 0x00, 0x00, 0xff, 0xff}},
   };
   for (const auto& c : cases)
   {
      LogNumbers numbers;
      numbers.firstLenOffset = first;
      numbers.lastLenOffset = c.last;
      numbers.headerBits = c.headerBits;
      numbers.storedBytes = c.storedBytes;
      // In these cases a shared byte exists only when the first block is also the last and
      // headerBits is not 8. It lies one byte back for 3 to 7 header bits and two bytes back for 9
      // and 10.
      EXPECT_EQ(c.sharedAt, sharedHeaderByteOffset(numbers)) << c.headerBits;
      const BlockHeader header = lastBlockHeader(numbers, c.final, c.sharedByte);
      EXPECT_EQ(c.offset, header.offset) << c.headerBits;
      EXPECT_EQ(c.bytes, bytesOf(header.bytes, header.size)) << c.headerBits;
      // Whatever the layout, the header's final kBlockHeaderBytes must decode back to the stored
      // length.
      EXPECT_EQ(c.storedBytes, storedBlockLength(header.bytes + header.size - kBlockHeaderBytes));
      // Data ends after the 4 length bytes at lastLenOffset plus the stored bytes; for the third
      // case that is 1000 + 4 + 0 = 1004.
      EXPECT_EQ(c.last + 4 + c.storedBytes, storedDataEnd(numbers));
   }
}

TEST(GzipLogLayoutTests, StoredPartIsCountedFromItsBlocks)
{
   constexpr std::int64_t first = 52;
   const struct
   {
      std::int64_t fullBlocks;
      std::uint32_t storedBytes;
      std::size_t dataBytes;
      bool full;
   } cases[] = {
       {0, 0, 0, false},
       {1, 3616, 20000, false},
       {62, 16384, 63 * kGzLogStoredBlockBytes, false},
       {63, 16383, 64 * kGzLogStoredBlockBytes - 1, false},
       {63, 16384, 64 * kGzLogStoredBlockBytes, true},
       // Beyond 205 blocks, where a size rounded to whole KiB would be short.
       {300, 5, 300 * kGzLogStoredBlockBytes + 5, true},
   };
   for (const auto& c : cases)
   {
      LogNumbers numbers;
      numbers.firstLenOffset = first;
      // Each full block sits kStoredBlockStride after the one before, so the count of full blocks
      // comes from the distance between the two offsets.
      numbers.lastLenOffset = first + c.fullBlocks * kStoredBlockStride;
      numbers.storedBytes = c.storedBytes;
      // The data size is full blocks times kGzLogStoredBlockBytes plus the last block's stored
      // bytes; the second case gives 16384 + 3616 = 20000.
      EXPECT_EQ(c.dataBytes, storedDataBytes(numbers)) << c.fullBlocks;
      // In these cases the part becomes full at 64 blocks' worth of data and stays full beyond
      // that.
      EXPECT_EQ(c.full, storedPartIsFull(numbers)) << c.fullBlocks << " " << c.storedBytes;
   }
}

TEST(GzipLogLayoutTests, HeaderBitsFollowTheHighestBitOfTheLastByte)
{
   const struct
   {
      unsigned char lastByte;
      int headerBits;
   } cases[] = {{0x00, 10}, {0x01, 9}, {0x02, 8}, {0x03, 8}, {0x04, 7},
                {0x08, 6},  {0x10, 5}, {0x20, 4}, {0x40, 3}, {0x7f, 3}};
   for (const auto& c : cases)
      EXPECT_EQ(c.headerBits, headerBitsAfter(c.lastByte)) << int(c.lastByte);
}

// A log held in memory, changed as the file class changes its file: data
// appended as the first stored block, then compressed after the compressed
// part. Over the rounds the compressed part ends at every bit position, and
// the stream reads back whole after every step.
TEST(GzipLogLayoutTests, CompressionContinuesTheStreamAtEveryHeaderLayout)
{
   Bytes log = bytesOf(kNewLog, sizeof(kNewLog));
   LogNumbers numbers = newLogNumbers();
   // Cuts the log at the offset lastBlockHeader gives and writes a final stored block header
   // there, carrying over the shared byte's bits when there is one.
   const auto endWithLastBlock = [&] {
      const std::int64_t sharedAt = sharedHeaderByteOffset(numbers);
      const BlockHeader header = lastBlockHeader(numbers, true, sharedAt < 0 ? 0 : log[sharedAt]);
      log.resize(header.offset);
      log.insert(log.end(), header.bytes, header.bytes + header.size);
   };

   // A fixed seed makes every run produce the same rounds and reach the same layouts.
   std::mt19937 random(7);
   std::string all;
   std::set<int> seen;
   // The rounds stop early once all eight header bit counts, 3 to 10, have been seen.
   for (int round = 0; round < 400 && seen.size() < 8; ++round)
   {
      // Short pieces end in blocks of fixed codes, longer ones in blocks
      // of their own codes, whose last bits are seldom all zero.
      const std::size_t size = 1 + random() % (round % 2 == 0 ? 20 : 3000);
      std::string text;
      while (text.size() < size)
         text += "session " + std::to_string(random() % 1000) + ", print(x)\n";
      text.resize(size);
      const Bytes data(text.begin(), text.end());

      numbers.storedBytes = static_cast<std::uint32_t>(data.size());
      endWithLastBlock();
      log.insert(log.end(), data.begin(), data.end());
      // After the append, the stream must read as all earlier text followed by the newly stored
      // text.
      ASSERT_EQ(all + text, inflated(log)) << "stored, round " << round;

      // The dictionary is the tail of what the stream already holds, at most
      // kGzLogDictionaryBytes, so the continued compression can refer back to it.
      const std::size_t dictionaryBytes = std::min(all.size(), kGzLogDictionaryBytes);
      const Bytes dictionary(all.end() - dictionaryBytes, all.end());
      const std::int64_t at = compressionStart(numbers);
      // The byte at the compression start is read before the log is cut there, because
      // deflateContinuing takes it to keep its bits ahead of the new output.
      const unsigned char startByte = log[at];
      log.resize(at);
      ASSERT_FALSE(deflateContinuing(numbers, startByte, dictionary, data.data(), data.size(),
                                     [&](const unsigned char* output, std::size_t size) {
                                        log.insert(log.end(), output, output + size);
                                        return core::Error();
                                     }));
      // The compressed part now ends the log, so the next stored block starts at its end with
      // nothing stored and header bits taken from the last byte written.
      numbers.firstLenOffset = numbers.lastLenOffset = static_cast<std::int64_t>(log.size());
      numbers.headerBits = headerBitsAfter(log.back());
      numbers.storedBytes = 0;
      seen.insert(numbers.headerBits);
      endWithLastBlock();
      all += text;
      ASSERT_EQ(all, inflated(log)) << "compressed, round " << round;
   }
   EXPECT_EQ((std::set<int>{3, 4, 5, 6, 7, 8, 9, 10}), seen);
}

TEST(GzipLogLayoutTests, ASinkFailureEndsTheCompression)
{
   // A large input ensures the compression hands output to the sink.
   const Bytes data(100000, 'x');
   int calls = 0;
   const core::Error error = deflateContinuing(newLogNumbers(), 0, Bytes(), data.data(),
                                               data.size(), [&](const unsigned char*, std::size_t) {
                                                  ++calls;
                                                  return core::systemError(ENOSPC, ERROR_LOCATION);
                                               });
   EXPECT_EQ(ENOSPC, error.code().value());
   // The first failing sink call ends the compression: its error is returned and the sink is not
   // called again.
   EXPECT_EQ(1, calls);
}

TEST(GzipLogLayoutTests, OperationsAreNamedForTheRepairsFile)
{
   const struct
   {
      int op;
      const char* name;
   } cases[] = {{NoOperation, "none"},
                {AppendOperation, "append"},
                {CompressOperation, "compress"},
                {ReplaceOperation, "replace"},
                {7, "none"}};
   // A value outside the named operations, such as 7, is named "none".
   for (const auto& c : cases)
      EXPECT_STREQ(c.name, operationName(c.op)) << c.op;
}

} // namespace
} // namespace gzlog
} // namespace audit
} // namespace monitor
} // namespace vexmoor
