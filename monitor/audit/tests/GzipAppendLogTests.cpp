/*
 * Tests an append-only gzip log: a 64-byte file whose gzip extra field keeps its bookkeeping, data
 * appended as stored deflate blocks, and a compression step once the stored part is large enough.
 * Each test drives the log through `open`, `write`, `compress` and `close`, then inspects the raw
 * bytes, the extra field and the side files named after the base path (`.lock`, `.add`, `.temp`,
 * `.dict`, `.repairs`). The extra-field helpers can also rewrite that field, so a test can fake
 * what a process dying mid-operation leaves behind. The next opener must then repair it, log the
 * repair, and leave a file the gunzip helper still decodes to exactly the data written.
 */
#include <monitor/audit/GzipAppendLog.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AuditTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace audit {
namespace {

using test::TempDir;
using test_files::exists;
using test_files::readFile;

// Payload limit of one stored block; the 20,000-byte test below splits into 16,384 + 3,616 bytes,
// so this is 16 KiB.
constexpr std::size_t kBlock = kGzLogStoredBlockBytes;
// Distance between the LEN fields of two consecutive stored blocks: the payload plus 5 header
// bytes (the byte with the final bit and block type, then LEN and NLEN of two bytes each).
constexpr std::int64_t kStride = kGzLogStoredBlockBytes + 5;

// Truncating binary write with no error check; used both to plant side files and to put back a log
// edited in memory.
void writeFile(const std::string& path, const std::string& content)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << content;
}

// Wrapped in do/while(false) so it acts as one statement, as under the `if` in the compression
// test. It compares with == rather than EXPECT_EQ so a failure prints two sizes instead of
// megabytes of data.
#define EXPECT_GUNZIPS_TO(gzPath, expected)                                                        \
   do                                                                                              \
   {                                                                                               \
      const test_files::Gunzipped gunzipped = test_files::gunzipWithStatus(gzPath);                \
      EXPECT_EQ(0, gunzipped.status);                                                              \
      EXPECT_TRUE(gunzipped.data == (expected))                                                    \
          << "gzip gave " << gunzipped.data.size() << " bytes, expected " << (expected).size();    \
   } while (false)

// Reads a little-endian unsigned integer of `width` bytes at `offset`. Each byte goes through
// unsigned char first, so bytes of 0x80 and above do not sign-extend into the higher bits.
std::uint64_t little(const std::string& bytes, std::size_t offset, std::size_t width)
{
   std::uint64_t value = 0;
   for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
   return value;
}

// The bookkeeping in the log's extra field.
struct ExtraField
{
   std::int64_t firstLenOffset = 0;
   std::int64_t lastLenOffset = 0;
   std::uint32_t compressedCrc = 0;
   std::uint32_t compressedLength = 0;
   std::uint32_t totalCrc = 0;
   std::uint32_t totalLength = 0;
   std::uint32_t storedBytes = 0;
   int headerBits = 0;
   int operation = 0;
};

// Bytes 0-9 are the gzip header, 10-11 the extra length (39), 12-15 the subfield id 'a','p' and
// its length 35, and 16-50 the 35 bytes decoded here (8+8+4+4+4+4+2+1). A file shorter than 51
// bytes yields all zeros.
ExtraField readExtraField(const std::string& gzPath)
{
   const std::string bytes = readFile(gzPath);
   ExtraField field;
   if (bytes.size() < 51)
      return field;
   field.firstLenOffset = static_cast<std::int64_t>(little(bytes, 16, 8));
   field.lastLenOffset = static_cast<std::int64_t>(little(bytes, 24, 8));
   field.compressedCrc = static_cast<std::uint32_t>(little(bytes, 32, 4));
   field.compressedLength = static_cast<std::uint32_t>(little(bytes, 36, 4));
   field.totalCrc = static_cast<std::uint32_t>(little(bytes, 40, 4));
   field.totalLength = static_cast<std::uint32_t>(little(bytes, 44, 4));
   field.storedBytes = static_cast<std::uint32_t>(little(bytes, 48, 2));
   // The low three bits hold the header bit count minus 3, so it ranges over 3 to 10; the empty
   // log's byte 5 decodes to 8.
   field.headerBits = (static_cast<unsigned char>(bytes[50]) & 7) + 3;
   // Bits 3-4 hold the pending operation: 0 none, and, as the repair tests show, 1 append, 2
   // compress, 3 replace.
   field.operation = (static_cast<unsigned char>(bytes[50]) >> 3) & 3;
   return field;
}

// Rewrites the extra field as a process would have marked it before dying.
void writeExtraField(const std::string& gzPath, const ExtraField& field)
{
   std::string bytes = readFile(gzPath);
   auto put = [&bytes](std::size_t offset, std::uint64_t value, std::size_t width) {
      for (std::size_t i = 0; i < width; ++i)
         bytes[offset + i] = static_cast<char>(value >> (8 * i));
   };
   put(16, static_cast<std::uint64_t>(field.firstLenOffset), 8);
   put(24, static_cast<std::uint64_t>(field.lastLenOffset), 8);
   put(32, field.compressedCrc, 4);
   put(36, field.compressedLength, 4);
   put(40, field.totalCrc, 4);
   put(44, field.totalLength, 4);
   put(48, field.storedBytes, 2);
   bytes[50] = static_cast<char>((field.headerBits - 3) | (field.operation << 3));
   writeFile(gzPath, bytes);
}

// zlib CRC-32 from a zero seed, the same checksum the gzip trailer and the extra field record.
std::uint32_t crcOf(const std::string& data)
{
   return static_cast<std::uint32_t>(
       ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Log-like text that compresses well.
std::string textData(std::size_t size, unsigned seed)
{
   // Deterministic for a seed. Each generated line is under 80 characters, so the reserve covers
   // the last line's overshoot before resize cuts the text to exactly `size`, possibly mid-line.
   std::mt19937 random(seed);
   std::string text;
   text.reserve(size + 80);
   while (text.size() < size)
   {
      text += "session " + std::to_string(random() % 1000) + ", \"print(x)\", " +
              std::to_string(random()) + ", input\n";
   }
   text.resize(size);
   return text;
}

// Mersenne Twister output cut to a char per byte; compresses hardly at all.
std::string randomData(std::size_t size, unsigned seed)
{
   std::mt19937 random(seed);
   std::string data(size, '\0');
   for (char& c : data)
      c = static_cast<char>(random());
   return data;
}

std::vector<std::string> readLines(const std::string& path)
{
   std::vector<std::string> lines;
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line))
      lines.push_back(line);
   return lines;
}

// The messages of the repairs file, after checking each line's form.
std::vector<std::string> repairMessages(const std::string& repairsPath, const std::string& opName)
{
   // The line form is a ctime-style stamp ("Www Mmm dd hh:mm:ss yyyy"), then "<op> recovery: " and
   // the message that is captured.
   const std::regex form(R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} )" + opName +
                         " recovery: (.*)$");
   std::vector<std::string> messages;
   for (const std::string& line : readLines(repairsPath))
   {
      std::smatch match;
      if (std::regex_match(line, match, form))
         messages.push_back(match[1]);
      else
         messages.push_back("malformed line: " + line);
   }
   return messages;
}

// Opens, writes and closes, as the console audit log does for each entry.
core::Error writeOnce(const std::string& base, const std::string& data)
{
   // The log leaves scope at return, which releases the lock; later checks that no `.lock` file is
   // left rely on this. An open error is returned without writing.
   GzipAppendLog log;
   core::Error error = log.open(base);
   return error ? error : log.write(data);
}

class GzipAppendLogTest : public ::testing::Test
{
protected:
   // Declared before `base` so the directory exists when `base` is initialised from it.
   TempDir dir;
   const std::string base = dir.file("user.csv");
   const std::string gz = base + ".gz";
};

TEST_F(GzipAppendLogTest, NewLogIsSixtyFourBytesAndEmptyForGzip)
{
   GzipAppendLog log;
   // Opening creates both the `.gz` file and the lock that is held until close.
   ASSERT_FALSE(log.open(base));
   EXPECT_TRUE(exists(base + ".lock"));

   // clang-format off
   const unsigned char expected[64] = {
       0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 39, 0, 'a', 'p', 35, 0, // fixed header
       52, 0, 0, 0, 0, 0, 0, 0,                                       // first LEN offset
       52, 0, 0, 0, 0, 0, 0, 0,                                       // last LEN offset
       0, 0, 0, 0, 0, 0, 0, 0,                                        // compressed CRC, length
       0, 0, 0, 0, 0, 0, 0, 0,                                        // total CRC, length
       0, 0, 5,                                                       // stored bytes, bits
       1, 0, 0, 0xff, 0xff,                                           // empty final stored block
       0, 0, 0, 0, 0, 0, 0, 0};                                       // trailer
   // clang-format on
   EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof(expected)), readFile(gz));
   EXPECT_GUNZIPS_TO(gz, std::string());

   // Close removes the lock but leaves the 64-byte log as it is.
   log.close();
   EXPECT_FALSE(exists(base + ".lock"));
   EXPECT_EQ(64u, boost::filesystem::file_size(gz));
}

TEST_F(GzipAppendLogTest, AppendsStoredBlocksOfAtMostSixteenKiB)
{
   const std::string data = textData(20000, 1);
   ASSERT_FALSE(writeOnce(base, data));

   const std::string bytes = readFile(gz);
   // Two stored blocks replace the empty one, so the header bytes go from 5 to 10: 64 - 5 + 10 +
   // 20000.
   ASSERT_EQ(64u + 20000 + 5, bytes.size());
   // The first block is full: LEN is 16,384 and NLEN its ones' complement.
   EXPECT_EQ(kBlock, little(bytes, 52, 2));
   EXPECT_EQ(0xffffu & ~kBlock, little(bytes, 54, 2));
   // The last byte before the second LEN is that block's header byte, with the final bit set.
   EXPECT_EQ(0x01, bytes[52 + kStride - 1]) << "the second block is the final one";
   EXPECT_EQ(3616u, little(bytes, 52 + kStride, 2));
   // Trailer: the CRC and length of all uncompressed data, little-endian.
   EXPECT_EQ(crcOf(data), little(bytes, bytes.size() - 8, 4));
   EXPECT_EQ(20000u, little(bytes, bytes.size() - 4, 4));

   const ExtraField field = readExtraField(gz);
   EXPECT_EQ(52, field.firstLenOffset);
   EXPECT_EQ(52 + kStride, field.lastLenOffset);
   EXPECT_EQ(3616u, field.storedBytes);
   EXPECT_EQ(crcOf(data), field.totalCrc);
   // Operation 0: nothing pending, so no side file is needed and none is left.
   EXPECT_EQ(0, field.operation);
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_GUNZIPS_TO(gz, data);
}

TEST_F(GzipAppendLogTest, AFullLastBlockStaysLastUntilTheNextAppend)
{
   const std::string full = textData(kBlock, 2);
   ASSERT_FALSE(writeOnce(base, full));
   ExtraField field = readExtraField(gz);
   // A single full block is both first and last; it keeps the final bit until more data comes.
   EXPECT_EQ(field.firstLenOffset, field.lastLenOffset);
   EXPECT_EQ(kBlock, field.storedBytes);
   EXPECT_GUNZIPS_TO(gz, full);

   ASSERT_FALSE(writeOnce(base, "x"));
   field = readExtraField(gz);
   // Appending "x" opens a new block one stride on, so the full block is no longer final.
   EXPECT_EQ(field.firstLenOffset + kStride, field.lastLenOffset);
   EXPECT_EQ(1u, field.storedBytes);
   EXPECT_GUNZIPS_TO(gz, full + "x");
}

TEST_F(GzipAppendLogTest, CompressesOnceTheStoredPartReachesOneMiB)
{
   std::string all;
   // 63 blocks of 16 KiB make 1008 KiB, still below the 1 MiB at which compression starts.
   for (unsigned piece = 0; piece < 63; ++piece)
   {
      const std::string data = textData(kBlock, 100 + piece);
      ASSERT_FALSE(writeOnce(base, data));
      all += data;
   }
   EXPECT_GT(boost::filesystem::file_size(gz), all.size()) << "still stored";
   EXPECT_GUNZIPS_TO(gz, all);

   // The 64th block brings the stored part to 64 × 16 KiB = 1 MiB, and this write compresses it.
   const std::string last = textData(kBlock, 999);
   ASSERT_FALSE(writeOnce(base, last));
   all += last;

   const ExtraField field = readExtraField(gz);
   EXPECT_EQ(field.firstLenOffset, field.lastLenOffset);
   // After compression nothing is stored: the compressed length covers all the data, and first and
   // last LEN offsets meet at the empty final block.
   EXPECT_EQ(0u, field.storedBytes);
   EXPECT_EQ(crcOf(all), field.compressedCrc);
   EXPECT_EQ(all.size(), field.compressedLength);
   EXPECT_EQ(static_cast<std::uint64_t>(field.lastLenOffset + 4 + 8),
             boost::filesystem::file_size(gz))
       << "the compressed part, an empty final stored block and the trailer";
   EXPECT_LT(boost::filesystem::file_size(gz), all.size() / 2);
   // The dictionary file holds the last kGzLogDictionaryBytes of compressed input, for continuing
   // the deflate stream later.
   EXPECT_EQ(all.substr(all.size() - kGzLogDictionaryBytes), readFile(base + ".dict"));
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_FALSE(exists(base + ".temp"));
   EXPECT_GUNZIPS_TO(gz, all);

   // Stored data after a compressed part, then a second compression that
   // continues the stream with the dictionary.
   for (unsigned piece = 0; piece < 70; ++piece)
   {
      const std::string data = textData(kBlock, 500 + piece);
      ASSERT_FALSE(writeOnce(base, data));
      all += data;
      // Checked every tenth piece, so mixed compressed and stored states are decoded along the
      // way.
      if (piece % 10 == 0)
         EXPECT_GUNZIPS_TO(gz, all);
   }
   EXPECT_GUNZIPS_TO(gz, all);
   const std::size_t compressedLength = readExtraField(gz).compressedLength;
   // 64 of the 70 pieces fill another 1 MiB and trigger a second compression (64 + 64 blocks = 2
   // MiB); the remaining 6 stay stored.
   ASSERT_EQ(2 * 1024 * 1024u, compressedLength) << "compressed a second time";
   // The dictionary now comes from the end of the compressed part, not from the end of all data.
   EXPECT_EQ(all.substr(compressedLength - kGzLogDictionaryBytes, kGzLogDictionaryBytes),
             readFile(base + ".dict"));
}

TEST_F(GzipAppendLogTest, OneWriteOfManyBlocksIsCompressedWhole)
{
   // 256 stored blocks: more than the 205 at which a size rounded to whole
   // KiB would no longer match the stored data.
   const std::string text = textData(4 * 1024 * 1024, 7);
   // One write past the threshold is compressed as a whole in the same write.
   ASSERT_FALSE(writeOnce(base, text));
   ExtraField field = readExtraField(gz);
   EXPECT_EQ(0u, field.storedBytes);
   EXPECT_EQ(field.firstLenOffset, field.lastLenOffset);
   EXPECT_LT(boost::filesystem::file_size(gz), text.size() / 2);
   EXPECT_GUNZIPS_TO(gz, text);

   // Incompressible data makes the compressor write many output buffers.
   const std::string noise = randomData(3 * 1024 * 1024 + 123, 8);
   ASSERT_FALSE(writeOnce(base, noise));
   field = readExtraField(gz);
   EXPECT_EQ(0u, field.storedBytes);
   // The total length counts both writes, though both parts are compressed.
   EXPECT_EQ(text.size() + noise.size(), field.totalLength);
   EXPECT_GUNZIPS_TO(gz, text + noise);
}

TEST_F(GzipAppendLogTest, CompressIsCorrectAtEveryStage)
{
   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));

   // Compressing an empty log succeeds and leaves it decodable as empty.
   EXPECT_FALSE(log.compress()) << "an empty log";
   EXPECT_GUNZIPS_TO(gz, std::string());

   std::string all;
   // Small pieces leave the compressed part ending at every bit position
   // over the rounds, so each header layout of the first stored block occurs.
   for (unsigned round = 0; round < 24; ++round)
   {
      // Sizes of 100 + 37 × round give a different end bit in the compressed part each round.
      const std::string data = textData(100 + 37 * round, 300 + round);
      ASSERT_FALSE(log.write(data));
      all += data;
      EXPECT_GUNZIPS_TO(gz, all);
      ASSERT_FALSE(log.compress());
      EXPECT_GUNZIPS_TO(gz, all);
   }
   EXPECT_FALSE(log.compress()) << "nothing stored since the last compression";
   EXPECT_GUNZIPS_TO(gz, all);
   log.close();
}

TEST_F(GzipAppendLogTest, HeaderBitsCoverEveryLayout)
{
   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));
   std::set<int> seen;
   std::string all;
   // Stops once all eight header layouts have been seen, or after 200 rounds.
   for (unsigned round = 0; round < 200 && seen.size() < 8; ++round)
   {
      const std::string data = randomData(1 + round % 13, 700 + round);
      ASSERT_FALSE(log.write(data));
      ASSERT_FALSE(log.compress());
      all += data;
      seen.insert(readExtraField(gz).headerBits);
      // The stored block after the compressed part starts at whatever bit position compression
      // ended on, and its layout is what headerBits records.
      ASSERT_FALSE(log.write("tail"));
      all += "tail";
      EXPECT_GUNZIPS_TO(gz, all);
   }
   EXPECT_EQ((std::set<int>{3, 4, 5, 6, 7, 8, 9, 10}), seen);
   log.close();
}

TEST_F(GzipAppendLogTest, InterruptedAppendIsCompletedByTheNextOpener)
{
   // A compressed part first, so the redone append continues a bit stream.
   std::string all = textData(1024 * 1024, 11);
   ASSERT_FALSE(writeOnce(base, all));
   const std::string before = textData(5000, 12);
   ASSERT_FALSE(writeOnce(base, before));
   all += before;

   // Marked for appending, with its data in the side file and half of it
   // already over the trailer when the writer died.
   const std::string added = textData(40000, 13);
   // Faked: the added data in `.add`, operation 1 in the field, and the first 20,000 bytes already
   // past the old end.
   writeFile(base + ".add", added);
   ExtraField field = readExtraField(gz);
   field.operation = 1;
   writeExtraField(gz, field);
   {
      std::ofstream out(gz, std::ios::binary | std::ios::app);
      out << added.substr(0, 20000);
   }

   ASSERT_FALSE(writeOnce(base, "after\n"));
   // No part of the 20,000 bytes appears twice, so the repair rewrites from the recorded offsets
   // rather than appending at the file's end.
   all += added + "after\n";

   EXPECT_EQ((std::vector<std::string>{"start", "loaded .add file", "complete"}),
             repairMessages(base + ".repairs", "append"));
   EXPECT_EQ(0, readExtraField(gz).operation);
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_GUNZIPS_TO(gz, all);
}

TEST_F(GzipAppendLogTest, InterruptedCompressionIsRedone)
{
   const std::string data = textData(300000, 21);
   ASSERT_FALSE(writeOnce(base, data));

   // As compress() leaves things right after marking: the data in the
   // side file, the next dictionary beside it, no stored blocks recorded.
   writeFile(base + ".add", data);
   writeFile(base + ".temp", data.substr(data.size() - kGzLogDictionaryBytes));
   ExtraField field = readExtraField(gz);
   // The stored blocks are dropped from the field, as they are once their data is safe in `.add`.
   field.lastLenOffset = field.firstLenOffset;
   field.storedBytes = 0;
   field.operation = 2;
   writeExtraField(gz, field);

   GzipAppendLog log;
   // Open alone runs the repair; no write is needed to finish the compression.
   ASSERT_FALSE(log.open(base));
   EXPECT_EQ((std::vector<std::string>{"start", "loaded .add file", "complete"}),
             repairMessages(base + ".repairs", "compress"));
   field = readExtraField(gz);
   EXPECT_EQ(0, field.operation);
   EXPECT_EQ(0u, field.storedBytes);
   EXPECT_EQ(data.size(), field.compressedLength);
   EXPECT_LT(boost::filesystem::file_size(gz), data.size() / 2);
   EXPECT_EQ(data.substr(data.size() - kGzLogDictionaryBytes), readFile(base + ".dict"));
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_FALSE(exists(base + ".temp"));
   EXPECT_GUNZIPS_TO(gz, data);

   ASSERT_FALSE(log.write("more"));
   EXPECT_FALSE(log.compress());
   EXPECT_GUNZIPS_TO(gz, data + "more");
   log.close();
}

TEST_F(GzipAppendLogTest, CompressionWithoutItsDataDropsTheStoredPart)
{
   const std::string compressed = textData(1024 * 1024, 31);
   ASSERT_FALSE(writeOnce(base, compressed));
   const std::string dictionary = readFile(base + ".dict");
   ASSERT_FALSE(writeOnce(base, "lost data"));

   ExtraField field = readExtraField(gz);
   // Marked as compressing but with no `.add` file: the stored "lost data" cannot be recovered.
   field.lastLenOffset = field.firstLenOffset;
   field.storedBytes = 0;
   field.operation = 2;
   writeExtraField(gz, field);
   // A next dictionary of the lost data must not become the dictionary.
   writeFile(base + ".temp", "lost data");

   ASSERT_FALSE(writeOnce(base, "kept"));
   EXPECT_EQ((std::vector<std::string>{"start", "missing .add file!", "complete"}),
             repairMessages(base + ".repairs", "compress"));
   // The planted `.temp` is not promoted; the dictionary stays the one for the compressed part
   // that still exists.
   EXPECT_EQ(dictionary, readFile(base + ".dict"));
   // Only the compressed part survives, followed by the new write.
   EXPECT_GUNZIPS_TO(gz, compressed + "kept");

   // The next compression still continues the stream correctly.
   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));
   ASSERT_FALSE(log.compress());
   log.close();
   EXPECT_GUNZIPS_TO(gz, compressed + "kept");
}

TEST_F(GzipAppendLogTest, InterruptedReplaceIsFinished)
{
   const std::string data = textData(1024 * 1024, 41);
   ASSERT_FALSE(writeOnce(base, data));
   const std::string dictionary = readFile(base + ".dict");

   // Compression written and marked; the side files not yet swapped.
   ASSERT_TRUE(boost::filesystem::remove(base + ".dict"));
   writeFile(base + ".temp", dictionary);
   writeFile(base + ".add", data);
   ExtraField field = readExtraField(gz);
   field.operation = 3;
   writeExtraField(gz, field);

   ASSERT_FALSE(writeOnce(base, "next"));
   // Replace needs no data from `.add`, so no "loaded" step is logged.
   EXPECT_EQ((std::vector<std::string>{"start", "complete"}),
             repairMessages(base + ".repairs", "replace"));
   EXPECT_EQ(dictionary, readFile(base + ".dict"));
   EXPECT_FALSE(exists(base + ".temp"));
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_GUNZIPS_TO(gz, data + "next");
}

TEST_F(GzipAppendLogTest, UnreadableAddFileFailsTheOpen)
{
   ASSERT_FALSE(writeOnce(base, "data"));
   ExtraField field = readExtraField(gz);
   field.operation = 1;
   writeExtraField(gz, field);
   // A directory has a size but cannot be read as a file.
   ASSERT_TRUE(boost::filesystem::create_directory(base + ".add"));
   ASSERT_TRUE(boost::filesystem::is_directory(base + ".add"));
   // The filler gives the directory a size, so the repair reaches the read, which fails.
   writeFile(base + ".add/filler", std::string(5000, 'x'));

   EXPECT_TRUE(GzipAppendLog().open(base));
   EXPECT_EQ((std::vector<std::string>{"start", ".add file read failure"}),
             repairMessages(base + ".repairs", "append"));
   // The failed open releases its lock and leaves operation 1 for a later opener to retry.
   EXPECT_FALSE(exists(base + ".lock"));
   EXPECT_EQ(1, readExtraField(gz).operation) << "left for a later opener";
}

TEST_F(GzipAppendLogTest, OtherFilesAreRefusedAndLeftUntouched)
{
   writeFile(dir.file("plain"), "not a log\n");
   // A real gzip file, not one of these logs, made by the gzip command with the paths quoted for
   // the shell.
   ASSERT_EQ(0, std::system(("gzip -c '" + dir.file("plain") + "' > '" + gz + "'").c_str()));
   const std::string foreign = readFile(gz);
   EXPECT_TRUE(GzipAppendLog().open(base));
   EXPECT_EQ(foreign, readFile(gz));
   EXPECT_FALSE(exists(base + ".lock"));

   // The right signature but cut short.
   ASSERT_FALSE(GzipAppendLog().open(dir.file("other")));
   // The first 40 bytes of a valid log keep the gzip and subfield signature but end before the
   // extra field does.
   const std::string shortLog = readFile(dir.file("other.gz")).substr(0, 40);
   writeFile(gz, shortLog);
   EXPECT_TRUE(GzipAppendLog().open(base));
   EXPECT_EQ(shortLog, readFile(gz));
}

TEST_F(GzipAppendLogTest, InvalidHandlesAndEmptyWrites)
{
   GzipAppendLog unopened;
   // An empty path is rejected with EINVAL; write and compress on a log never opened give EBADF.
   EXPECT_EQ(EINVAL, unopened.open("").code().value());
   EXPECT_EQ(EBADF, unopened.write("x").code().value());
   EXPECT_EQ(EBADF, unopened.compress().code().value());
   // Close on a log never opened is allowed and has no effect.
   unopened.close();

   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));
   const std::string before = readFile(gz);
   // An empty write succeeds and leaves every byte of the file unchanged.
   EXPECT_FALSE(log.write(""));
   EXPECT_EQ(before, readFile(gz));
   log.close();
   EXPECT_EQ(EBADF, log.write("x").code().value()) << "closed";
   EXPECT_EQ(before, readFile(gz));
}

TEST_F(GzipAppendLogTest, StaleLockIsBrokenAndALiveOneIsBusy)
{
   writeFile(base + ".lock", "");
   // One second past the stale limit, so the lock counts as left by a dead writer.
   ASSERT_TRUE(test_files::setModificationTime(base + ".lock",
                                               std::time(nullptr) - kGzLogStaleLockSeconds - 1));
   ASSERT_FALSE(writeOnce(base, "one"));
   EXPECT_FALSE(exists(base + ".lock"));
   const std::string before = readFile(gz);

   // Refreshed within the stale time: another writer's, and nothing waits
   // for it here.
   const std::time_t refreshed = std::time(nullptr) - kGzLogStaleLockSeconds + 3;
   writeFile(base + ".lock", "");
   ASSERT_TRUE(test_files::setModificationTime(base + ".lock", refreshed));
   const core::Error busy = GzipAppendLog().open(base);
   EXPECT_TRUE(isLogBusyError(busy)) << busy.code().message();
   // The busy error carries the lock path as its "path" property.
   EXPECT_EQ(base + ".lock", busy.getProperty("path"));
   EXPECT_EQ(refreshed, boost::filesystem::last_write_time(base + ".lock")) << "left alone";
   EXPECT_EQ(before, readFile(gz));

   // Once stale it is taken over.
   ASSERT_TRUE(test_files::setModificationTime(base + ".lock",
                                               std::time(nullptr) - kGzLogStaleLockSeconds - 1));
   ASSERT_FALSE(writeOnce(base, "two"));
   EXPECT_FALSE(exists(base + ".lock"));
   EXPECT_GUNZIPS_TO(gz, std::string("onetwo"));
}

TEST_F(GzipAppendLogTest, LockWhoseStateCannotBeReadFailsTheOpen)
{
   // A dangling symlink: the lock's state cannot be read, so the open fails without creating the
   // log.
   ASSERT_EQ(0, ::symlink(dir.file("nowhere").c_str(), (base + ".lock").c_str()));
   const core::Error error = GzipAppendLog().open(base);
   EXPECT_TRUE(error);
   EXPECT_FALSE(isLogBusyError(error)) << "no holder to wait for";
   EXPECT_FALSE(exists(gz));
}

TEST_F(GzipAppendLogTest, ALostLockIsTakenBack)
{
   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));
   ASSERT_FALSE(log.write("first "));

   // Another process found the lock stale and broke it.
   ASSERT_TRUE(boost::filesystem::remove(base + ".lock"));
   // The write finds its lock gone and makes a new one before writing.
   ASSERT_FALSE(log.write("second"));
   EXPECT_TRUE(exists(base + ".lock"));
   log.close();
   EXPECT_FALSE(exists(base + ".lock"));
   EXPECT_GUNZIPS_TO(gz, std::string("first second"));
}

TEST_F(GzipAppendLogTest, ALockTakenOverByAnotherIsLeftAlone)
{
   GzipAppendLog log;
   ASSERT_FALSE(log.open(base));
   // Another holder's lock carries its own time.
   ASSERT_TRUE(test_files::setModificationTime(base + ".lock", std::time(nullptr) - 5));
   const std::string before = readFile(gz);
   EXPECT_TRUE(isLogBusyError(log.write("mine")));
   EXPECT_EQ(before, readFile(gz));
   log.close();
   // Close leaves the other holder's lock in place.
   EXPECT_TRUE(exists(base + ".lock"));
}

// A write that fails (the disk full, as a file size limit in a child makes
// it) is taken back: its caller is told it failed, so no later opener may
// finish it. The limit stops either the side file or the log itself.
TEST_F(GzipAppendLogTest, AFailedWriteLeavesNothingForALaterOpener)
{
   const std::string kept = textData(5000, 51);
   // With 5,000 bytes kept in one stored block the log is 5,064 bytes, so the limit is 5,164. Then
   // 1,000 bytes fit in a side file but not on the end of the log, while 5,264 bytes fit in
   // neither.
   const struct
   {
      std::int64_t roomBeyondLog;
      std::size_t refusedBytes;
   } cases[] = {
       {100, 1000},            // the side file fits, the log does not
       {100, 5000 + 64 + 200}, // not even the side file fits
   };
   for (const auto& c : cases)
   {
      TempDir caseDir;
      const std::string caseBase = caseDir.file("user.csv");
      const std::string caseGz = caseBase + ".gz";
      ASSERT_FALSE(writeOnce(caseBase, kept));
      const std::uintmax_t size = boost::filesystem::file_size(caseGz);
      const std::string refused = textData(c.refusedBytes, 52);
      // Run in a child so the file size limit does not bind the test process; return codes 3 to 5
      // tell which step went wrong.
      const int status = test::runInChild([&] {
         if (!test::limitFileSize(static_cast<rlim_t>(size + c.roomBeyondLog)))
            return 3;
         GzipAppendLog log;
         if (log.open(caseBase))
            return 4;
         const core::Error error = log.write(refused);
         // The write must fail with an ordinary error, not the busy error of a held lock.
         if (!error || isLogBusyError(error))
            return 5;
         return 0;
      });
      ASSERT_EQ(0, status) << c.refusedBytes;
      // Size, operation, side file and lock are all as before the failed write.
      EXPECT_EQ(size, boost::filesystem::file_size(caseGz)) << c.refusedBytes;
      EXPECT_EQ(0, readExtraField(caseGz).operation) << c.refusedBytes;
      EXPECT_FALSE(exists(caseBase + ".add")) << c.refusedBytes;
      EXPECT_FALSE(exists(caseBase + ".lock")) << c.refusedBytes;
      EXPECT_GUNZIPS_TO(caseGz, kept);

      ASSERT_FALSE(writeOnce(caseBase, "after"));
      EXPECT_GUNZIPS_TO(caseGz, kept + "after");
      EXPECT_FALSE(exists(caseBase + ".repairs")) << "taken back at once, nothing to repair";
   }
}

// The write that fills the stored part has its data in the log whether or
// not the compression after it works; a failed compression is logged, and
// the next write compresses.
TEST_F(GzipAppendLogTest, ACompressionThatFailsLeavesTheWriteDone)
{
   // Exactly the threshold, so this one write fills the stored part and compresses.
   const std::string data = textData(kGzLogCompressThresholdKiB * 1024, 61);
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&](test::Failures& failures, const test::RecordingLogWriter&) {
          // The next dictionary cannot be written where a directory stands.
          boost::filesystem::create_directory(base + ".temp");
          failures.check(!writeOnce(base, data), "the write succeeds");
          // Removed inside the run so that the next write can compress.
          boost::filesystem::remove(base + ".temp");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_NE(std::string::npos, outcome.errors[0].find(base + ".temp")) << outcome.errors[0];
   EXPECT_NE(std::string::npos,
             outcome.errors[0].find("the stored blocks stay until the next write"))
       << outcome.errors[0];
   EXPECT_EQ(0, readExtraField(gz).operation);
   // The compression did not take effect: the data is still held in stored blocks.
   EXPECT_EQ(0u, readExtraField(gz).compressedLength) << "still stored";
   EXPECT_FALSE(exists(base + ".add"));
   EXPECT_GUNZIPS_TO(gz, data);

   ASSERT_FALSE(writeOnce(base, "next"));
   // The next write compresses the earlier data and its own 4 bytes together.
   EXPECT_EQ(data.size() + 4, readExtraField(gz).compressedLength);
   EXPECT_GUNZIPS_TO(gz, data + "next");
}

} // namespace
} // namespace audit
} // namespace monitor
} // namespace vexmoor
