/*
 * Exercises the file serializer against real files in a temporary directory: whole and partial
 * string reads, line vectors, key=value maps, fixed-size binary records, byte-order-mark stripping
 * and line-ending detection. The raw helpers write and read bytes without the serializer, so each
 * expectation checks bytes on disk. Failures are forced through /dev/full, /proc/self/mem, file
 * size limits and a drop to an unprivileged user. Checks that set limits, logging or the user run
 * in a child, whose exit status is 0 on success or a distinct number naming the check that failed.
 * Errors are matched by system category and errno, plus their "path" and "what" properties.
 */
#include <core/FileSerializer.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using test::TempDir;

// Stands in for the monitor's event record: plain, 104 bytes, no pointers.
struct Record
{
   // The three fields take 8 + 4 + 92 = 104 bytes, a multiple of the 8-byte alignment, so the
   // layout has no trailing padding and the bytes on disk are exactly the fields.
   std::int64_t id;
   std::int32_t kind;
   char text[92];
};
// The record tests cut records at offsets such as 52, 103 and 2 * 104 - 1. Those offsets only mean
// "half", "one short" and "one byte too many" while this size holds.
static_assert(sizeof(Record) == 104, "the event record layout is 104 bytes");

Record makeRecord(std::int64_t id, const char* text)
{
   // Value-initialising zeroes every byte, including the unused tail of text. sameRecord compares
   // raw bytes, so two records built from the same arguments must compare equal.
   Record record = Record();
   record.id = id;
   // kind is derived from id so each record differs in more than one field; id 2 gives kind 20.
   record.kind = static_cast<std::int32_t>(id * 10);
   // Copying at most 91 bytes leaves the last byte of text zero, so the text stays terminated even
   // if the source is longer.
   std::strncpy(record.text, text, sizeof(record.text) - 1);
   return record;
}

void writeRaw(const std::string& path, const std::string& bytes)
{
   // The temporary stream is destroyed at the end of this statement, flushing and closing the file
   // before the serializer opens it.
   std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readRaw(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   // A missing or unreadable file yields an empty string rather than an error, which the tests
   // treat as "nothing on disk".
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string recordBytes(const Record& record)
{
   // Views the record's memory as bytes. This is exactly what appendStructToFile is expected to
   // write, so file contents can be compared with concatenations of these strings.
   return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

bool sameRecord(const Record& a, const Record& b)
{
   return recordBytes(a) == recordBytes(b);
}

bool isSystemError(const Error& error, int code)
{
   // Both the category and the value are compared, since the same number in another category would
   // mean a different error.
   return error.isError() && error.code().category() == boost::system::system_category() &&
          error.code().value() == code;
}

TEST(FileSerializerTests, ReadStringFromFileWholeAndRanges)
{
   TempDir dir;
   struct Case
   {
      std::string content;
      int startLine, endLine, startCharacter, endCharacter;
      std::string expected;
   };
   const Case cases[] = {
       {"a\nb\r\nc", 0, 0, 0, 0, "a\nb\r\nc"},
       {"a\nb\nc\n", 3, 3, 0, 0, "a\nb\nc\n"},
       {"", 0, 0, 0, 0, ""},
       {"first\nsecond\n", 1, 2, 0, 0, "first\n"},
       {"only", 1, 2, 0, 0, "only\n"},
       {"", 1, 2, 0, 0, "\n"},
       {"abcdef\nghijkl\nmnopqr\n", 2, 3, 3, 2, "ijkl\nmn"},
       {"abcdef\nghijkl\nmnopqr\n", 2, 3, 10, -1, "\nmnopqr"},
       {"abcdef\nghijkl\nmnopqr\n", 1, 3, 0, 100, "abcdef\nghijkl\nmnopqr"},
       {"a\nb\n", 1, 5, 0, 0, "a\nb\n\n"},
       {"a\nb", 1, 5, 0, 0, "a\nb\n"},
   };
   // A long file crosses the read chunks.
   std::string longText(3 * 4096 + 17, 'x');
   // The newline sits after the first 4096-byte chunk, so a line ending falls in the second chunk
   // and the text must come back byte for byte.
   longText[5000] = '\n';

   std::vector<Case> all(std::begin(cases), std::end(cases));
   all.push_back({longText, 0, 0, 0, 0, longText});
   for (const Case& c : all)
   {
      writeRaw(dir.file("f"), c.content);
      // The output starts non-empty, so each case also shows that a successful read replaces the
      // text rather than appending to it.
      std::string text = "previous";
      Error error =
          readStringFromFile(FilePath(dir.file("f")), &text, string_utils::LineEndingUnchanged,
                             c.startLine, c.endLine, c.startCharacter, c.endCharacter);
      EXPECT_FALSE(error) << error.summary();
      EXPECT_EQ(c.expected, text) << c.startLine << "," << c.endLine << "," << c.startCharacter
                                  << "," << c.endCharacter;
   }
}

TEST(FileSerializerTests, ReadStringFromMissingFileLeavesTextAlone)
{
   TempDir dir;
   std::string text = "kept";
   // The default arguments read the whole file with line endings unchanged.
   Error error = readStringFromFile(FilePath(dir.file("missing")), &text);
   EXPECT_TRUE(isSystemError(error, ENOENT));
   EXPECT_EQ(dir.file("missing"), error.getProperty("path"));
   // A failed read must not touch the caller's string.
   EXPECT_EQ("kept", text);
}

TEST(FileSerializerTests, WriteStringToFileReplacesOrAppends)
{
   TempDir dir;
   FilePath file(dir.file("f"));
   std::string big(9000, 'b');
   ASSERT_FALSE(writeStringToFile(file, "old content"));
   // The second write is longer than the first, so the check after it shows the file was truncated
   // rather than overwritten in place. It also crosses a 4096-byte boundary.
   ASSERT_FALSE(writeStringToFile(file, big));
   EXPECT_EQ(big, readRaw(dir.file("f")));
   // The last argument false switches from replacing to appending, so "tail" follows the 9000
   // bytes.
   ASSERT_FALSE(writeStringToFile(file, "tail", string_utils::LineEndingUnchanged, false));
   EXPECT_EQ(big + "tail", readRaw(dir.file("f")));
}

TEST(FileSerializerTests, WriteFailuresGiveEio)
{
   // /dev/full opens fine and fails every write with ENOSPC.
   FilePath full("/dev/full");

   Error error = writeStringToFile(full, "text");
   EXPECT_TRUE(isSystemError(error, EIO));
   EXPECT_FALSE(error.getProperty("what").empty());
   EXPECT_EQ("/dev/full", error.getProperty("path"));

   // The vector writer reports the same EIO but carries no properties, unlike writeStringToFile.
   Error plain = writeStringVectorToFile(full, {"a", "b"});
   EXPECT_TRUE(isSystemError(plain, EIO)) << plain.summary();
   EXPECT_TRUE(plain.properties().empty());

   // An append, of text or of a record, says why it failed, and where.
   for (const Error& append :
        {appendToFile(full, "x"), appendStructToFile(full, makeRecord(1, "r"))})
   {
      // Appends report the device's own ENOSPC, where the whole-file writers above report EIO.
      EXPECT_TRUE(isSystemError(append, ENOSPC)) << append.summary();
      EXPECT_EQ("/dev/full", append.getProperty("path"));
   }
}

TEST(FileSerializerTests, ReadStringVectorFromFile)
{
   TempDir dir;
   struct Case
   {
      std::string content;
      bool trim;
      std::vector<std::string> expected;
   };
   // With trimming, each line is trimmed and empty lines are dropped. Without it, "\r" and blank
   // lines stay, since only "\n" splits lines.
   const Case cases[] = {
       {"  x \r\n\n  \ny\n", true, {"x", "y"}},
       {"  x \r\n\n  \ny\n", false, {"  x \r", "", "  ", "y"}},
       // A last line without a newline is a line like any other.
       {"x\ny", true, {"x", "y"}},
       {"x\ny", false, {"x", "y"}},
       {"x\n", false, {"x"}},
       {"", true, {}},
   };
   for (const Case& c : cases)
   {
      writeRaw(dir.file("f"), c.content);
      std::vector<std::string> lines;
      ASSERT_FALSE(readStringVectorFromFile(FilePath(dir.file("f")), &lines, c.trim));
      EXPECT_EQ(c.expected, lines) << c.content;
   }

   writeRaw(dir.file("f"), "a\nb\n");
   std::vector<std::string> lines = {"old"};
   ASSERT_FALSE(readStringVectorFromFile(FilePath(dir.file("f")), &lines));
   // Lines read are placed before whatever the vector already held, so "old" ends up last.
   EXPECT_EQ((std::vector<std::string>{"a", "b", "old"}), lines);
}

TEST(FileSerializerTests, WriteStringVectorToFile)
{
   TempDir dir;
   FilePath file(dir.file("f"));
   ASSERT_FALSE(writeStringVectorToFile(file, {"one", " two ", ""}));
   EXPECT_EQ("one\n two \n\n", readRaw(dir.file("f")));

   // An empty vector truncates the file to zero bytes, with no lone newline.
   ASSERT_FALSE(writeStringVectorToFile(file, {}));
   EXPECT_EQ("", readRaw(dir.file("f")));
}

TEST(FileSerializerTests, ReadCollectionFollowsTheParseFunction)
{
   TempDir dir;
   // "keep3" follows "stop", so its absence shows that stopping ends the read. "other", returning
   // an action value the enum does not name, adds nothing.
   writeRaw(dir.file("f"), "keep1\nskip\nkeep2\nother\nstop\nkeep3\n");
   std::vector<std::string> lines;
   Error error = readCollectionFromFile<std::vector<std::string>>(
       FilePath(dir.file("f")), &lines, [](const std::string& line, std::string* pOut) {
          *pOut = line;
          if (line.compare(0, 4, "keep") == 0)
             return ReadCollectionKeep;
          if (line == "stop")
             return ReadCollectionStop;
          if (line == "other")
             return static_cast<ReadCollectionAction>(7);
          return ReadCollectionSkip;
       });
   EXPECT_FALSE(error);
   EXPECT_EQ((std::vector<std::string>{"keep1", "keep2"}), lines);
}

TEST(FileSerializerTests, ReadFailuresGiveEio)
{
   // Reading the process's own memory at offset 0 fails with EIO: a real
   // read error in the middle of an open file.
   FilePath memory("/proc/self/mem");
   std::vector<std::string> lines;
   // The open succeeds and the first read fails. Like the other vector helpers, the line reader
   // returns a bare EIO.
   Error error = readStringVectorFromFile(memory, &lines);
   EXPECT_TRUE(isSystemError(error, EIO)) << error.summary();
   EXPECT_TRUE(error.properties().empty());

   std::vector<Record> records;
   error = readStructVectorFromFile(memory, &records);
   EXPECT_TRUE(isSystemError(error, EIO)) << error.summary();
   // A failed record read adds nothing to the vector.
   EXPECT_TRUE(records.empty());

   TempDir dir;
   writeRaw(dir.file("f"), "a\n");
   // A default-constructed parse function is expected to fail the read with EIO, with what and
   // path properties, even though the file itself is readable.
   error = readCollectionFromFile<std::vector<std::string>>(
       FilePath(dir.file("f")), &lines, ReadCollectionParseFunction<std::vector<std::string>>());
   EXPECT_TRUE(isSystemError(error, EIO));
   EXPECT_FALSE(error.getProperty("what").empty());
   EXPECT_EQ(dir.file("f"), error.getProperty("path"));

   // The same holds for writing with an empty format function.
   error = writeCollectionToFile<std::vector<std::string>>(
       FilePath(dir.file("f")), {"a"}, WriteCollectionFormatFunction<std::vector<std::string>>());
   EXPECT_TRUE(isSystemError(error, EIO));
   EXPECT_FALSE(error.getProperty("what").empty());
   EXPECT_EQ(dir.file("f"), error.getProperty("path"));
}

TEST(FileSerializerTests, ReadStringMapFromFile)
{
   TempDir dir;
   // Keys and values are trimmed and split at the first "=". Lines without "=" are dropped, and
   // quoted values lose their quotes and backslash escapes. An unterminated quote is kept as it
   // stands, and the last line needs no newline.
   writeRaw(dir.file("f"), "  key  =  value  \n"
                           "no equals sign\n"
                           "quoted=\"say \\\"hi\\\"\"\n"
                           "key=second\n"
                           "eq=a=b\n"
                           "bare=\"unterminated\n"
                           "existing=from file\n"
                           "last=\"no newline\"");
   // "existing" keeps its old value, and "key" keeps "value" over the later "key=second". A key
   // already present is never replaced.
   std::map<std::string, std::string> map = {{"existing", "kept"}};
   ASSERT_FALSE(readStringMapFromFile(FilePath(dir.file("f")), &map));
   const std::map<std::string, std::string> expected = {
       {"key", "value"},           {"quoted", "say \"hi\""}, {"eq", "a=b"},
       {"bare", "\"unterminated"}, {"existing", "kept"},     {"last", "no newline"}};
   EXPECT_EQ(expected, map);
}

TEST(FileSerializerTests, StringMapRoundTrip)
{
   TempDir dir;
   FilePath file(dir.file("f"));
   const std::map<std::string, std::string> map = {{"quotes", "a \"b\" c"},
                                                   {"backslash", "C:\\dir\\"},
                                                   {"lines", "one\r\ntwo\nthree"},
                                                   {"blanks", "  padded  "},
                                                   {"empty", ""}};
   ASSERT_FALSE(writeStringMapToFile(file, map));
   // Std::map writes keys in sorted order and "backslash" sorts first, so the file must start with
   // that line, each backslash doubled inside the quotes.
   EXPECT_EQ(0u, readRaw(dir.file("f")).find("backslash=\"C:\\\\dir\\\\\"\n"));

   std::map<std::string, std::string> read;
   ASSERT_FALSE(readStringMapFromFile(file, &read));
   // Quotes, backslashes, CR/LF pairs, surrounding blanks and the empty string all survive the
   // round trip.
   EXPECT_EQ(map, read);
}

TEST(FileSerializerTests, StripBom)
{
   struct Case
   {
      std::string text;
      bool stripped;
      std::string expected;
   };
   // A marker is removed only when it begins the text. The same bytes later in the text, a marker
   // cut short, and the empty string return false and leave the text as it was.
   const Case cases[] = {
       {"\xEF\xBB\xBFx", true, "x"},
       {std::string("\xFF\xFE\0\0", 4), true, std::string("\0\0", 2)},
       {"\xFE\xFFy", true, "y"},
       {"x\xEF\xBB\xBF", false, "x\xEF\xBB\xBF"},
       {"\xEF\xBB", false, "\xEF\xBB"},
       {"", false, ""},
   };
   for (const Case& c : cases)
   {
      std::string text = c.text;
      EXPECT_EQ(c.stripped, stripBOM(&text));
      EXPECT_EQ(c.expected, text);
   }
}

TEST(FileSerializerTests, AppendToFile)
{
   TempDir dir;
   FilePath file(dir.file("f"));
   ASSERT_FALSE(appendToFile(file, "first"));
   EXPECT_EQ("first", readRaw(dir.file("f")));
   ASSERT_FALSE(appendToFile(file, std::string(" second")));
   // The int overload writes its decimal text, so 42 becomes the two characters "42".
   ASSERT_FALSE(appendToFile(file, 42));
   EXPECT_EQ("first second42", readRaw(dir.file("f")));

   // Appending does not create missing parent directories. The error names the full path it tried.
   Error error = appendToFile(FilePath(dir.file("missing/f")), "x");
   EXPECT_TRUE(isSystemError(error, ENOENT));
   EXPECT_EQ(dir.file("missing/f"), error.getProperty("path"));
}

// A file that can take only part of the text (a full disk, made real by a
// file size limit) is left as it was, so that the next append does not
// continue a torn piece.
TEST(FileSerializerTests, AppendToFileWritesAllOrNothing)
{
   struct Case
   {
      std::string before;
      rlim_t limit;
      std::string text;
      bool appended;
   };
   // "line one\n" and "line two\n" are 9 bytes each, so a limit of 18 fits both exactly. At 17 the
   // append is one byte short, and at 9 there is no room at all. In every failing case the file
   // must keep only its old content, and the later "next\n" must follow it directly.
   const Case cases[] = {
       {"line one\n", 18, "line two\n", true},       {"line one\n", 17, "line two\n", false},
       {"line one\n", 9, "line two\n", false},       {"", 4, std::string(100000, 'x'), false},
       {"", 100000, std::string(100000, 'x'), true},
   };
   for (const Case& c : cases)
   {
      TempDir dir;
      const std::string path = dir.file("f");
      writeRaw(path, c.before);
      const int status = test::runInChild([&] {
         if (!test::limitFileSize(c.limit))
            return 2;
         Error error = appendToFile(FilePath(path), c.text);
         if (c.appended)
            return error ? 3 : 0;
         // Exceeding the limit must surface as EFBIG with the file's path.
         if (!isSystemError(error, EFBIG) || error.getProperty("path") != path)
            return 4;
         // The limit is lifted so the follow-up append can succeed. That append shows no partial
         // bytes were left for it to land behind.
         if (!test::liftFileSizeLimit())
            return 5;
         return appendToFile(FilePath(path), std::string("next\n")) ? 6 : 0;
      });
      EXPECT_EQ(0, status) << c.limit;
      EXPECT_EQ(c.before + (c.appended ? c.text : std::string("next\n")), readRaw(path)) << c.limit;
   }
}

// A file that cannot take the whole record (a full disk, a size limit) is
// left as it was, and the failure says why.
TEST(FileSerializerTests, AppendRecordWritesAllOrNothing)
{
   const std::string first = recordBytes(makeRecord(1, "first"));
   const Record second = makeRecord(2, "second");
   const rlim_t recordSize = sizeof(Record);
   struct Case
   {
      rlim_t limit;
      bool appended;
   };
   // The file already holds one 104-byte record. A limit of 208 fits the second record exactly,
   // 207 is one byte short, and 104 leaves no room.
   const Case cases[] = {{2 * recordSize, true}, {2 * recordSize - 1, false}, {recordSize, false}};
   for (const Case& c : cases)
   {
      TempDir dir;
      const std::string path = dir.file("records");
      writeRaw(path, first);
      const int status = test::runInChild([&] {
         if (!test::limitFileSize(c.limit))
            return 2;
         Error error = appendStructToFile(FilePath(path), second);
         if (c.appended)
            return error ? 3 : 0;
         // Either 0 or 4 means the check ran, with 4 meaning the error was not EFBIG for this
         // path.
         return isSystemError(error, EFBIG) && error.getProperty("path") == path ? 0 : 4;
      });
      EXPECT_EQ(0, status) << c.limit;
      EXPECT_EQ(first + (c.appended ? recordBytes(second) : std::string()), readRaw(path))
          << c.limit;
   }
}

TEST(FileSerializerTests, RecordFilesRoundTrip)
{
   TempDir dir;
   FilePath file(dir.file("events"));
   const Record first = makeRecord(1, "first");
   const Record second = makeRecord(2, "second");
   ASSERT_FALSE(appendStructToFile(file, first));
   ASSERT_FALSE(appendStructToFile(file, second));
   // Records are appended back to back, with no length or separator between them.
   EXPECT_EQ(recordBytes(first) + recordBytes(second), readRaw(dir.file("events")));

   std::vector<Record> records = {makeRecord(0, "already there")};
   // Records read are added after the existing entry, unlike the line reader, which puts them
   // first.
   ASSERT_FALSE(readStructVectorFromFile(file, &records));
   ASSERT_EQ(3u, records.size());
   EXPECT_TRUE(sameRecord(first, records[1]));
   EXPECT_TRUE(sameRecord(second, records[2]));
}

TEST(FileSerializerTests, ReadRecordsIgnoresATornTail)
{
   TempDir dir;
   const Record first = makeRecord(1, "first");
   const Record second = makeRecord(2, "second");
   struct Case
   {
      std::string content;
      std::size_t count;
   };
   // Two whole records plus 52 stray bytes read as 2. 103 bytes, one short of a record, read as
   // none. Partial trailing bytes are ignored, not reported as an error.
   const Case cases[] = {
       {recordBytes(first) + recordBytes(second) + recordBytes(first).substr(0, 52), 2},
       {recordBytes(first).substr(0, 103), 0},
       {"", 0},
   };
   for (const Case& c : cases)
   {
      writeRaw(dir.file("events"), c.content);
      std::vector<Record> records;
      ASSERT_FALSE(readStructVectorFromFile(FilePath(dir.file("events")), &records));
      ASSERT_EQ(c.count, records.size());
      if (c.count == 2)
      {
         EXPECT_TRUE(sameRecord(first, records[0]));
         EXPECT_TRUE(sameRecord(second, records[1]));
      }
   }

   std::vector<Record> records;
   Error error = readStructVectorFromFile(FilePath(dir.file("missing")), &records);
   EXPECT_TRUE(isSystemError(error, ENOENT));
   EXPECT_EQ(dir.file("missing"), error.getProperty("path"));
}

TEST(FileSerializerTests, AppendRecordCutsATornTailAndLogsIt)
{
   // The cut is logged, so the registry is set up in a child.
   int status = test::runInChild([] {
      TempDir dir;
      system::initializeLog("serializer", system::LogLevelDebug, FilePath(dir.file("logs")));

      const Record first = makeRecord(1, "first");
      const Record appended = makeRecord(3, "appended");
      const std::string events = dir.file("events");
      // The file is one whole record followed by the first 40 bytes of another.
      writeRaw(events, recordBytes(first) + recordBytes(makeRecord(2, "torn")).substr(0, 40));

      // The append first cuts the 40 stray bytes, so the new record starts at offset 104 and the
      // file reads as two whole records.
      if (appendStructToFile(FilePath(events), appended))
         return 2;
      if (readRaw(events) != recordBytes(first) + recordBytes(appended))
         return 3;

      // Once aligned, nothing more is cut or logged.
      std::string logBefore = readRaw(dir.file("logs/serializer.log"));
      if (appendStructToFile(FilePath(events), first))
         return 4;
      std::vector<Record> records;
      if (readStructVectorFromFile(FilePath(events), &records) || records.size() != 3)
         return 5;

      std::string log = readRaw(dir.file("logs/serializer.log"));
      if (log != logBefore)
         return 6;
      std::istringstream lines(log);
      std::string line;
      int entries = 0;
      // Exactly one entry is allowed: a warning naming the 40 cut bytes and the file's path.
      while (std::getline(lines, line))
      {
         ++entries;
         if (line.find("WARNING") == std::string::npos ||
             line.find("40 bytes") == std::string::npos || line.find(events) == std::string::npos)
            return 7;
      }
      return entries == 1 ? 0 : 8;
   });
   EXPECT_EQ(0, status);
}

TEST(FileSerializerTests, DetectLineEndings)
{
   using namespace string_utils;
   TempDir dir;
   struct Case
   {
      std::string content;
      bool found;
      LineEnding expected;
   };
   // Only the first line ending found decides the result. "a\r" and text without a newline report
   // none, since a lone CR never counts.
   const std::vector<Case> cases = {
       {"a\nb\r\n", true, LineEndingLf},
       {"a\r\nb\n", true, LineEndingCrLf},
       {"\n", true, LineEndingLf},
       {"\r\n", true, LineEndingCrLf},
       // A lone CR is an ordinary byte; only the first line ending decides.
       {"a\rb\nc\r\n", true, LineEndingLf},
       {"a\r\rb\r\n", true, LineEndingCrLf},
       {"abc", false, LineEndingUnchanged},
       {"a\r", false, LineEndingUnchanged},
       {"", false, LineEndingUnchanged},
   };
   for (std::size_t i = 0; i < cases.size(); ++i)
   {
      const std::string path = dir.file("case" + std::to_string(i));
      writeRaw(path, cases[i].content);
      LineEnding type = LineEndingUnchanged;
      EXPECT_EQ(cases[i].found, detectLineEndings(FilePath(path), &type))
          << testing::PrintToString(cases[i].content);
      EXPECT_EQ(cases[i].expected, type) << testing::PrintToString(cases[i].content);
   }
}

TEST(FileSerializerTests, DetectLineEndingsFailures)
{
   using namespace string_utils;
   TempDir dir;
   const std::string secret = dir.file("secret");
   writeRaw(secret, "a\nb\n");
   // The file is owner-only and the directory is traversable, so after the privilege drop the open
   // fails on the file's permissions, not on the directory.
   ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));

   int status = test::runInChild([&] {
      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pWriter);
      LineEnding type = LineEndingPlatform;

      // A missing file is no failure worth a log entry.
      if (detectLineEndings(FilePath(dir.file("missing")), &type) || !pWriter->entries.empty())
         return 2;

      // The kernel answers EIO to a read at address 0 of the process's
      // own memory: the open succeeds and the first read fails.
      if (detectLineEndings(FilePath("/proc/self/mem"), &type) ||
          !pWriter->holdsOnly(system::LogLevelWarning,
                              "WARNING I/O Error reading file /proc/self/mem; LOGGED FROM: "))
         return 3;

      // Entries from the /proc/self/mem case are cleared so the next check sees only the
      // permission failure. The drop runs last because the child keeps the unprivileged user
      // afterwards.
      pWriter->entries.clear();
      if (!test::dropToUnprivilegedUser())
         return 4;
      // An unreadable file is logged at error level, and the message must contain its path.
      if (detectLineEndings(FilePath(secret), &type) ||
          !pWriter->holdsOnly(system::LogLevelError, "ERROR ") ||
          pWriter->entries[0].second.find(secret) == std::string::npos)
         return 5;
      // None of the failures may change the caller's line-ending value.
      return type == LineEndingPlatform ? 0 : 6;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace core
} // namespace vexmoor
