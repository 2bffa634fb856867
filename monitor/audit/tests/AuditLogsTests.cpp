/*
 * Tests the audit writers: how console actions and session events become CSV or JSON lines, how
 * those lines are appended to per-user console logs and a shared sessions log, and how size
 * limits, refused user names, unwritable paths and full disks are handled. Most tests build their
 * settings with auditOptions, which points both logs at fresh directories inside a TempDir. They
 * then call logConsoleAction, logSessionEvent or handleEvent and read the files back. Tests that
 * change process state, such as the current directory or a file size limit, or that need the
 * logged warning and error entries, run their body in a child. The support helpers hand back the
 * body's lines, its exit status and the captured log entries.
 */
#include <monitor/audit/AuditLogs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/PeerText.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/EventDatabase.hpp>

#include "AuditTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace audit {
namespace {

using core::FilePath;
using test::TempDir;
using test_files::exists;
using test_files::gunzip;
using test_files::readFile;

bool isEmptyDirectory(const std::string& path)
{
   return boost::filesystem::is_empty(path);
}

// Session, project, pid and timestamp are fixed, so a test can build its expected line with
// consoleActionLine from an equal action, as the size-limit test does.
ConsoleAction makeAction(const std::string& username, int type, const std::string& data)
{
   ConsoleAction action;
   action.session_id = "s1";
   action.project = "~/p";
   action.pid = 4242;
   action.username = username;
   action.timestamp = 1700000000123;
   action.type = type;
   action.data = data;
   return action;
}

// The time is 500 ms after the epoch and the lines expect timestamp 500: session timestamps are
// milliseconds since the epoch.
Event sessionStart(const std::string& username)
{
   return Event(kEventScopeSession, kEventSessionStart, "", username, 77,
                boost::posix_time::from_time_t(0) + boost::posix_time::milliseconds(500));
}

// Audit settings writing CSV below the test's directory.
AuditOptions auditOptions(const TempDir& dir)
{
   // Both directories exist before any write so tests can check them for emptiness. The formats
   // stay at their default, CSV, which the file names alice.csv and r-sessions.csv below rely on.
   boost::filesystem::create_directories(dir.file("console"));
   boost::filesystem::create_directories(dir.file("sessions"));
   AuditOptions options;
   options.consoleMode = "all";
   options.consoleDir = FilePath(dir.file("console"));
   options.sessionsEnabled = true;
   options.sessionsDir = FilePath(dir.file("sessions"));
   return options;
}

// WARNING entries logged while body runs in a child, then the body's own lines.
test::ChildOutcome runCapturingWarnings(const TempDir& dir,
                                        const std::function<std::vector<std::string>()>& body)
{
   // 'W' records are WARNING entries, 'L' the body's own lines and 'E' error entries. Warnings are
   // put first in outcome.lines, so a test expecting one warning finds it at index 0 and the
   // body's results after it.
   const test::ReportedRecords reported = test::runInChildReporting(
       dir, [&body](test::ChildReport& report, const test::RecordingLogWriter&) {
          for (const std::string& line : body())
             report.add('L', line);
       });
   test::ChildOutcome outcome;
   outcome.status = reported.status;
   outcome.lines = reported.texts('W');
   for (const std::string& line : reported.texts('L'))
      outcome.lines.push_back(line);
   outcome.errorEntries = reported.texts('E');
   return outcome;
}

// A WARNING entry with exactly this message, logged from that function.
bool isWarningFrom(const std::string& entry, const std::string& message,
                   const std::string& function)
{
   // Only the entry's start must match exactly; the function name may appear anywhere after the
   // prefix, so the rest of the location text need not be known.
   const std::string prefix = "WARNING " + message + "; LOGGED FROM: ";
   return entry.compare(0, prefix.size(), prefix) == 0 &&
          entry.find(function, prefix.size()) != std::string::npos;
}

// Every field is wrapped in double quotes, the empty one included. An inner quote is doubled and a
// line feed becomes the two characters backslash and n, so a field never spans lines. Carriage
// return and backslash pass through unchanged, as the fifth case shows.
TEST(AuditLogsTest, CsvStringQuotesSoThatNoFieldAddsColumnsOrLines)
{
   const struct
   {
      const char* text;
      const char* quoted;
   } cases[] = {
       {"", R"("")"},
       {"plain", R"("plain")"},
       {"say \"hi\"", R"("say ""hi""")"},
       {"two\nlines\n", R"("two\nlines\n")"},
       {"a, b\r\\c", "\"a, b\r\\c\""},
       {"\"\n", R"("""\n")"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.quoted, csvString(c.text)) << c.text;
}

TEST(AuditLogsTest, ConsoleLinesByteForByte)
{
   // Quotes, a comma and a newline in the name, session id and data show that each stays one
   // quoted CSV column and the record stays one line.
   ConsoleAction action = makeAction("al\"ice", kConsoleActionInput, "say \"hi\"\nbye");
   action.session_id = "s1, 2\nforged, line";
   // Fractional values fix how each format turns doubles into integers: CSV writes pid 4242.6 as
   // 4243 and timestamp 456.5 as 456, while the JSON line writes 4242 and 456.
   action.pid = 4242.6;
   action.timestamp = 456.5;
   EXPECT_EQ("\"s1, 2\\nforged, line\", \"~/p\", 4243, \"al\"\"ice\", 456, input, "
             "\"say \"\"hi\"\"\\nbye\"\n",
             consoleActionLine(action, AuditFormat::Csv));
   // JSON lines list members in name order and escape the quote and newline the JSON way; one
   // newline ends the record.
   EXPECT_EQ(R"({"data":"say \"hi\"\nbye","pid":4242,"project":"~/p",)"
             R"("session_id":"s1, 2\nforged, line","timestamp":456,"type":"input",)"
             R"("username":"al\"ice"})"
             "\n",
             consoleActionLine(action, AuditFormat::Json));

   // Only timestamp and type change per case. CSV rounds halves to even (457.5 to 458, -2.5 to
   // -2), -0.4 becomes 0 with no sign, 1e20 is written in full digits, and the unknown type 9
   // leaves its column empty.
   const struct
   {
      double timestamp;
      int type;
      const char* columns;
   } cases[] = {
       {457.5, 0, "458, prompt"},
       {-0.4, 2, "0, output"},
       {-2.5, 3, "-2, error"},
       {1e20, 9, "100000000000000000000, "},
   };
   for (const auto& c : cases)
   {
      action.timestamp = c.timestamp;
      action.type = c.type;
      const std::string line = consoleActionLine(action, AuditFormat::Csv);
      // The match includes the user name before and the separator after, so it finds exactly the
      // timestamp and type columns.
      EXPECT_NE(std::string::npos, line.find(", \"al\"\"ice\", " + std::string(c.columns) + ", "))
          << line;
   }
}

TEST(AuditLogsTest, SessionLinesByteForByte)
{
   // Session lines have no session id or project columns; a session start's empty data still
   // becomes a quoted empty field.
   EXPECT_EQ("77, \"alice\", 500, session_start, \"\"\n",
             sessionEventLine(sessionStart("alice"), AuditFormat::Csv));
   EXPECT_EQ(R"({"data":"","pid":77,"timestamp":500,"type":"session_start","username":"alice"})"
             "\n",
             sessionEventLine(sessionStart("alice"), AuditFormat::Json));

   // A negative pid is written as given, and 1700000000 seconds become 1700000000000 milliseconds.
   const Event event(kEventScopeAuth, kEventAuthLoginFailed, "bad \"pw\"\n", "bob", -3,
                     boost::posix_time::from_time_t(1700000000));
   EXPECT_EQ("-3, \"bob\", 1700000000000, auth_login_failed, \"bad \"\"pw\"\"\\n\"\n",
             sessionEventLine(event, AuditFormat::Csv));
}

TEST(AuditLogsTest, LimitsAreWholeMiBInSixtyFourBits)
{
   TempDir dir;
   const std::string path = dir.file("log");
   // Each call truncates or extends the same file to exactly size bytes, so no content has to be
   // written to reach large sizes.
   auto sized = [&path](std::uint64_t size) {
      std::ofstream(path).close();
      boost::filesystem::resize_file(path, size);
      return FilePath(path);
   };

   // A missing file is never at its limit, and a limit of 0 means no limit, so even 5 MiB is not
   // full.
   EXPECT_FALSE(isLogFileAtLimit(FilePath(dir.file("missing")), 1));
   EXPECT_FALSE(isLogFileAtLimit(sized(5 * kBytesPerMb), 0));
   // The limit is reached at exactly limitMb MiB: one byte less is under it.
   EXPECT_FALSE(isLogFileAtLimit(sized(kBytesPerMb - 1), 1));
   EXPECT_TRUE(isLogFileAtLimit(sized(kBytesPerMb), 1));
   // Limits whose byte counts do not fit in 32 bits.
   EXPECT_FALSE(isLogFileAtLimit(sized(1), 2048));
   // 2048 MiB is 2^31 bytes, past a signed 32-bit count, and 4096 MiB is 2^32, past an unsigned
   // one. A one-byte file must still be under these limits, and the boundary must sit at exactly
   // 2^32 bytes.
   EXPECT_FALSE(isLogFileAtLimit(sized(1), 4096));
   EXPECT_FALSE(isLogFileAtLimit(sized(4096 * kBytesPerMb - 1), 4096));
   EXPECT_TRUE(isLogFileAtLimit(sized(4096 * kBytesPerMb), 4096));
}

TEST(AuditLogsTest, ANegativeLimitIsLoggedAndCountsAsFull)
{
   TempDir dir;
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&dir] {
      AuditOptions options = auditOptions(dir);
      // -1 fails conversion to a byte count with an overflow. Each log logs that as an error entry
      // and counts itself as full, yet both calls return no error.
      options.consoleLimitMb = -1;
      options.sessionsLimitMb = -1;
      const bool consoleError = logConsoleAction(makeAction("alice", 1, "x"), options);
      const bool sessionError = logSessionEvent(sessionStart("alice"), options);
      // The two results are reported together, so "ok" means both calls returned a false Error.
      return std::vector<std::string>{consoleError || sessionError ? "error" : "ok"};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>{"ok"}, outcome.lines);
   // There is one entry per writer, and the test expects the same wording in the console entry and
   // the sessions entry.
   ASSERT_EQ(2u, outcome.errorEntries.size());
   for (const std::string& entry : outcome.errorEntries)
      EXPECT_NE(std::string::npos,
                entry.find("Bad console log file limit: -1 (bad numeric conversion: overflow)"))
          << entry;
   // Counting as full means neither log file is created.
   EXPECT_TRUE(isEmptyDirectory(dir.file("console")));
   EXPECT_TRUE(isEmptyDirectory(dir.file("sessions")));
}

TEST(AuditLogsTest, ConsoleModeChoosesTheActions)
{
   const struct
   {
      const char* mode;
      int type;
      bool written;
   } cases[] = {
       {"none", 0, false},  {"none", 1, false},  {"input", 0, false}, {"input", 1, true},
       {"input", 2, false}, {"input", 3, false}, {"None", 0, true},   {"", 2, true},
       {"all", 3, true},    {"INPUT", 0, true},
   };
   // Mode names match only in lower case: "none" logs nothing and "input" logs only type 1. Any
   // other text, including "None", "INPUT" and the empty string, logs every type as "all" does. A
   // skipped action still returns no error.
   for (const auto& c : cases)
   {
      // Each case gets a fresh directory, so the existence check sees only that case's write.
      TempDir dir;
      AuditOptions options = auditOptions(dir);
      options.consoleMode = c.mode;
      EXPECT_FALSE(logConsoleAction(makeAction("alice", c.type, "x"), options));
      EXPECT_EQ(c.written, exists(dir.file("console/alice.csv")))
          << "mode '" << c.mode << "', type " << c.type;
   }
}

TEST(AuditLogsTest, CsvLogStartsWithItsHeaderAndJsonLogWithoutOne)
{
   TempDir dir;
   AuditOptions options = auditOptions(dir);
   const ConsoleAction first = makeAction("alice", 0, "> ");
   const ConsoleAction second = makeAction("alice", 1, "x <- 1");

   // The header is written when the log is created, just before its first record, and not again on
   // later appends.
   ASSERT_FALSE(logConsoleAction(first, options));
   EXPECT_EQ(std::string(kConsoleCsvHeader) + consoleActionLine(first, AuditFormat::Csv),
             readFile(dir.file("console/alice.csv")));
   ASSERT_FALSE(logConsoleAction(second, options));
   EXPECT_EQ(std::string(kConsoleCsvHeader) + consoleActionLine(first, AuditFormat::Csv) +
                 consoleActionLine(second, AuditFormat::Csv),
             readFile(dir.file("console/alice.csv")));
   EXPECT_EQ("session_id, project, pid, username, timestamp, type, data\n",
             std::string(kConsoleCsvHeader));

   // JSON logs go to alice.jsonl beside the CSV one and have no header.
   options.consoleFormat = AuditFormat::Json;
   ASSERT_FALSE(logConsoleAction(first, options));
   ASSERT_FALSE(logConsoleAction(second, options));
   EXPECT_EQ(consoleActionLine(first, AuditFormat::Json) +
                 consoleActionLine(second, AuditFormat::Json),
             readFile(dir.file("console/alice.jsonl")));

   // A removed log starts afresh.
   boost::filesystem::remove(dir.file("console/alice.csv"));
   options.consoleFormat = AuditFormat::Csv;
   // The header comes back because the file is new, not because this is the first call.
   ASSERT_FALSE(logConsoleAction(second, options));
   EXPECT_EQ(std::string(kConsoleCsvHeader) + consoleActionLine(second, AuditFormat::Csv),
             readFile(dir.file("console/alice.csv")));
}

TEST(AuditLogsTest, UserNamesThatCannotNameAFileAreRefused)
{
   // Empty and dot names, slashes, control characters, an embedded NUL and overlong names cannot
   // serve as a file name. The NUL case uses the three-byte constructor, since a C string would
   // end at the NUL.
   const std::string names[] = {"", ".", "..", "a/b", "/etc/passwd", "../up", "a\nb", "tab\tname",
                                "\x7f", std::string("a\0b", 3),
                                // Longer than a file name may be with the log's ending.
                                std::string(kMaxConsoleUsernameBytes + 1, 'u'),
                                std::string(300, 'u')};
   // Names are refused even in mode "none", where no record would be written anyway.
   for (const char* mode : {"all", "none"})
   {
      for (const std::string& name : names)
      {
         TempDir dir;
         AuditOptions options = auditOptions(dir);
         options.consoleMode = mode;
         const core::Error error = logConsoleAction(makeAction(name, 1, "x"), options);
         ASSERT_TRUE(error) << "'" << name << "'";
         // A refusal is reported as a JSON-RPC parameter type mismatch, the same code
         // consoleActionFromJson gives for a malformed action.
         EXPECT_EQ(&core::json::jsonRpcCategory(), &error.code().category());
         EXPECT_EQ(core::json::errc::ParameterTypeMismatch, error.code().value());
         EXPECT_TRUE(isEmptyDirectory(dir.file("console"))) << "'" << name << "'";
         // Nothing else may appear in the TempDir, so a name such as "../up" has not made a file
         // one level above the console directory.
         EXPECT_EQ(2, std::distance(boost::filesystem::directory_iterator(dir.path()),
                                    boost::filesystem::directory_iterator()))
             << "only the two audit directories";
      }
   }
   EXPECT_FALSE(checkConsoleUsername("alice.smith-2@corp"));
   EXPECT_FALSE(checkConsoleUsername("...")) << "names a file of its own";

   // The longest name is written in every format, compressed or not.
   const std::string longest(kMaxConsoleUsernameBytes, 'u');
   for (const AuditFormat format : {AuditFormat::Csv, AuditFormat::Json})
   {
      for (const bool compress : {false, true})
      {
         TempDir dir;
         AuditOptions options = auditOptions(dir);
         options.consoleFormat = format;
         options.consoleCompress = compress;
         // Together with the overlong names above, this makes kMaxConsoleUsernameBytes the exact
         // bound: one byte more is refused, this length is written with every ending.
         EXPECT_FALSE(logConsoleAction(makeAction(longest, 1, "x"), options))
             << static_cast<int>(format) << " " << compress;
         EXPECT_FALSE(isEmptyDirectory(dir.file("console")));
      }
   }
}

// A peer may post a refused name with every action: each name is logged once
// a minute, shown cut, within the bound that all refusals share.
TEST(AuditLogsTest, RefusedUserNamesAreLoggedOnceAMinutePerName)
{
   TempDir dir;
   const AuditOptions options = auditOptions(dir);
   // Three rounds of two refused names make six refusals within a minute, yet only two error
   // entries may appear.
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      for (int round = 0; round < 3; ++round)
      {
         for (const std::string& name : {std::string("a/b"), std::string(5000, 'u')})
         {
            // An accepted name fails the test, so the child stops and reports it.
            if (!logConsoleAction(makeAction(name, 1, "x"), options))
               return std::vector<std::string>{"accepted"};
         }
      }
      return std::vector<std::string>();
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.lines.empty());
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_EQ(2u, test::countContaining(outcome.errorEntries, "Console action refused"));
   EXPECT_EQ(1u, test::countContaining(outcome.errorEntries, "'a/b'"));
   // The 5000-byte name is shown cut, which keeps its entry below four times the peer text bound.
   for (const std::string& entry : outcome.errorEntries)
      EXPECT_LT(entry.size(), 4 * core::peer_text::kMaxLoggedBytes) << entry;
}

// Relative audit directories below a current directory that is gone: no log
// path can be made, and the record fails (logged), where it once passed for
// one that the console mode leaves out and was answered 200 unwritten.
TEST(AuditLogsTest, ALogPathThatCannotBeMadeFailsTheRecord)
{
   TempDir dir;
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&dir] {
      // mkdir, chdir and rmdir leave the child inside a deleted directory, so "console" and
      // "sessions" resolve nowhere. Doing this in a child keeps the test process's own current
      // directory.
      const std::string gone = dir.file("gone");
      if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 ||
          ::rmdir(gone.c_str()) != 0)
         return std::vector<std::string>{"cannot lose the current directory"};
      AuditOptions options;
      options.consoleDir = FilePath("console");
      options.sessionsEnabled = true;
      options.sessionsDir = FilePath("sessions");
      std::vector<std::string> lines;
      // "all" and "input" both cover type 1 and so fail with ENOENT; "none" skips the action and
      // returns no error.
      for (const char* mode : {"all", "input", "none"})
      {
         options.consoleMode = mode;
         const core::Error error = logConsoleAction(makeAction("alice", 1, "x"), options);
         lines.push_back(std::string(mode) + " " + error.code().category().name() + " " +
                         std::to_string(error.code().value()));
      }
      const core::Error error = logSessionEvent(sessionStart("alice"), options);
      lines.push_back(std::string("session ") + error.code().category().name() + " " +
                      std::to_string(error.code().value()));
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   const std::string failed = std::string(" system ") + std::to_string(ENOENT);
   EXPECT_EQ((std::vector<std::string>{"all" + failed, "input" + failed, "none system 0",
                                       "session" + failed}),
             outcome.lines);
   // The three entries are the two failing console writes and the session write, each naming its
   // directory and file.
   EXPECT_EQ(3u, outcome.errorEntries.size());
   EXPECT_EQ(2u, test::countContaining(outcome.errorEntries, "path=console, path=alice.csv"));
   EXPECT_EQ(1u, test::countContaining(outcome.errorEntries, "path=sessions, path=r-sessions.csv"));
}

TEST(AuditLogsTest, TheRecordThatFillsTheLogIsFollowedByOneWarning)
{
   TempDir dir;
   const std::string path = dir.file("console/alice.csv");
   const test::ChildOutcome outcome = runCapturingWarnings(dir, [&dir, &path] {
      AuditOptions options = auditOptions(dir);
      options.consoleLimitMb = 1;
      {
         // The log is prefilled to 10 bytes below 1 MiB, so the first record crosses the limit.
         std::ofstream out(path);
         out << std::string(kBytesPerMb - 10, 'x');
      }
      // The record that crosses the limit is written whole, as the size check below expects.
      const bool failed1 = logConsoleAction(makeAction("alice", 1, "first"), options);
      const std::uintmax_t afterFirst = boost::filesystem::file_size(path);
      // The log is now at its limit, so this record is dropped without an error being returned.
      const bool failed2 = logConsoleAction(makeAction("alice", 1, "second"), options);
      const std::uintmax_t afterSecond = boost::filesystem::file_size(path);
      return std::vector<std::string>{
          failed1 || failed2 ? "failed" : "ok",
          afterFirst ==
                  kBytesPerMb - 10 +
                      consoleActionLine(makeAction("alice", 1, "first"), AuditFormat::Csv).size()
              ? "written"
              : "not written",
          afterSecond == afterFirst ? "dropped" : "not dropped"};
   });
   ASSERT_EQ(0, outcome.status);
   // The one warning is logged when the first record fills the log; the dropped second record adds
   // no further warning.
   ASSERT_EQ(4u, outcome.lines.size()) << "one warning and three results";
   EXPECT_TRUE(isWarningFrom(outcome.lines[0],
                             "R Console log file " + path +
                                 " has reached size limit of 1 mb so no further console actions "
                                 "will be logged for user alice until the log file is "
                                 "removed/rotated.",
                             "logConsoleAction"))
       << outcome.lines[0];
   EXPECT_EQ((std::vector<std::string>{"ok", "written", "dropped"}),
             std::vector<std::string>(outcome.lines.begin() + 1, outcome.lines.end()));
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST(AuditLogsTest, CompressedConsoleLogIsAGzipAppendLog)
{
   TempDir dir;
   AuditOptions options = auditOptions(dir);
   // With compression the record goes straight into alice.csv.gz, and neither a plain log nor a
   // lock file remains after the call.
   options.consoleCompress = true;
   const ConsoleAction first = makeAction("alice", 0, "> ");
   const ConsoleAction second = makeAction("alice", 1, "x <- 1");

   ASSERT_FALSE(logConsoleAction(first, options));
   EXPECT_FALSE(exists(dir.file("console/alice.csv")));
   EXPECT_FALSE(exists(dir.file("console/alice.csv.lock")));
   EXPECT_EQ(std::string(kConsoleCsvHeader) + consoleActionLine(first, AuditFormat::Csv),
             gunzip(dir.file("console/alice.csv.gz")));
   // The second call appends to the same .gz, and its decompressed content holds the header only
   // once.
   ASSERT_FALSE(logConsoleAction(second, options));
   EXPECT_EQ(std::string(kConsoleCsvHeader) + consoleActionLine(first, AuditFormat::Csv) +
                 consoleActionLine(second, AuditFormat::Csv),
             gunzip(dir.file("console/alice.csv.gz")));
}

TEST(AuditLogsTest, CompressedLogIsMeasuredByItsGzipFile)
{
   TempDir dir;
   const std::string gzPath = dir.file("console/alice.csv.gz");
   const test::ChildOutcome outcome = runCapturingWarnings(dir, [&dir] {
      AuditOptions options = auditOptions(dir);
      options.consoleCompress = true;
      options.consoleLimitMb = 1;
      // Random letters compress to well above a MiB.
      std::mt19937 random(5);
      std::string data(2 * kBytesPerMb, 'a');
      for (char& c : data)
         c = static_cast<char>('a' + random() % 26);
      // The limit is checked against the compressed file: this record stays over 1 MiB after
      // compression, so it fills the log and the next one is dropped.
      const bool failed1 = logConsoleAction(makeAction("alice", 1, data), options);
      const bool failed2 = logConsoleAction(makeAction("alice", 1, "dropped"), options);
      return std::vector<std::string>{failed1 || failed2 ? "failed" : "ok"};
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(2u, outcome.lines.size());
   EXPECT_TRUE(isWarningFrom(outcome.lines[0],
                             "R Console log file " + gzPath +
                                 " has reached size limit of 1 mb so no further console actions "
                                 "will be logged for user alice until the log file is "
                                 "removed/rotated.",
                             "logConsoleAction"))
       << outcome.lines[0];
   EXPECT_EQ("ok", outcome.lines[1]);
   const std::string content = gunzip(gzPath);
   // The header must open the decompressed content.
   EXPECT_EQ(0u, content.find(kConsoleCsvHeader));
   EXPECT_EQ(std::string::npos, content.find("dropped"));
}

TEST(AuditLogsTest, AWriteThatFailsIsLoggedAndReturned)
{
   TempDir dir;
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&dir] {
      AuditOptions options = auditOptions(dir);
      std::vector<std::string> messages;
      // A directory in the way, a full device, and a directory where the
      // compressed log belongs.
      boost::filesystem::create_directory(dir.file("console/dir.csv"));
      // Writes to /dev/full fail, so the log opens through the link but the write itself fails.
      if (::symlink("/dev/full", dir.file("console/full.csv").c_str()) != 0)
         return std::vector<std::string>{"no symlink"};
      boost::filesystem::create_directory(dir.file("console/zipped.csv.gz"));

      messages.push_back(logConsoleAction(makeAction("dir", 1, "x"), options).code().message());
      messages.push_back(logConsoleAction(makeAction("full", 1, "x"), options).code().message());
      options.consoleCompress = true;
      messages.push_back(logConsoleAction(makeAction("zipped", 1, "x"), options).code().message());
      return messages;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(3u, outcome.lines.size());
   // The returned code carries the system's message; opening a directory for writing gives "Is a
   // directory".
   EXPECT_EQ("Is a directory", outcome.lines[0]);
   // The write to /dev/full is only required not to succeed.
   EXPECT_NE("Success", outcome.lines[1]);
   // A directory at the .gz path is returned as an I/O error, with an entry saying the log could
   // not be opened.
   EXPECT_EQ("Input/output error", outcome.lines[2]);
   EXPECT_GE(test::countContaining(outcome.errorEntries, "dir.csv"), 1u);
   EXPECT_GE(test::countContaining(outcome.errorEntries, "full.csv"), 1u);
   EXPECT_GE(test::countContaining(outcome.errorEntries, "Unable to open console audit log file"),
             1u);
}

// With the disk full (a file size limit in a child), a record that fails
// is reported and leaves nothing behind: no torn line, no header without
// its record, and nothing that a later write or opener adds to the log.
TEST(AuditLogsTest, ARecordThatFailsIsNeverWrittenLater)
{
   // Each case pairs a plain or gzip log with a record that fails either as the log's first record
   // or after one kept record.
   for (const bool compress : {false, true})
   {
      for (const bool firstRecord : {true, false})
      {
         TempDir dir;
         AuditOptions options = auditOptions(dir);
         options.consoleCompress = compress;
         const std::string log = dir.file(compress ? "console/alice.csv.gz" : "console/alice.csv");
         // Larger than the record that fails, so that with the log there
         // the failure comes while the log itself grows, not before.
         const ConsoleAction kept = makeAction("alice", 1, std::string(3000, 'k'));
         std::string expected;
         if (!firstRecord)
         {
            ASSERT_FALSE(logConsoleAction(kept, options));
            expected = kConsoleCsvHeader + consoleActionLine(kept, AuditFormat::Csv);
         }
         // room is the log's current size plus 100 bytes. With the kept record present, the
         // 1000-byte record fails while the log grows. Without it, header plus record still exceed
         // 100 bytes.
         const std::uintmax_t room = (exists(log) ? boost::filesystem::file_size(log) : 0) + 100;

         const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
            // The size limit binds only the child, which then tries the record.
            if (!test::limitFileSize(static_cast<rlim_t>(room)))
               return std::vector<std::string>{"no limit"};
            const core::Error error =
                logConsoleAction(makeAction("alice", 1, std::string(1000, 'r')), options);
            // The report to the test is a file too.
            if (!test::liftFileSizeLimit())
               return std::vector<std::string>{"limit kept"};
            return std::vector<std::string>{error ? "failed" : "written"};
         });
         ASSERT_EQ(0, outcome.status);
         EXPECT_EQ(std::vector<std::string>{"failed"}, outcome.lines);
         // Exactly one error entry is logged, for the failed record.
         EXPECT_EQ(1u, outcome.errorEntries.size());

         const ConsoleAction next = makeAction("alice", 1, "next");
         // The next record is written in the parent with no limit and must follow only what was
         // there before the failure.
         ASSERT_FALSE(logConsoleAction(next, options));
         // If the failed record was the first, the header must arrive with the next record, so it
         // appears exactly once.
         if (expected.empty())
            expected = kConsoleCsvHeader;
         expected += consoleActionLine(next, AuditFormat::Csv);
         EXPECT_EQ(expected, compress ? gunzip(log) : readFile(log))
             << "compress " << compress << ", first record " << firstRecord;
      }
   }
}

TEST(AuditLogsTest, SessionLogFollowsItsSettings)
{
   TempDir dir;
   AuditOptions options = auditOptions(dir);
   const Event event = sessionStart("alice");

   // While disabled, the call succeeds and creates no file.
   options.sessionsEnabled = false;
   ASSERT_FALSE(logSessionEvent(event, options));
   EXPECT_TRUE(isEmptyDirectory(dir.file("sessions")));

   options.sessionsEnabled = true;
   ASSERT_FALSE(logSessionEvent(event, options));
   ASSERT_FALSE(logSessionEvent(event, options));
   // The sessions header lacks the console's session_id and project columns, and each call appends
   // one line.
   EXPECT_EQ("pid, username, timestamp, type, data\n"
             "77, \"alice\", 500, session_start, \"\"\n"
             "77, \"alice\", 500, session_start, \"\"\n",
             readFile(dir.file("sessions/r-sessions.csv")));

   options.sessionsFormat = AuditFormat::Json;
   // JSON goes to r-sessions.jsonl with no header.
   ASSERT_FALSE(logSessionEvent(event, options));
   EXPECT_EQ(sessionEventLine(event, AuditFormat::Json),
             readFile(dir.file("sessions/r-sessions.jsonl")));
}

TEST(AuditLogsTest, SessionLogWarnsOnceFull)
{
   TempDir dir;
   const std::string path = dir.file("sessions/r-sessions.jsonl");
   const test::ChildOutcome outcome = runCapturingWarnings(dir, [&dir, &path] {
      AuditOptions options = auditOptions(dir);
      options.sessionsFormat = AuditFormat::Json;
      options.sessionsLimitMb = 1;
      {
         std::ofstream out(path);
         out << std::string(kBytesPerMb - 1, 'x');
      }
      (void)logSessionEvent(sessionStart("alice"), options);
      const std::uintmax_t size = boost::filesystem::file_size(path);
      (void)logSessionEvent(sessionStart("alice"), options);
      // Comparing with the size after the first event shows whether the second was written.
      return std::vector<std::string>{size == boost::filesystem::file_size(path) ? "dropped"
                                                                                 : "written"};
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(2u, outcome.lines.size());
   EXPECT_TRUE(isWarningFrom(outcome.lines[0],
                             "R sessions log file " + path +
                                 " has reached size limit of 1 mb so no further session actions "
                                 "will be logged until the log file is removed/rotated.",
                             "logSessionEvent"))
       << outcome.lines[0];
   EXPECT_EQ("dropped", outcome.lines[1]);
}

TEST(AuditLogsTest, EventHandlerKeepsAnEventInBothPlacesOrInNeither)
{
   TempDir dir;
   AuditOptions options = auditOptions(dir);
   boost::filesystem::create_directory(dir.file("events"));
   // Each stored event grows events_v2 by sizeof(Event) bytes, which the size checks below count
   // on.
   EventDatabase database(FilePath(dir.file("events")));
   const Event event = sessionStart("alice");

   options.sessionsEnabled = false;
   // With sessions disabled, the event is still stored, but no audit line is written.
   ASSERT_FALSE(handleEvent(event, options, &database));
   EXPECT_EQ(sizeof(Event), boost::filesystem::file_size(dir.file("events/events_v2")));
   EXPECT_FALSE(exists(dir.file("sessions/r-sessions.csv")));

   // An event that was not stored gets no audit line: the events directory
   // is missing, or the event file cannot grow (a full disk, made real by a
   // file size limit in a child).
   options.sessionsEnabled = true;
   EventDatabase missing(FilePath(dir.file("no-events")));
   // A database over a missing directory fails with ENOENT, and no audit line follows.
   const core::Error error = handleEvent(event, options, &missing);
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.code().value());
   EXPECT_FALSE(exists(dir.file("sessions/r-sessions.csv")));

   // Limiting file size to events_v2's current size leaves no room for one more event.
   const std::uintmax_t fileLimit = boost::filesystem::file_size(dir.file("events/events_v2"));
   // The exit status shows which step went wrong: 3 the limit could not be set, 4 handleEvent
   // returned no error, 5 the session log was created anyway.
   const int status = test::runInChild([&] {
      if (!test::limitFileSize(fileLimit))
         return 3;
      if (!handleEvent(event, options, &database))
         return 4;
      return exists(dir.file("sessions/r-sessions.csv")) ? 5 : 0;
   });
   EXPECT_EQ(0, status);
   // The failed store left the event file unchanged.
   EXPECT_EQ(fileLimit, boost::filesystem::file_size(dir.file("events/events_v2")));

   // Once stored, the event is audited.
   ASSERT_FALSE(handleEvent(event, options, &database));
   EXPECT_TRUE(exists(dir.file("sessions/r-sessions.csv")));

   // An unwritable session log is reported too, and the event it could not
   // audit is taken back out of the event file.
   boost::filesystem::remove(dir.file("sessions/r-sessions.csv"));
   // A directory in place of the session log makes the audit write fail.
   boost::filesystem::create_directory(dir.file("sessions/r-sessions.csv"));
   EXPECT_TRUE(handleEvent(event, options, &database));
   // The third stored event is taken back out, so the file stays at two events.
   EXPECT_EQ(2 * sizeof(Event), boost::filesystem::file_size(dir.file("events/events_v2")));
}

} // namespace
} // namespace audit
} // namespace monitor
} // namespace vexmoor
