/*
 * Tests the stderr and syslog log writers: how an entry is formatted, how levels are filtered,
 * which calls a syslog writer makes on its sink, and what its stderr echo writes. RecordingSink
 * keeps each open, mask, send and close call as a string, so a test can compare the whole call
 * sequence. Stderr output is captured through gtest and matched against date-stamped regexes that
 * must cover all of it. A syslog writer opens its sink when it is constructed and closes it when
 * destroyed, so tests that look only at sends clear the recorded calls first.
 */
#include <core/LogWriter.hpp>

#include <string>
#include <utility>
#include <vector>

#include <syslog.h>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <core/StderrLogWriter.hpp>
#include <core/SyslogLogWriter.hpp>

namespace vexmoor {
namespace core {
namespace {

using system::LogLevel;

// Appends one string per sink call to calls, in call order, so an expected vector can be compared
// with the exact sequence, arguments included.
class RecordingSink : public SyslogSink
{
public:
   void open(const char* identity, int options, int facility) override
   {
      calls.push_back("open " + std::string(identity) + " " + std::to_string(options) + " " +
                      std::to_string(facility));
   }
   void setMask(int mask) override { calls.push_back("mask " + std::to_string(mask)); }
   void send(int priority, const std::string& message) override
   {
      calls.push_back("send " + std::to_string(priority) + " " + message);
   }
   void close() override { calls.push_back("close"); }

   // Only grows while the sink lives; a test clears it to drop the calls made during construction.
   std::vector<std::string> calls;
};

// Group 1 is the bracketed identity and group 2 the message. "(?s)" lets group 2 span line feeds,
// which a message with kept newlines needs.
const boost::regex
    kEntryPattern(R"(\d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \[(.*?)\] ((?s).*))");

TEST(LogWriterTests, FormatLogEntry)
{
   // formatLogEntry takes its identity on each call, so the identity given here never shows up in
   // these cases.
   StderrLogWriter writer("unused", 0);
   struct Case
   {
      std::string message;
      bool escape;
      std::string expected;
   };
   // Without escaping, the message's line feeds stay and one more ends the entry, so "one\ntwo\n"
   // ends with two. With escaping, each line feed becomes "|||" while a carriage return stays as
   // it is.
   const Case cases[] = {
       {"plain", false, "plain\n"},
       {"one\ntwo\n", false, "one\ntwo\n\n"},
       {"one\ntwo\r\nthree", true, "one|||two\r|||three\n"},
   };
   for (const Case& c : cases)
   {
      std::string line = writer.formatLogEntry("ident", c.message, c.escape);
      boost::smatch match;
      ASSERT_TRUE(boost::regex_match(line, match, kEntryPattern)) << line;
      EXPECT_EQ("ident", match[1].str());
      EXPECT_EQ(c.expected, match[2].str());
   }
}

TEST(LogWriterTests, StderrWriterFiltersByLevelAndKeepsNewlines)
{
   // With a Warning threshold, Error and Warning pass and Info and Debug are dropped.
   StderrLogWriter writer("ident", system::LogLevelWarning);
   testing::internal::CaptureStderr();
   writer.log(system::LogLevelError, "e");
   writer.log(system::LogLevelWarning, "w1\nw2\n");
   writer.log(system::LogLevelInfo, "i");
   writer.log(system::LogLevelDebug, "d");
   // An identity passed to log replaces the writer's own in that entry's brackets.
   writer.log("other", system::LogLevelError, "o");
   std::string written = testing::internal::GetCapturedStderr();

   // regex_match must cover the whole capture, so any output from a dropped level fails the test.
   const boost::regex pattern(R"(\d{2} \w{3} \d{4} [\d:]{8} \[ident\] e\n)"
                              R"(\d{2} \w{3} \d{4} [\d:]{8} \[ident\] w1\nw2\n\n)"
                              R"(\d{2} \w{3} \d{4} [\d:]{8} \[other\] o\n)");
   EXPECT_TRUE(boost::regex_match(written, pattern)) << written;
}

TEST(LogWriterTests, SyslogWriterOpensWithIdentityAndMask)
{
   // Pairs each level with the mask the writer must set. The out-of-range levels -1 and 7 get the
   // same mask as Warning.
   const std::pair<int, int> levelToMask[] = {
       {system::LogLevelError, 0x0F},
       {system::LogLevelWarning, 0x1F},
       {system::LogLevelInfo, 0x7F},
       {system::LogLevelDebug, 0xFF},
       {-1, 0x1F},
       {7, 0x1F},
   };
   for (const auto& c : levelToMask)
   {
      auto pSink = std::make_shared<RecordingSink>();
      {
         // The inner scope destroys the writer at once, so "close" is recorded before the
         // comparison.
         SyslogLogWriter writer("kestrad-monitor", c.first, pSink);
      }
      // Without LOG_CONS: with no system logger, entries must not fall back
      // to a console whose writes may block the thread.
      const std::vector<std::string> expected = {"open kestrad-monitor " + std::to_string(LOG_PID) +
                                                     " " + std::to_string(LOG_USER),
                                                 "mask " + std::to_string(c.second), "close"};
      EXPECT_EQ(expected, pSink->calls) << "level " << c.first;
   }
}

TEST(LogWriterTests, SyslogWriterSendsOneLinePerEntryWithPriority)
{
   auto pSink = std::make_shared<RecordingSink>();
   SyslogLogWriter writer("ident", system::LogLevelError, pSink);
   // Turns off the stderr echo, so this test sees only what reaches the sink.
   writer.setLogToStderr(false);
   // Drops the open and mask calls recorded during construction.
   pSink->calls.clear();

   writer.log(system::LogLevelError, "a\nb\n");
   writer.log(system::LogLevelWarning, "100%s done");
   writer.log("ignored", system::LogLevelInfo, "i");
   writer.log(system::LogLevelDebug, "d");
   writer.log(static_cast<LogLevel>(9), "odd");

   // The threshold is Error, yet every entry reaches the sink with its own priority. Line feeds
   // become "|||", "%s" passes untouched, the per-call identity is not sent, and the unknown level
   // 9 goes out as LOG_WARNING.
   const std::vector<std::string> expected = {
       "send " + std::to_string(LOG_ERR) + " a|||b|||",
       "send " + std::to_string(LOG_WARNING) + " 100%s done",
       "send " + std::to_string(LOG_INFO) + " i",
       "send " + std::to_string(LOG_DEBUG) + " d",
       "send " + std::to_string(LOG_WARNING) + " odd",
   };
   EXPECT_EQ(expected, pSink->calls);
}

TEST(LogWriterTests, SyslogEchoPassesEveryLevelUnderItsOwnIdentity)
{
   auto pSink = std::make_shared<RecordingSink>();
   SyslogLogWriter writer("ident", system::LogLevelError, pSink);
   // With the echo on, stderr gets a Debug entry despite the Error threshold. Each entry carries
   // the writer's identity, never the one passed to log, and its line feeds are kept.
   writer.setLogToStderr(true);

   testing::internal::CaptureStderr();
   writer.log(system::LogLevelDebug, "x\ny");
   writer.log("other", system::LogLevelWarning, "w");
   std::string written = testing::internal::GetCapturedStderr();

   const boost::regex pattern(R"(\d{2} \w{3} \d{4} [\d:]{8} \[ident\] x\ny\n)"
                              R"(\d{2} \w{3} \d{4} [\d:]{8} \[ident\] w\n)");
   EXPECT_TRUE(boost::regex_match(written, pattern)) << written;
}

} // namespace
} // namespace core
} // namespace vexmoor
