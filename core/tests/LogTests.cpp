/*
 * Tests the logging layer: how an error, its properties, its chain of causes and its locations
 * become one-line entries, and that each logging call, caught exception and failed Boost assertion
 * reaches the writers at the right level. A recording writer registered once for the whole process
 * captures entries in-process and is emptied before each fixture test. Registry tests run their
 * body through test::runInChild, so that setting up writers and redirecting stderr touch only that
 * process. Entries use ';' as a field delimiter, so semicolons inside names, files and property
 * values are expected as spaces.
 */
#include <core/Log.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/assert.hpp>
#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/LogWriter.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using system::LogLevel;

// Added writers can never be removed, so the test binary adds one recorder
// for good; each test starts with it emptied.
test::RecordingLogWriter& recorder()
{
   // The function-local static is initialised once, on first call, so the recorder is added to the
   // registry exactly once however many tests call recorder().
   static std::shared_ptr<test::RecordingLogWriter> s_pRecorder = [] {
      auto pRecorder = std::make_shared<test::RecordingLogWriter>();
      system::addLogWriter(pRecorder);
      return pRecorder;
   }();
   return *s_pRecorder;
}

class LogTests : public ::testing::Test
{
protected:
   // The recorder outlives every test, so clearing it here lets each test compare only the entries
   // it produced itself.
   void SetUp() override { recorder().entries.clear(); }
};

std::string text(int value)
{
   // Expected texts are built from strerror rather than written out, so they match whatever
   // message the platform gives for each errno.
   return std::strerror(value);
}

TEST_F(LogTests, ErrorText)
{
   const ErrorLocation f("f", "a.cpp", 10);
   const ErrorLocation h("h", "c.cpp", 30);

   Error withPath = systemError(ENOENT, f);
   withPath.addProperty("path", "/tmp/x");

   Error withCause = systemError(ENOENT, systemError(EIO, h), f);
   withCause.addProperty("path", "/tmp/x");

   // Causes nest to any depth: each is appended after "CAUSED BY:", outermost first, so EACCES,
   // then ENOENT, then EIO.
   Error twoCauses = systemError(EACCES, systemError(ENOENT, systemError(EIO, h), f), f);

   // Semicolons in the function, the file and a property value are all replaced by spaces, e.g.
   // "d;e.cpp" becomes "d e.cpp" and "one;two" becomes "one two".
   Error delims = systemError(EIO, ErrorLocation("void k(a;b)", "d;e.cpp", 5));
   delims.addProperty("what", "one;two");
   delims.addProperty("path", "/p");

   const std::pair<Error, std::string> cases[] = {
       {withPath,
        "ERROR system error 2 (" + text(ENOENT) + ") [path=/tmp/x]; OCCURRED AT: f a.cpp:10"},
       {withCause,
        "ERROR system error 2 (" + text(ENOENT) +
            ") [path=/tmp/x]; OCCURRED AT: f a.cpp:10; CAUSED BY: ERROR system error 5 (" +
            text(EIO) + "); OCCURRED AT: h c.cpp:30"},
       {twoCauses, "ERROR system error 13 (" + text(EACCES) +
                       "); OCCURRED AT: f a.cpp:10; CAUSED BY: ERROR system error 2 (" +
                       text(ENOENT) +
                       "); OCCURRED AT: f a.cpp:10; CAUSED BY: ERROR system error 5 (" + text(EIO) +
                       "); OCCURRED AT: h c.cpp:30"},
       {delims, "ERROR system error 5 (" + text(EIO) +
                    ") [what=one two, path=/p]; OCCURRED AT: void k(a b) d e.cpp:5"},
       {Success(), "ERROR system error 0 (" + boost::system::system_category().message(0) +
                       "); OCCURRED AT:  :0"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, log::errorAsLogEntry(c.first));
}

TEST_F(LogTests, LoggingCallsDeliverTheirEntries)
{
   const ErrorLocation f("f", "a.cpp", 10);
   const ErrorLocation g("g;x", "b.cpp", 20);
   Error error = systemError(ENOENT, f);
   error.addProperty("path", "/tmp/x");

   // logError keeps the error's own "OCCURRED AT" and then adds "LOGGED FROM" with the caller's
   // location, whose name "g;x" is cleaned to "g x".
   log::logError(error, g);
   // The message text itself keeps its semicolon; only the location fields are cleaned.
   log::logErrorMessage("bad; really", g);
   log::logWarningMessage("careful", g);
   // The string is built with an explicit length of 12, so it holds an embedded NUL; the recorded
   // entry is expected to stop at "before".
   log::logInfoMessage(std::string("before\0after", 12));
   // Info and debug entries carry no level prefix and no location.
   log::logDebugMessage("details");

   const std::vector<std::pair<LogLevel, std::string>> expected = {
       {system::LogLevelError,
        "ERROR system error 2 (" + text(ENOENT) +
            ") [path=/tmp/x]; OCCURRED AT: f a.cpp:10; LOGGED FROM: g x b.cpp:20"},
       {system::LogLevelError, "ERROR bad; really; LOGGED FROM: g x b.cpp:20"},
       {system::LogLevelWarning, "WARNING careful; LOGGED FROM: g x b.cpp:20"},
       {system::LogLevelInfo, "before"},
       {system::LogLevelDebug, "details"},
   };
   EXPECT_EQ(expected, recorder().entries);
}

TEST_F(LogTests, CaughtExceptionsAreLoggedWithTheirText)
{
   const ErrorLocation g("g", "b.cpp", 20);
   const std::function<void()> throwers[] = {
       [] { throw std::runtime_error("boom"); },
       [] { throw std::system_error(std::make_error_code(std::errc::io_error), "write"); },
       [] { throw 42; },
   };
   // Each thrower is caught by catch (...) and logged from inside the handler, where the exception
   // is still active for logCurrentException to inspect.
   for (const auto& thrower : throwers)
   {
      try
      {
         thrower();
      }
      catch (...)
      {
         log::logCurrentException(g);
      }
   }

   // A std::system_error's what() is expected as "write: " followed by the error code's message,
   // taken from the library so it matches the platform; a thrown int is logged as "Unknown
   // exception".
   const std::string ioText = std::make_error_code(std::errc::io_error).message();
   const std::vector<std::pair<LogLevel, std::string>> expected = {
       {system::LogLevelError, "ERROR Unexpected exception: boom; LOGGED FROM: g b.cpp:20"},
       {system::LogLevelError,
        "ERROR Unexpected exception: write: " + ioText + "; LOGGED FROM: g b.cpp:20"},
       {system::LogLevelError, "ERROR Unknown exception; LOGGED FROM: g b.cpp:20"},
   };
   EXPECT_EQ(expected, recorder().entries);
}

TEST_F(LogTests, FailedBoostAssertionLogsAWarningAndReturns)
{
   int* p = nullptr;
   // Both failed assertions are expected to log a warning and return rather than abort, so the
   // build must route BOOST_ASSERT to the logging handler; BOOST_ASSERT_MSG appends its message
   // after " - ".
   BOOST_ASSERT(p != nullptr);
   BOOST_ASSERT_MSG(p != nullptr, "need a pointer");

   ASSERT_EQ(2u, recorder().entries.size());
   EXPECT_EQ(system::LogLevelWarning, recorder().entries[0].first);
   EXPECT_EQ(0u, recorder().entries[0].second.find(
                     "WARNING ASSERTION FAILED: p != nullptr; LOGGED FROM: "));
   // The location in the entry names this source file.
   EXPECT_NE(std::string::npos, recorder().entries[0].second.find("LogTests.cpp:"));
   EXPECT_EQ(0u, recorder().entries[1].second.find(
                     "WARNING ASSERTION FAILED: p != nullptr - need a pointer; LOGGED FROM: "));
}

TEST_F(LogTests, CleanDelims)
{
   // Each ';' becomes exactly one space, so ";;" yields two spaces and the length is kept.
   EXPECT_EQ("a b  c", log::cleanDelims("a;b;;c"));
   EXPECT_EQ(';', log::DELIM);
}

// Reads what a child wrote to its standard error, redirected to a file.
std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces descriptor 2 for the whole process, so it is called only inside a child; it returns
// false if either open or dup2 fails.
bool redirectStderr(const std::string& path)
{
   int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   return fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
}

// Prints its tag before each message on stderr, so the order of the main writer and the added
// writers shows in one stream; the three-argument overload ignores its first argument.
class StderrTaggingWriter : public LogWriter
{
public:
   explicit StderrTaggingWriter(std::string tag) : tag_(std::move(tag)) {}
   void log(LogLevel, const std::string& message) override
   {
      std::fprintf(stderr, "%s %s\n", tag_.c_str(), message.c_str());
   }
   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

private:
   std::string tag_;
};

TEST(LogRegistryTests, MainWriterFirstThenAddedWritersInOrder)
{
   test::TempDir dir;
   const std::string out = dir.file("stderr");
   // The child's exit status is the lambda's return value; 2 marks a failed redirection.
   int status = test::runInChild([&] {
      if (!redirectStderr(out))
         return 2;
      // With no main writer and no added writers yet, this entry is expected to go nowhere.
      system::log(system::LogLevelError, "nobody hears this");
      system::setLogToStderr(true); // no main writer yet: ignored, not remembered
      system::addLogWriter(std::make_shared<StderrTaggingWriter>("first"));
      system::addLogWriter(std::make_shared<StderrTaggingWriter>("second"));
      // The main writer prefixes "[ident] " and drops entries below Warning.
      system::initializeStderrLog("ident", system::LogLevelWarning);
      system::log(system::LogLevelWarning, "hello");
      system::log(system::LogLevelDebug, "quiet");
      return 0;
   });
   ASSERT_EQ(0, status);

   std::string written = readFile(out);
   EXPECT_EQ(std::string::npos, written.find("nobody hears this"));
   // The found positions must run main, then first, then second, showing the main writer is called
   // before the added writers, in the order they were added.
   std::size_t main = written.find("[ident] hello\n");
   std::size_t first = written.find("first hello\n");
   std::size_t second = written.find("second hello\n");
   ASSERT_NE(std::string::npos, main);
   ASSERT_NE(std::string::npos, first);
   ASSERT_NE(std::string::npos, second);
   EXPECT_LT(main, first);
   EXPECT_LT(first, second);
   // The main writer filters DEBUG; the added writers get every entry.
   EXPECT_EQ(std::string::npos, written.find("[ident] quiet"));
   EXPECT_NE(std::string::npos, written.find("second quiet\n"));
}

class ThrowingWriter : public LogWriter
{
public:
   // A positive count throws that many times and then records, a negative one throws on every
   // call, and zero records from the start.
   explicit ThrowingWriter(int throwCount) : throwCount_(throwCount) {}
   void log(LogLevel level, const std::string& message) override
   {
      if (throwCount_ != 0)
      {
         if (throwCount_ > 0)
            --throwCount_;
         throw std::runtime_error("writer failed");
      }
      recorded.emplace_back(level, message);
   }
   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      log(level, message);
   }
   std::vector<std::pair<LogLevel, std::string>> recorded;

private:
   int throwCount_; // negative: always
};

TEST(LogRegistryTests, WriterThatThrowsGivesTheFallbackEntry)
{
   int status = test::runInChild([] {
      // One throw: the failed "lost" entry is expected to be replaced by a fallback error entry,
      // which the writer, now past its throw, records. The child compares there, where the writer
      // exists, and returns 3 on a mismatch.
      auto pWriter = std::make_shared<ThrowingWriter>(1);
      system::addLogWriter(pWriter);
      log::logWarningMessage("lost", ERROR_LOCATION);
      const std::vector<std::pair<LogLevel, std::string>> expected = {
          {system::LogLevelError, "ERROR unexpected error while logging"}};
      return pWriter->recorded == expected ? 0 : 3;
   });
   EXPECT_EQ(0, status);
}

TEST(LogRegistryTests, WriterThatAlwaysThrowsDoesNotMakeLoggingThrow)
{
   int status = test::runInChild([] {
      // This writer also throws on the fallback entry, and no logging call may let an exception
      // out; 4 marks one escaping.
      system::addLogWriter(std::make_shared<ThrowingWriter>(-1));
      try
      {
         log::logError(systemError(EIO, ERROR_LOCATION), ERROR_LOCATION);
         log::logErrorMessage("a", ERROR_LOCATION);
         log::logWarningMessage("b", ERROR_LOCATION);
      }
      catch (...)
      {
         return 4;
      }
      return 0;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace core
} // namespace vexmoor
