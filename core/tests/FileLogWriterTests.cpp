/*
 * Tests FileLogWriter. It appends entries to <identity>.log in a directory it creates, filters
 * them by level and escapes newlines. It rotates a file that is over kMaxLogFileSize to
 * <identity>.rotated.log and writes each entry whole or not at all. The helpers read a log back
 * and strip the time from each line, leaving the identity and message. Tests that change
 * process-wide state, such as the main log writer or a file size limit, run in a forked child and
 * report through its exit status.
 */
#include <core/FileLogWriter.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <core/Log.hpp>
#include <core/LogRegistry.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using test::TempDir;

std::string readRaw(const std::string& path)
{
   // Binary mode, so all bytes come back unchanged, including the zero bytes of resized files.
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLines(const std::string& text)
{
   std::istringstream in(text);
   std::vector<std::string> lines;
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

// The identity and message of one entry line, without its time.
std::string entryBody(const std::string& line)
{
   // Matches a two-digit day, a three-letter month, a four-digit year and the time to the second,
   // then captures the bracketed rest that the tests compare.
   static const boost::regex kEntry(R"(\d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} (\[[^\n]*))");
   boost::smatch match;
   // A line that does not match is kept with a marker instead of being dropped, so a malformed
   // entry still fails the comparison.
   return boost::regex_match(line, match, kEntry) ? match[1].str() : "unparsed: " + line;
}

// Of the entries of a text that ends in a newline.
std::vector<std::string> entryBodiesOf(const std::string& text)
{
   std::vector<std::string> bodies;
   // getline would hide a missing final newline, so it is reported as an extra body at the front.
   if (!text.empty() && text.back() != '\n')
      bodies.push_back("unterminated");
   for (const std::string& line : splitLines(text))
      bodies.push_back(entryBody(line));
   return bodies;
}

std::vector<std::string> entryBodies(const std::string& path)
{
   return entryBodiesOf(readRaw(path));
}

TEST(FileLogWriterTests, NewWriterCreatesDirectoryAndEmptyFile)
{
   TempDir dir;
   const std::string logDir = dir.file("a/b/logs");
   // None of the three levels exists yet, so the writer must create the parent directories too.
   FileLogWriter writer("kestrad", system::LogLevelInfo, FilePath(logDir));

   EXPECT_TRUE(boost::filesystem::is_directory(logDir));
   ASSERT_TRUE(boost::filesystem::is_regular_file(logDir + "/kestrad.log"));
   EXPECT_EQ(0u, boost::filesystem::file_size(logDir + "/kestrad.log"));
   EXPECT_FALSE(boost::filesystem::exists(logDir + "/kestrad.rotated.log"));

   // An existing file is kept as it is.
   FileLogWriter second("kestrad", system::LogLevelInfo, FilePath(logDir));
   writer.log(system::LogLevelInfo, "one");
   // This writer is made after an entry exists, so truncating or rotating on construction would
   // show in the check below.
   FileLogWriter third("kestrad", system::LogLevelInfo, FilePath(logDir));
   EXPECT_EQ(std::vector<std::string>{"[kestrad] one"}, entryBodies(logDir + "/kestrad.log"));
}

TEST(FileLogWriterTests, FiltersByLevelAndEscapesNewlines)
{
   TempDir dir;
   FileLogWriter writer("kestrad", system::LogLevelWarning, FilePath(dir.path()));
   writer.log(system::LogLevelError, "error");
   // Each newline becomes "|||", so the three-line message stays one line in the file, as the
   // count of two newlines confirms.
   writer.log(system::LogLevelWarning, "warning\nsecond line\n");
   writer.log(system::LogLevelInfo, "info");
   writer.log(system::LogLevelDebug, "debug");

   const std::string content = readRaw(dir.file("kestrad.log"));
   EXPECT_EQ(2, std::count(content.begin(), content.end(), '\n'));
   EXPECT_EQ((std::vector<std::string>{"[kestrad] error", "[kestrad] warning|||second line|||"}),
             entryBodies(dir.file("kestrad.log")));
}

TEST(FileLogWriterTests, GivenIdentityGoesIntoTheWritersOwnFile)
{
   TempDir dir;
   FileLogWriter writer("own", system::LogLevelDebug, FilePath(dir.path()));
   // The given identity appears in the entry, but the file is still chosen by the writer's own
   // identity.
   writer.log("given", system::LogLevelInfo, "message");
   writer.log(system::LogLevelInfo, "plain");

   EXPECT_EQ((std::vector<std::string>{"[given] message", "[own] plain"}),
             entryBodies(dir.file("own.log")));
   EXPECT_FALSE(boost::filesystem::exists(dir.file("given.log")));
}

TEST(FileLogWriterTests, FileRemovedFromOutsideIsCreatedAgain)
{
   TempDir dir;
   FileLogWriter writer("kestrad", system::LogLevelDebug, FilePath(dir.path()));
   writer.log(system::LogLevelInfo, "before");
   boost::filesystem::remove(dir.file("kestrad.log"));
   // The next entry goes to a new file at the same path, and the removed content is not brought
   // back.
   writer.log(system::LogLevelInfo, "after");
   EXPECT_EQ(std::vector<std::string>{"[kestrad] after"}, entryBodies(dir.file("kestrad.log")));
}

TEST(FileLogWriterTests, RotatesOnlyAFileOverTheLimit)
{
   struct Case
   {
      std::uintmax_t size;
      bool rotated;
   };
   // A file exactly at the limit is not rotated; only a larger one is.
   const Case cases[] = {
       {FileLogWriter::kMaxLogFileSize - 1, false},
       {FileLogWriter::kMaxLogFileSize, false},
       {FileLogWriter::kMaxLogFileSize + 1, true},
   };
   for (const Case& c : cases)
   {
      TempDir dir;
      FileLogWriter writer("kestrad", system::LogLevelDebug, FilePath(dir.path()));
      const std::string logFile = dir.file("kestrad.log");
      const std::string rotatedFile = dir.file("kestrad.rotated.log");
      // resize_file fills the file with zero bytes, which lets the case without rotation check
      // that the old content stays in front of the entry.
      boost::filesystem::resize_file(logFile, c.size);
      // An older rotated file must be replaced by a rotation and left alone otherwise.
      std::ofstream(rotatedFile) << "older rotation\n";

      writer.log(system::LogLevelInfo, "entry");

      if (c.rotated)
      {
         // On rotation the whole old file becomes the rotated file and the entry starts a fresh
         // log.
         EXPECT_EQ(c.size, boost::filesystem::file_size(rotatedFile));
         EXPECT_EQ(std::vector<std::string>{"[kestrad] entry"}, entryBodies(logFile));
      }
      else
      {
         EXPECT_EQ("older rotation\n", readRaw(rotatedFile));
         std::string content = readRaw(logFile);
         ASSERT_GT(content.size(), c.size);
         EXPECT_EQ(std::string(c.size, '\0'), content.substr(0, c.size));
         EXPECT_EQ(std::vector<std::string>{"[kestrad] entry"},
                   entryBodiesOf(content.substr(c.size)));
      }
   }
}

TEST(FileLogWriterTests, RotateLogFileAnswersWhetherItRotated)
{
   TempDir dir;
   FileLogWriter writer("kestrad", system::LogLevelDebug, FilePath(dir.path()));
   const std::string logFile = dir.file("kestrad.log");

   // A new, empty file is not rotated; the result is true only when a rotation happened.
   EXPECT_FALSE(writer.rotateLogFile());
   boost::filesystem::resize_file(logFile, FileLogWriter::kMaxLogFileSize + 1);
   EXPECT_TRUE(writer.rotateLogFile());
   // The file is moved away and not created again by rotateLogFile itself.
   EXPECT_FALSE(boost::filesystem::exists(logFile));
   EXPECT_EQ(FileLogWriter::kMaxLogFileSize + 1,
             boost::filesystem::file_size(dir.file("kestrad.rotated.log")));
   // With no file left, there is nothing to rotate.
   EXPECT_FALSE(writer.rotateLogFile());
}

// With the disk full, an entry that fits only in part must not stay as a
// torn line that the next entry is glued to.
TEST(FileLogWriterTests, AnEntryIsWrittenWholeOrNotAtAll)
{
   TempDir dir;
   const std::string logFile = dir.file("kestrad.log");
   FileLogWriter writer("kestrad", system::LogLevelDebug, FilePath(dir.path()));
   writer.log(system::LogLevelWarning, "first");
   const std::string before = readRaw(logFile);

   int status = test::runInChild([&] {
      // Files in the child may grow only 20 bytes past the current log, which is less than the
      // entry below needs, so its write fails part way through.
      if (!test::limitFileSize(before.size() + 20))
         return 2;
      writer.log(system::LogLevelWarning, "WARNING an entry longer than the room left");
      // Any bytes of the failed entry left in the file would make this comparison fail.
      if (readRaw(logFile) != before)
         return 3;
      if (!test::liftFileSizeLimit())
         return 4;
      writer.log(system::LogLevelWarning, "after");
      return 0;
   });
   EXPECT_EQ(0, status);
   // The parent reads the file the child wrote: no fragment of the failed entry sits between the
   // two lines.
   EXPECT_EQ((std::vector<std::string>{"[kestrad] first", "[kestrad] after"}),
             entryBodies(logFile));
}

TEST(FileLogWriterTests, InitializeLogMakesAFileWriterTheMainWriter)
{
   int status = test::runInChild([] {
      TempDir dir;
      // Runs in a child because initializeLog sets the log state for the whole process.
      system::initializeLog("kestrad", system::LogLevelWarning, FilePath(dir.file("logs")));
      if (!boost::filesystem::exists(dir.file("logs/kestrad.log")))
         return 2;
      LOG_WARNING_MESSAGE("to the file");
      LOG_INFO_MESSAGE("filtered");

      // A second call replaces the writer, here with one in another directory.
      system::initializeLog("other", system::LogLevelDebug, FilePath(dir.file("other")));
      LOG_INFO_MESSAGE("to the other file");

      std::vector<std::string> first = entryBodies(dir.file("logs/kestrad.log"));
      // The info entry is filtered at warning level, leaving exactly one entry; only its start is
      // compared.
      if (first.size() != 1 || first[0].find("[kestrad] WARNING to the file") != 0)
         return 3;
      // The second file holds only the entry made after the switch.
      if (entryBodies(dir.file("other/other.log")) !=
          std::vector<std::string>{"[other] to the other file"})
         return 4;
      return 0;
   });
   EXPECT_EQ(0, status);
}

// The main file writer's own file checks fail for real (a directory that is
// a link to itself, or a name too long for the file system): each failure is
// logged through the registry and must not come back into that writer.
TEST(FileLogWriterTests, OwnFileCheckFailuresDoNotReenterTheWriter)
{
   struct Case
   {
      const char* name;
      std::string identity;
      std::string failure;
      bool loopingDirectory;
   };
   const Case cases[] = {
       {"looping directory", "kestrad", "Too many levels of symbolic links", true},
       {"name too long", std::string(300, 'k'), "File name too long", false},
   };
   for (const Case& c : cases)
   {
      int status = test::runInChild([&c] {
         TempDir dir;
         const std::string logDir = dir.file("logs");
         // A link named logs that points at logs resolves to itself, so any use of it fails; the
         // other case makes a usable directory and relies on the 300-character identity.
         int made =
             c.loopingDirectory ? ::symlink("logs", logDir.c_str()) : ::mkdir(logDir.c_str(), 0700);
         if (made != 0)
            return 2;
         system::initializeLog(c.identity, system::LogLevelDebug, FilePath(logDir));
         // A second writer in the temporary directory records what the main writer cannot,
         // including its failure entries.
         system::addLogWriter(std::make_shared<FileLogWriter>("witness", system::LogLevelDebug,
                                                              FilePath(dir.path())));

         LOG_WARNING_MESSAGE("first");
         LOG_WARNING_MESSAGE("second");

         // Each entry brings exactly one failure entry of the main writer's
         // check, which only the other writer records.
         std::vector<std::string> witness = entryBodies(dir.file("witness.log"));
         // Two messages, each preceded by one failure entry, make four lines.
         if (witness.size() != 4)
            return 3;
         const std::string path = logDir + "/" + c.identity + ".log";
         // The failure entries sit at 0 and 2 and name both the system error text and the log
         // path.
         for (std::size_t i : {0u, 2u})
         {
            if (witness[i].find(c.failure) == std::string::npos ||
                witness[i].find(path) == std::string::npos)
               return 4;
         }
         if (witness[1].find("WARNING first") == std::string::npos ||
             witness[3].find("WARNING second") == std::string::npos)
            return 5;
         if (!c.loopingDirectory)
            return 0;

         // Once the directory is usable again, entries reach the main file:
         // the guard holds only while the writer is inside its own call.
         ::unlink(logDir.c_str());
         ::mkdir(logDir.c_str(), 0700);
         // With a real directory in place of the link, the main writer works again.
         LOG_WARNING_MESSAGE("third");
         std::vector<std::string> mainEntries = entryBodies(path);
         if (mainEntries.size() != 1 || mainEntries[0].find("WARNING third") == std::string::npos)
            return 6;
         // The witness gains only the fifth entry, with no failure entry this time.
         return entryBodies(dir.file("witness.log")).size() == 5 ? 0 : 7;
      });
      // A writer that re-entered itself would overflow its stack and die of a signal.
      EXPECT_EQ(0, status) << c.name;
   }
}

} // namespace
} // namespace core
} // namespace vexmoor
