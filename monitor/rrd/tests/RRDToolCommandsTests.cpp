/*
 * Checks the free functions that build and read rrdtool command lines. These cover joining a
 * command into text, reading reply lines into an error and CPU times, quoting the cd directory,
 * and making data-source and archive arguments. They also cover choosing a new file's start,
 * joining and splitting updates, backing off after lock refusals, sorting error texts into faults,
 * and vetting names and whole metrics before anything is written. Most tests compare tables of
 * cases one by one. One test feeds the real rrdtool in a temporary directory, so the fault texts
 * matched are those it prints, and drops to an unprivileged user for the permission case.
 */
#include <monitor/rrd/RRDToolCommands.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using metrics::Metric;
using metrics::MultiMetric;

// Converts seconds since 1970 to a time at millisecond precision, truncating finer digits.
// Negative seconds give times before 1970, as the plan cases need.
ptime afterEpoch(double seconds)
{
   return ptime(boost::gregorian::date(1970, 1, 1)) +
          milliseconds(static_cast<long>(seconds * 1000));
}

// The ten archive arguments that createCommand appends after the data sources for a default
// FileLayout.
const char* const kArchives =
    "RRA:AVERAGE:0.5:1:43200 RRA:AVERAGE:0.5:5:25920 RRA:MIN:0.5:5:25920 RRA:MAX:0.5:5:25920 "
    "RRA:AVERAGE:0.5:60:8760 RRA:MIN:0.5:60:8760 RRA:MAX:0.5:60:8760 "
    "RRA:AVERAGE:0.5:1440:1825 RRA:MIN:0.5:1440:1825 RRA:MAX:0.5:1440:1825";

TEST(RRDToolCommandsTests, WritesTheWordAndTheArgumentsJoinedByBlanks)
{
   // With no arguments the word is still followed by one blank.
   EXPECT_EQ("cd ", commandText(Command{"cd", {}}));
   EXPECT_EQ("update a.rrd 600:1", commandText(Command{"update", {"a.rrd", "600:1"}}));
   EXPECT_EQ("create x y z", commandText(Command{"create", {"x", "y", "z"}}));
}

TEST(RRDToolCommandsTests, ReadsReplyLines)
{
   struct Case
   {
      const char* line;
      std::string error;
      long userMs;
      long systemMs;
   };
   // Only an OK line whose u: and s: have two decimals yields times, in milliseconds: "u:12.34"
   // gives 12340. One or three decimals, or a bare OK, set the unexpected-OK error and leave both
   // times at zero. An ERROR line yields the text after "ERROR: ", which may be empty. Anything
   // else, lowercase "ok" included, is unexpected output.
   const Case cases[] = {
       {"OK u:0.01 s:0.02 r:0.00", "", 10, 20},
       {"OK u:12.34 s:0.00 anything at all", "", 12340, 0},
       {"OK u:1.5 s:0.02 r:0.00", "Unexpected error for OK message: OK u:1.5 s:0.02 r:0.00", 0, 0},
       {"OK u:1.234 s:0.02", "Unexpected error for OK message: OK u:1.234 s:0.02", 0, 0},
       {"OK", "Unexpected error for OK message: OK", 0, 0},
       {"ERROR: a.rrd: not found: 2", "a.rrd: not found: 2", 0, 0},
       {"ERROR: ", "", 0, 0},
       {"ERROR boom", "Unexpeced format for ERROR message: ERROR boom", 0, 0},
       {"", "Unexpected rrdtool output ''", 0, 0},
       {"ok u:0.01 s:0.02 r:0.00", "Unexpected rrdtool output 'ok u:0.01 s:0.02 r:0.00'", 0, 0},
       {"Usage: rrdtool", "Unexpected rrdtool output 'Usage: rrdtool'", 0, 0},
   };
   for (const Case& c : cases)
   {
      // Starts with its command and an empty error; reading a reply must fill the error and times
      // while keeping the command, as checked below.
      CommandResponse response{Command{"update", {"a.rrd", "1:2"}}, "", {}, {}, true};
      readReplyLine(c.line, &response);
      EXPECT_EQ(c.error, response.error) << c.line;
      EXPECT_EQ(c.userMs, response.user.total_milliseconds()) << c.line;
      EXPECT_EQ(c.systemMs, response.system.total_milliseconds()) << c.line;
      EXPECT_EQ("update", response.command.command);
   }
}

TEST(RRDToolCommandsTests, QuotesTheDirectoryAsOneWordOfOneLine)
{
   struct Case
   {
      std::string directory;
      bool quotable;
      std::string line;
   };
   // Double quotes are used unless the directory holds one, then single quotes; $ and backslash
   // pass through unchanged. A directory holding both quote kinds, a newline, a tab or a NUL byte
   // cannot be one word of one line, and cdCommand returns false. The explicit length keeps the
   // NUL inside the string.
   const Case cases[] = {
       {"/var/lib/vexmoor-server/monitor/rrd", true, "cd \"/var/lib/vexmoor-server/monitor/rrd\""},
       {"/data/my rrd", true, "cd \"/data/my rrd\""},
       {"/data/it's", true, "cd \"/data/it's\""},
       {"/data/say \"hi\"", true, "cd '/data/say \"hi\"'"},
       {"/data/$HOME\\x", true, "cd \"/data/$HOME\\x\""},
       {"/data/\"both'", false, ""},
       {"/data/a\nupdate x", false, ""},
       {"/data/a\tb", false, ""},
       {std::string("/data/a\0b", 9), false, ""},
   };
   for (const Case& c : cases)
   {
      Command command;
      ASSERT_EQ(c.quotable, cdCommand(c.directory, &command)) << c.directory;
      if (c.quotable)
      {
         EXPECT_EQ(c.line, commandText(command));
      }
   }
}

TEST(RRDToolCommandsTests, MakesDataSourcesByType)
{
   struct Case
   {
      const char* type;
      const char* dataSource;
   };
   // The type is matched without regard to case. Only "counter" gives COUNTER, with minimum U and
   // a fixed maximum; any other text, empty or unknown, gives GAUGE with no bounds. The 300 passes
   // through as the heartbeat field.
   const Case cases[] = {
       {"counter", "DS:hits:COUNTER:300:U:1000000000000000"},
       {"COUNTER", "DS:hits:COUNTER:300:U:1000000000000000"},
       {"cOuNtEr", "DS:hits:COUNTER:300:U:1000000000000000"},
       {"gauge", "DS:hits:GAUGE:300:U:U"},
       {"", "DS:hits:GAUGE:300:U:U"},
       {"counters", "DS:hits:GAUGE:300:U:U"},
       {"derive", "DS:hits:GAUGE:300:U:U"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.dataSource, dsArg("hits", c.type, 300)) << c.type;
}

TEST(RRDToolCommandsTests, CreatesFilesWithTheFixedLayout)
{
   struct Case
   {
      std::string fileName;
      std::vector<std::string> dataSources;
      std::string line;
   };
   // Word, file name, --step 60 and the given --start, then the data sources in order, then
   // kArchives. With no data sources the archives follow the start directly, and "Counter" still
   // gives COUNTER.
   const Case cases[] = {
       {"system.load.rrd",
        {dsArg("1min", "gauge", 300), dsArg("5min", "gauge", 300), dsArg("15min", "gauge", 300)},
        std::string("create system.load.rrd --step 60 --start 1700000000 DS:1min:GAUGE:300:U:U "
                    "DS:5min:GAUGE:300:U:U DS:15min:GAUGE:300:U:U ") +
            kArchives},
       {"tamsels.count.rrd",
        {dsArg("count", "Counter", 300)},
        std::string("create tamsels.count.rrd --step 60 --start 1700000000 "
                    "DS:count:COUNTER:300:U:1000000000000000 ") +
            kArchives},
       {"empty.rrd", {}, std::string("create empty.rrd --step 60 --start 1700000000 ") + kArchives},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.line,
                commandText(createCommand(c.fileName, c.dataSources, FileLayout(), 1700000000)));
}

// A new file begins before the earliest value queued for it, and never
// after ten seconds before it was asked for, nor before the earliest start
// rrdtool takes.
TEST(RRDToolCommandsTests, BeginsAFileBeforeItsEarliestValue)
{
   struct Case
   {
      std::int64_t askedAt;
      std::optional<std::int64_t> earliestValue;
      std::int64_t start;
   };
   // The start is ten seconds before askedAt, unless a queued value is at or before that; then it
   // is one second before the earliest value. Either result is raised to kEarliestStart. Example:
   // asked at 1800000000 gives 1799999990. A value at 1799999990 is not after it, so the start
   // becomes 1799999989; a value at 1799999991 leaves it at 1799999990.
   const Case cases[] = {
       // No value queued (dropped meanwhile), or values later than asked for.
       {1800000000, std::nullopt, 1799999990},
       {1800000000, 1800000005, 1799999990},
       {1800000000, 1799999991, 1799999990},
       // A value as old as the latest start, or older: just before it.
       {1800000000, 1799999990, 1799999989},
       {1800000000, 1700000000, 1699999999},
       // The earliest time a file can take, and before it: the floor.
       {1800000000, kEarliestStart + 1, kEarliestStart},
       {1800000000, kEarliestStart, kEarliestStart},
       {1800000000, 0, kEarliestStart},
       {1800000000, -5, kEarliestStart},
       {5, std::nullopt, kEarliestStart},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.start, createStart(c.askedAt, c.earliestValue))
          << c.askedAt << " " << (c.earliestValue ? std::to_string(*c.earliestValue) : "none");
   }
   // The asking time 1800000000 and earliest value 1700000000 give a start of 1700000000 − 1 by
   // the rule above. The file name gets the new-file directory in front.
   const Create create{"a.rrd", {dsArg("a", "gauge", 300)}, FileLayout(), 1800000000, 1700000000};
   // Made apart, where no other user reaches, and moved into place.
   EXPECT_EQ(std::string("create .new/a.rrd --step 60 --start 1699999999 DS:a:GAUGE:300:U:U ") +
                 kArchives,
             commandText(createCommand(create, kNewFileDirectory)));
}

TEST(RRDToolCommandsTests, TellsPeersRefusalsFromFailuresOfTheSystem)
{
   struct Case
   {
      const char* error;
      Fault fault;
   };
   // Repeat is the minimum-one-second-step refusal. Refused covers values rrdtool rejected as
   // sent: wrong count, extra data, a missing timestamp, text or comma numbers, and a negative
   // counter. The system faults are matched by their error texts, and any unrecognised text falls
   // to Other.
   const Case cases[] = {
       {"", Fault::None},
       {"Unexpected error for OK message: OK u:1.5 s:0.02", Fault::OddOk},
       {"a.rrd: illegal attempt to update using time 1700000000 when last update time is "
        "1700000000 (minimum one second step)",
        Fault::Repeat},
       {"m.rrd: expected 2 data source readings (got 1) from 1700000010", Fault::Refused},
       {"a.rrd: found extra data on update argument: 2", Fault::Refused},
       {"a.rrd: expected timestamp not found in data source from 1700000010", Fault::Refused},
       {"a.rrd: Function update_pdp_prep, case DST_GAUGE - Cannot convert 'abc' to float",
        Fault::Refused},
       {"a.rrd: conversion of 'x' to float not complete", Fault::Refused},
       {"a.rrd: Function update_pdp_prep, case DST_GAUGE - Converted '1,5' to 1.000000, but "
        "cannot convert ',5'",
        Fault::Refused},
       {"c.rrd: not a simple unsigned integer: '-5'", Fault::Refused},
       {"d.rrd: not a simple signed integer: '1.5'", Fault::Refused},
       {"could not lock RRD", Fault::Locked},
       {"opening 'a.rrd': No space left on device", Fault::NoSpace},
       {"a.rrd: Input/output error", Fault::IoError},
       {"opening 'a.rrd': Read-only file system", Fault::ReadOnly},
       {"opening 'a.rrd': Permission denied", Fault::Permission},
       {"opening 'a.rrd': Operation not permitted", Fault::Permission},
       {"a.rrd: Disk quota exceeded", Fault::Quota},
       {"a.rrd: File too large", Fault::TooLarge},
       {"mmaping file 'a.rrd': Cannot allocate memory", Fault::NoMemory},
       {"opening 'a.rrd': Too many open files", Fault::TooManyFiles},
       {"opening 'a.rrd': Too many open files in system", Fault::TooManyFiles},
       {"opening 'a.rrd': No such file or directory", Fault::FileGone},
       {"Cannot create temporary file", Fault::Other},
       {"reached EOF while loading header rrd->stat_head", Fault::Other},
       {"Unexpected rrdtool output 'x'", Fault::Other},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(static_cast<int>(c.fault), static_cast<int>(faultOf(c.error))) << c.error;
      // Follows the enum's order: a fault counts as operational exactly when it compares at or
      // above Locked. So None, OddOk, Repeat and Refused do not count, and every fault from Locked
      // on does.
      EXPECT_EQ(c.fault >= Fault::Locked, isOperational(faultOf(c.error))) << c.error;
   }
}

// The texts are rrdtool's: the real one is made to answer each, so that a
// text it changes is noticed here rather than logged as the wrong kind.
TEST(RRDToolCommandsTests, TellsTheFaultsOfTheRealRRDTool)
{
   test::TempDir dir;
   // A single small archive keeps the real files small. Starting one second before 1700000000 lets
   // the first update at 1700000000 land.
   const std::string small = " --step 60 --start 1699999999 RRA:AVERAGE:0.5:1:10";
   // l.rrd is made in its own call beforehand so that it exists to be locked while the cases run.
   ASSERT_EQ(1u,
             test::rrdtoolReplies({"create " + dir.file("l.rrd") + small + " DS:x:GAUGE:300:U:U"})
                 .size());
   // Not an RRD at all; updating it is expected to give a fault of kind Other.
   test::writeFile(dir.file("junk.rrd"), "not an rrd");
   // While this shared lock is held, the case updating l.rrd is expected to come back as Locked.
   test::FileLock lock(dir.file("l.rrd"), test::FileLock::Shared);
   ASSERT_TRUE(lock.held());

   struct Case
   {
      std::string command;
      Fault fault;
   };
   // Ends in --start so each case can append the time it probes.
   const std::string early = " --step 60 RRA:AVERAGE:0.5:1:10 DS:x:GAUGE:300:U:U --start ";
   // All cases go in order in one call, so outcomes depend on what came before. cd first makes the
   // relative names land in dir. After g.rrd's update at 1700000000, a second one at the same time
   // and one at 1600000000 are repeats. --skip-past-updates drops the old value and keeps the new.
   const Case cases[] = {
       {"cd " + dir.path(), Fault::None},
       {"create g.rrd" + small + " DS:x:GAUGE:300:U:U", Fault::None},
       {"create c.rrd" + small + " DS:x:COUNTER:300:U:U", Fault::None},
       {"create m.rrd" + small + " DS:a:GAUGE:300:U:U DS:b:GAUGE:300:U:U", Fault::None},
       {"update g.rrd 1700000000:1", Fault::None},
       {"update g.rrd 1700000000:2", Fault::Repeat},
       {"update g.rrd 1600000000:2", Fault::Repeat},
       {"update g.rrd --skip-past-updates 1600000000:2 1700000060:3", Fault::None},
       {"update m.rrd 1700000010:1", Fault::Refused},
       {"update g.rrd 1700000070:1:2", Fault::Refused},
       {"update g.rrd 1700000080:abc", Fault::Refused},
       {"update g.rrd 1700000090:1,5", Fault::Refused},
       {"update c.rrd 1700000010:-5", Fault::Refused},
       {"update l.rrd 1700000010:1", Fault::Locked},
       {"update gone.rrd 1700000010:1", Fault::FileGone},
       {"update junk.rrd 1700000010:1", Fault::Other},
       // The earliest start rrdtool takes as a time, and the first value
       // a file begun there can take.
       {"create e.rrd" + early + std::to_string(kEarliestStart - 1), Fault::Other},
       {"create e.rrd" + early + std::to_string(kEarliestStart), Fault::None},
       {"update e.rrd " + std::to_string(kEarliestStart) + ":1", Fault::Repeat},
       {"update e.rrd " + std::to_string(kEarliestStart + 1) + ":1", Fault::None},
   };
   std::vector<std::string> commands;
   for (const Case& c : cases)
      commands.push_back(c.command);
   // Only the last line of each command's reply list is read below.
   const std::vector<std::vector<std::string>> replies = test::rrdtoolReplies(commands);
   ASSERT_EQ(commands.size(), replies.size());
   for (std::size_t i = 0; i < commands.size(); ++i)
   {
      CommandResponse response;
      readReplyLine(replies[i].back(), &response);
      EXPECT_EQ(static_cast<int>(cases[i].fault), static_cast<int>(faultOf(response.error)))
          << cases[i].command << ": " << response.error;
   }

   // A file the daemon's user may not write.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   // dir is made 0755 first so the unprivileged user can reach g.rrd. The run is isolated so the
   // privilege drop stays out of the test process. The update is expected to fail as Permission.
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&](test::Failures& failures, const test::RecordingLogWriter&) {
          failures.check(test::dropToUnprivilegedUser(), "drop to an unprivileged user");
          const std::vector<std::vector<std::string>> denied =
              test::rrdtoolReplies({"update " + dir.file("g.rrd") + " 1700000600:1"});
          CommandResponse response;
          // With no reply the error stays empty, which faultOf takes as None, so the check fails
          // and reports it.
          if (denied.size() == 1)
             readReplyLine(denied[0].back(), &response);
          failures.check(faultOf(response.error) == Fault::Permission, response.error);
       });
   EXPECT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
}

TEST(RRDToolCommandsTests, DerivesArchivesFromTheStep)
{
   // Each archive keeps its row count and the time one row covers. Only the first archive's rows
   // come from stepRows. With step 300 instead of 60, 60 steps per row become 60 × 60 / 300 = 12,
   // 1440 become 288, and 5 become 1.
   FileLayout layout;
   layout.step = 300;
   layout.stepRows = 7;
   const std::vector<std::string> archives = archiveArgs(layout);
   ASSERT_EQ(10u, archives.size());
   EXPECT_EQ("RRA:AVERAGE:0.5:1:7", archives[0]);
   EXPECT_EQ("RRA:MIN:0.5:1:25920", archives[2]);
   EXPECT_EQ("RRA:MAX:0.5:12:8760", archives[6]);
   EXPECT_EQ("RRA:AVERAGE:0.5:288:1825", archives[7]);
}

TEST(RRDToolCommandsTests, WritesUpdateValues)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   const double infinity = std::numeric_limits<double>::infinity();
   struct Case
   {
      double seconds;
      const char* type;
      std::vector<double> values;
      const char* line;
   };
   // The time is cut to whole seconds, so 600.999 gives 600, and 2200000000 comes out whole. Gauge
   // values print with six decimals. Counter values round to integers: 41.6 gives 42 and 41.4
   // gives 41. Type is matched without regard to case, and empty counts as gauge. NaN and infinity
   // become U, and no values leave the bare time.
   const Case cases[] = {
       {600.75, "gauge", {0.52, 0.48, 0.43}, "update f.rrd 600:0.520000:0.480000:0.430000"},
       {600.999, "counter", {41.6}, "update f.rrd 600:42"},
       {600, "Counter", {41.4, 7}, "update f.rrd 600:41:7"},
       {600, "", {1234567.125}, "update f.rrd 600:1234567.125000"},
       {600, "gauge", {-0.5}, "update f.rrd 600:-0.500000"},
       {600, "gauge", {}, "update f.rrd 600"},
       {600, "gauge", {nan, 1, infinity}, "update f.rrd 600:U:1.000000:U"},
       {1700000000.5, "gauge", {1}, "update f.rrd 1700000000:1.000000"},
       {2200000000, "gauge", {1}, "update f.rrd 2200000000:1.000000"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.line, commandText(updateCommand(
                            makeUpdate("f.rrd", afterEpoch(c.seconds), c.type, c.values))));
   }
}

TEST(RRDToolCommandsTests, NamesFilesAfterScopeAndName)
{
   const ptime time = afterEpoch(600);
   // A single metric's file is scope, a dot, name and .rrd; a multi-metric's file is its scope and
   // .rrd alone.
   EXPECT_EQ("tamsels.count.rrd", rrdFileName(Metric("tamsels", "count", 1, "gauge", "", time)));
   EXPECT_EQ("system.load.rrd",
             rrdFileName(MultiMetric("system.load", {{"1min", 1}}, "gauge", "", time)));
}

TEST(RRDToolCommandsTests, RefusesNamesThatWouldChangeTheCommandLine)
{
   const ptime time = afterEpoch(600);
   struct Case
   {
      std::string scope;
      std::string name;
      bool refused;
   };
   // Scopes may hold dots, non-ASCII bytes and inner or trailing dashes, and may be empty or "..".
   // Accepted names here use only ASCII letters, digits and underscores. A 19-character name
   // passes and a 20-character one is refused.
   const Case cases[] = {
       // Scopes: part of a file name.
       {"system.load", "x", false},
       {"a-b..c", "x", false},
       {"\xc3\xa4rger", "x", false},
       {"", "x", false},
       {"a/b", "x", true},
       {"..", "x", false},
       {"a b", "x", true},
       {"a\tb", "x", true},
       {"a\nupdate", "x", true},
       {"a\x7f", "x", true},
       {"a:b", "x", true},
       {"a\"b", "x", true},
       {"a'b", "x", true},
       {"-b", "x", true},
       {"a-", "x", false},
       // Names: also data-source names.
       {"s", "1min", false},
       {"s", "Used_Bytes_9", false},
       {"s", "abcdefghijklmnopqrs", false},
       {"s", "abcdefghijklmnopqrst", true},
       {"s", "", true},
       {"s", "a-b", true},
       {"s", "a.b", true},
       {"s", "a b", true},
       {"s", "a:b", true},
       {"s", "-a", true},
       {"s", "\xc3\xa4", true},
   };
   for (const Case& c : cases)
   {
      RefusedName refused;
      // Each case is checked both as a single metric and as the second item of a multi-metric,
      // after an accepted one.
      EXPECT_EQ(c.refused, findRefusedName(Metric(c.scope, c.name, 1, "gauge", "", time), &refused))
          << c.scope << " / " << c.name;
      EXPECT_EQ(c.refused,
                findRefusedName(MultiMetric(c.scope, {{"ok", 1}, {c.name, 2}}, "gauge", "", time),
                                &refused))
          << c.scope << " / " << c.name;
      if (c.refused)
      {
         EXPECT_FALSE(refused.reason.empty());
      }
   }
}

TEST(RRDToolCommandsTests, NamesTheFirstRefusedName)
{
   const ptime time = afterEpoch(600);
   RefusedName refused;
   // The first bad item in order is named, not a later one. A bad scope is named before any item.
   // A group with no items has no refused name.
   ASSERT_TRUE(findRefusedName(MultiMetric("s", {{"ok", 1}, {"b-d", 2}, {"x y", 3}}, "", "", time),
                               &refused));
   EXPECT_EQ("b-d", refused.name);
   ASSERT_TRUE(findRefusedName(MultiMetric("a/b", {{"x y", 3}}, "", "", time), &refused));
   EXPECT_EQ("a/b", refused.name);
   EXPECT_FALSE(findRefusedName(MultiMetric("s", {}, "", "", time), &refused));
}

Update update(std::vector<UpdateValue> values, bool counter = false,
              const std::string& file = "f.rrd")
{
   // Gauge values in f.rrd unless told otherwise.
   return Update{file, counter, false, std::move(values)};
}

TEST(RRDToolCommandsTests, JoinsUpdatesOnlyWhereRrdtoolTakesThemAsOne)
{
   std::vector<UpdateValue> full;
   for (std::size_t i = 0; i < kMaxValuesPerUpdate; ++i)
      full.push_back({static_cast<std::int64_t>(600 + i), {1}});
   struct Case
   {
      Update queued;
      Update next;
      std::string joined; // the line; empty: not joined
   };
   // next joins only when the file, kind and number of values match and its time is later than the
   // queued last one. The joined line gains --skip-past-updates. A queued update with no values,
   // or one already holding kMaxValuesPerUpdate values, takes no more.
   const Case cases[] = {
       {update({{600, {1}}}), update({{660, {2}}}),
        "update f.rrd --skip-past-updates 600:1.000000 660:2.000000"},
       {update({{600, {1}}, {660, {2}}}), update({{720, {3}}}),
        "update f.rrd --skip-past-updates 600:1.000000 660:2.000000 720:3.000000"},
       {update({{600, {1, 2}}}), update({{601, {3, 4}}}),
        "update f.rrd --skip-past-updates 600:1.000000:2.000000 601:3.000000:4.000000"},
       {update({{600, {1.4}}}, true), update({{660, {-2.6}}}, true),
        "update f.rrd --skip-past-updates 600:1 660:-3"},
       // Not later: rrdtool would take it after the first, and refuse it.
       {update({{600, {1}}}), update({{600, {2}}}), ""},
       {update({{600, {1}}}), update({{599, {2}}}), ""},
       // Another file, kind or number of values, or no value at all.
       {update({{600, {1}}}), update({{660, {2}}}, false, "g.rrd"), ""},
       {update({{600, {1}}}), update({{660, {2}}}, true), ""},
       {update({{600, {1}}}), update({{660, {2, 3}}}), ""},
       {update({{600, {}}}), update({{660, {}}}), "update f.rrd --skip-past-updates 600 660"},
       {update({}), update({{660, {2}}}), ""},
       {update(full), update({{9999, {1}}}), ""},
   };
   for (const Case& c : cases)
   {
      // A copy, because joinUpdate changes its first argument. When the join is refused, the copy
      // must come out as it went in.
      Update queued = c.queued;
      const bool joined = joinUpdate(&queued, c.next);
      EXPECT_EQ(!c.joined.empty(), joined) << commandText(updateCommand(c.next));
      EXPECT_EQ(c.joined.empty() ? commandText(updateCommand(c.queued)) : c.joined,
                commandText(updateCommand(queued)));
   }
}

TEST(RRDToolCommandsTests, SplitsARefusedUpdateIntoItsValuesInOrder)
{
   Update joined = update({{600, {1}}}, true);
   ASSERT_TRUE(joinUpdate(&joined, update({{660, {-2}}}, true)));
   ASSERT_TRUE(joinUpdate(&joined, update({{720, {3}}}, true)));
   std::vector<std::string> lines;
   // Gives one update per value, in the joined order.
   for (const Update& single : splitUpdate(joined))
      lines.push_back(commandText(updateCommand(single)));
   // Without the option, which an older rrdtool refuses.
   EXPECT_EQ((std::vector<std::string>{"update f.rrd 600:1", "update f.rrd 660:-2",
                                       "update f.rrd 720:3"}),
             lines);
}

TEST(RRDToolCommandsTests, DoublesTheLockRetryDelayUpToItsMaximum)
{
   using std::chrono::milliseconds;
   struct Case
   {
      unsigned refusals;
      milliseconds first;
      milliseconds max;
      milliseconds delay;
   };
   // The delay is first for up to one refusal and doubles with each further refusal, capped at
   // max. Five refusals give 10 × 2^4 = 160 ms. Eight would give 1280 ms and are capped at 1000. A
   // max below first applies from the start.
   const Case cases[] = {
       {0, milliseconds(10), milliseconds(1000), milliseconds(10)},
       {1, milliseconds(10), milliseconds(1000), milliseconds(10)},
       {2, milliseconds(10), milliseconds(1000), milliseconds(20)},
       {5, milliseconds(10), milliseconds(1000), milliseconds(160)},
       {7, milliseconds(10), milliseconds(1000), milliseconds(640)},
       {8, milliseconds(10), milliseconds(1000), milliseconds(1000)},
       {1000, milliseconds(10), milliseconds(1000), milliseconds(1000)},
       {1, milliseconds(10), milliseconds(4), milliseconds(4)},
       // Without a ceiling the doubling stops short of overflowing.
       {1000, milliseconds(10), milliseconds::max(), milliseconds::max()},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.delay.count(), lockRetryDelay(c.refusals, c.first, c.max).count())
          << c.refusals << " refusals, first " << c.first.count() << " ms, max " << c.max.count()
          << " ms";
   }
}

TEST(RRDToolCommandsTests, PlansWhetherAMetricMayBeWritten)
{
   using Action = MetricPlan::Action;
   const ptime now = afterEpoch(1700000000);
   std::vector<metrics::MetricData> widest, tooWide;
   // tooWide holds kMaxDataSources + 1 items and widest exactly kMaxDataSources; the refusal
   // message shows the limit as 64.
   for (std::size_t i = 0; i <= kMaxDataSources; ++i)
      tooWide.push_back({"v" + std::to_string(i), 1});
   widest.assign(tooWide.begin(), tooWide.end() - 1);
   // With ".rrd", the longest file name a file system takes, and one more.
   const std::string longest(kMaxFileNameLength - 4, 's');
   // With ".rrd", this file name is one byte over kMaxFileNameLength, shown in its message as 255.
   const std::string tooLong = longest + "s";

   struct Case
   {
      MultiMetric metric;
      Action action;
      std::string message; // part of it
      std::string logKey;
      std::string fileName;
   };
   // A plan to write has an empty log key and names the file. A refused one has no file name; its
   // key is "file <name>" when the group cannot become a file and "name <name>" when a name is
   // bad. Names are checked first, so "s\x1b" is refused for its name despite its width and time.
   // Its escape is printed as \x1b, and a 301-byte scope keeps 256 bytes in its key.
   // kEarliestStart + 0.5 truncates to kEarliestStart and is refused.
   const Case cases[] = {
       {MultiMetric("s", {{"a", 1}}, "", "", now), Action::Write, "", "", "s.rrd"},
       {MultiMetric("s", widest, "", "", now), Action::Write, "", "", "s.rrd"},
       // The first second a file can take.
       {MultiMetric("s", {{"a", 1}}, "", "", afterEpoch(kEarliestStart + 1)), Action::Write, "", "",
        "s.rrd"},
       {MultiMetric(longest, {{"a", 1}}, "", "", now), Action::Write, "", "", longest + ".rrd"},
       // Groups rrdtool would refuse to make a file of.
       {MultiMetric("s", {}, "", "", now), Action::Refuse, "s' not written to RRD: it has no items",
        "file s.rrd", ""},
       {MultiMetric("s", {{"a", 1}, {"b", 2}, {"a", 3}}, "", "", now), Action::Refuse,
        "it has two items named 'a'", "file s.rrd", ""},
       {MultiMetric("s", tooWide, "", "", now), Action::Refuse,
        "its 65 values are more than the 64 data sources", "file s.rrd", ""},
       {MultiMetric(tooLong, {{"a", 1}}, "", "", now), Action::Refuse,
        "its file name would be 256 bytes long, more than the 255 a file system takes",
        "file " + tooLong + ".rrd", ""},
       {MultiMetric("s", {{"a", 1}}, "", "", afterEpoch(-1)), Action::Refuse,
        "its time (-1 seconds since 1970) is before 1970", "file s.rrd", ""},
       // No file can take these: they would be refused unseen, as repeats.
       {MultiMetric("s", {{"a", 1}}, "", "", afterEpoch(kEarliestStart + 0.5)), Action::Refuse,
        "its time (315360001 seconds since 1970) is not after 315360001 (30 Dec 1979), the "
        "earliest start of an RRD file",
        "file s.rrd", ""},
       {MultiMetric("s", {{"a", 1}}, "", "", afterEpoch(0)), Action::Refuse,
        "its time (0 seconds since 1970) is not after 315360001", "file s.rrd", ""},
       {MultiMetric("s", {{"a", 1}}, "", "", ptime(boost::posix_time::not_a_date_time)),
        Action::Refuse, "its time is not a date", "file s.rrd", ""},
       // A bad name comes first, and is logged by name; its text made safe.
       {MultiMetric("/abs", {}, "", "", now), Action::Refuse, "the name '/abs' holds \"/\"",
        "name /abs", ""},
       {MultiMetric("s\x1b", tooWide, "", "", afterEpoch(-1)), Action::Refuse,
        "Metric of scope 's\\x1b' not written to RRD: the name 's\\x1b'", "name s\\x1b", ""},
       // A key is cut as the logged name is, so that remembering it is bounded.
       {MultiMetric(std::string(300, 's') + "/", {{"a", 1}}, "", "", now), Action::Refuse,
        "holds \"/\"", "name " + std::string(256, 's') + "[... 45 more bytes]", ""},
       {MultiMetric("s", {{"a", 1}, {"b c", 2}, {"b c", 3}}, "", "", now), Action::Refuse,
        "the name 'b c' holds a character other", "name b c", ""},
   };
   for (const Case& c : cases)
   {
      const MetricPlan plan = planMetric(c.metric);
      EXPECT_EQ(c.action, plan.action) << c.message;
      // The expected message is a part, found anywhere in the plan's message.
      EXPECT_NE(std::string::npos, plan.message.find(c.message)) << plan.message;
      EXPECT_EQ(c.logKey, plan.logKey) << c.message;
      EXPECT_EQ(c.fileName, plan.fileName) << c.message;
   }

   // A single metric has one data source, in its own file.
   const MetricPlan single = planMetric(Metric("s", "n", 1, "", "", now));
   EXPECT_EQ(Action::Write, single.action);
   EXPECT_EQ("s.n.rrd", single.fileName);
   // A single metric's time before 1970 is refused under the key of its file, s.n.rrd.
   const MetricPlan old = planMetric(Metric("s", "n", 1, "", "", afterEpoch(-60)));
   EXPECT_EQ(Action::Refuse, old.action);
   EXPECT_EQ("file s.n.rrd", old.logKey);
   // A bad scope refuses a single metric as well.
   EXPECT_EQ(Action::Refuse, planMetric(Metric("/abs", "n", 1, "", "", now)).action);
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
