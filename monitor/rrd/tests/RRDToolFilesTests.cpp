// The RRD backend's files: where new ones are made, what stands at a
// metric's name, and a directory that cannot be entered.
#include <monitor/rrd/RRDTool.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/LogThrottle.hpp>
#include <monitor/metrics/MetricStream.hpp>

#include "RRDToolTestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using boost::posix_time::ptime;
using core::FilePath;
using metrics::Metric;
using metrics::MultiMetric;
using test::at;
using test::averages;
using test::Failures;
using test::idle;
using test::IsolatedOutcome;
using test::kRRDTool;
using test::nextMinute;
using test::quickSettings;
using test::RecordingLogWriter;
using test::runBackend;
using test::runLoopUntil;
using test::runUntilIdle;
using test::TempDir;
using test::text;

// A symbolic link at a metric's name, of the daemon's own user here, to
// another metric's file with a data source of the same name, to a file that
// is no RRD file, and to nothing: rrdtool would write through the first, so
// none is followed. Each is refused and logged once, however many values
// come for it; the link stays, and what it names is left as it was.
TEST(RRDToolTests, NeverWritesThroughASymbolicLinkAtAMetricsName)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   const std::string own = dir.file("app.hits.rrd");
   test::writeFile(dir.file("text"), "some text");
   const std::map<std::string, std::string> links = {
       {"lnk", own}, {"txt", dir.file("text")}, {"none", dir.file("missing.rrd")}};
   IsolatedOutcome outcome = runBackend(
       dir, dir.path(),
       [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
          rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "created");
          for (const auto& link : links)
          {
             failures.check(
                 ::symlink(link.second.c_str(), dir.file(link.first + ".hits.rrd").c_str()) == 0,
                 "link " + link.first);
          }
          for (int i = 1; i <= 3; ++i)
          {
             for (const auto& link : links)
                rrdTool.submit(Metric(link.first, "hits", i, "gauge", "", at(t + 60 * i)));
          }
          failures.check(rrdTool.session().pendingCommandCount() == 0, "nothing queued");
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          failures.check(rrdTool.givenUp().count == 0, "refused, not given up");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(text(t), test::rrdInfo(own, "last_update"));
   EXPECT_EQ("some text", test::readFile(dir.file("text")));
   EXPECT_EQ(links.size(), outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   for (const auto& link : links)
   {
      const std::string name = dir.file(link.first + ".hits.rrd");
      EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                          "RRD file " + name +
                                              " is a symbolic link of user root (uid 0), which "
                                              "the daemon never follows: the metrics for it are "
                                              "refused"))
          << link.first;
      struct stat status = {};
      EXPECT_EQ(0, ::lstat(name.c_str(), &status));
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << link.first;
   }
   EXPECT_FALSE(boost::filesystem::exists(dir.file("missing.rrd")));
}

TEST(RRDToolTests, WritesNothingWhileTheDirectoryCannotBeEntered)
{
   TempDir dir;
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0755));
   const std::string rrdDir = dir.file("rrd");
   const std::time_t t = nextMinute();

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter& log) {
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      boost::asio::io_context ioContext;
      {
         // Not tried again before its pause, even once the directory is there.
         RRDToolSession::Settings settings = quickSettings();
         settings.directoryRetryInterval = std::chrono::hours(1);
         RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), settings);
         failures.check(!rrdTool.initialize(), "initialize");
         failures.check(
             runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
             "cd failed");
         failures.check(::mkdir(rrdDir.c_str(), 0755) == 0, "mkdir");
         for (int i = 0; i < 200; ++i)
            ioContext.run_one_for(std::chrono::milliseconds(1));
         failures.check(rrdTool.session().directoryFailed(), "no retry yet");
         failures.check(::rmdir(rrdDir.c_str()) == 0, "rmdir");
      }

      RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
                     "cd failed");
      failures.check(idle(rrdTool), "queued commands dropped");
      rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
      failures.check(idle(rrdTool), "new metrics dropped");

      failures.check(::mkdir(rrdDir.c_str(), 0755) == 0, "mkdir");
      failures.check(
          runLoopUntil(ioContext,
                       [&] { return !rrdTool.session().directoryFailed() && idle(rrdTool); }),
          "entered on the retry");
      rrdTool.submit(Metric("app", "hits", 3, "gauge", "", at(t + 120)));
      failures.check(runUntilIdle(ioContext, rrdTool), "idle");
      failures.check(test::countContaining(log.messages(core::system::LogLevelWarning),
                                           "entered the RRD directory again") == 1,
                     "recovery logged");
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(0u, test::entryCount(workingDir));
   EXPECT_EQ(2u, test::countContaining(outcome.errors, "cannot enter the RRD directory"));
   // The metric that came while it could not: given up, counted in the log.
   EXPECT_EQ(1u, test::countContaining(outcome.errors,
                                       "The RRD directory cannot be entered: given up 1 value (1 "
                                       "command), such as [update app.hits.rrd " +
                                           text(t + 60) + ":2.000000]"));
   EXPECT_EQ(3u, outcome.errors.size());
   EXPECT_EQ(text(t + 120), test::rrdInfo(rrdDir + "/app.hits.rrd", "last_update"));
}

TEST(RRDToolTests, NeverRecreatesFilesOfADirectoryItMayNotEnter)
{
   TempDir dir;
   const std::time_t t = nextMinute();
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string workingDir = dir.file("cwd");
   ASSERT_EQ(0, ::mkdir(workingDir.c_str(), 0777));
   ASSERT_EQ(0, ::chmod(workingDir.c_str(), 0777));
   const std::string rrdDir = dir.file("rrd");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0700));
   const std::string existing = rrdDir + "/app.hits.rrd";
   test::rrdtoolOutput(
       {"create", existing, "--step", "60", "DS:hits:GAUGE:300:U:U", "RRA:AVERAGE:0.5:1:10"});
   const std::string before = test::readFile(existing);
   ASSERT_FALSE(before.empty());

   IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                        const RecordingLogWriter&) {
      failures.check(test::dropToUnprivilegedUser(), "drop to unprivileged user");
      failures.check(::chdir(workingDir.c_str()) == 0, "chdir");
      boost::asio::io_context ioContext;
      RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
      failures.check(!rrdTool.initialize(), "initialize");
      // The file cannot be seen from here, so it reads as missing.
      rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
      failures.check(runLoopUntil(ioContext, [&] { return rrdTool.session().directoryFailed(); }),
                     "cd failed");
      rrdTool.submit(Metric("app", "hits", 2, "gauge", "", at(t + 60)));
      for (int i = 0; i < 50; ++i)
         ioContext.run_one_for(std::chrono::milliseconds(1));
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   EXPECT_EQ(0u, test::entryCount(workingDir));
   EXPECT_EQ(before, test::readFile(existing));
   ASSERT_EQ(2u, outcome.errors.size());
   EXPECT_TRUE(boost::algorithm::contains(outcome.errors[0], "Permission denied"))
       << outcome.errors[0];
   EXPECT_TRUE(boost::algorithm::contains(outcome.errors[1], "given up 1 value (1 command)"))
       << outcome.errors[1];
}

// New files are made apart, in a directory open to the daemon's user alone
// (made, or closed to others should it be there), and moved into place with
// the mode of what the daemon keeps; nothing is left behind.
TEST(RRDToolTests, MakesNewFilesApartAndMovesThemIntoPlace)
{
   for (const bool leftOpen : {false, true})
   {
      TempDir dir;
      const std::string rrdDir = dir.file("rrd");
      const std::string newFiles = rrdDir + "/" + kNewFileDirectory;
      ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
      if (leftOpen)
      {
         ASSERT_EQ(0, ::mkdir(newFiles.c_str(), 0700));
         ASSERT_EQ(0, ::chmod(newFiles.c_str(), 0755));
      }
      const std::time_t t = nextMinute();
      IsolatedOutcome outcome = runBackend(
          dir, rrdDir,
          [&](Failures& failures, boost::asio::io_context& ioContext, RRDTool& rrdTool) {
             rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
             rrdTool.submit(MultiMetric("sys", {{"a", 1}, {"b", 2}}, "gauge", "", at(t)));
             failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          });
      ASSERT_EQ(0, outcome.status) << leftOpen;
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
      EXPECT_TRUE(outcome.errors.empty()) << ::testing::PrintToString(outcome.errors);
      EXPECT_EQ(0700, test::modeOf(newFiles)) << leftOpen;
      EXPECT_TRUE(test::entryNames(newFiles).empty()) << leftOpen;
      for (const std::string file : {"app.hits.rrd", "sys.rrd"})
      {
         EXPECT_EQ(0640, test::modeOf(rrdDir + "/" + file)) << file;
         EXPECT_EQ(text(t), test::rrdInfo(rrdDir + "/" + file, "last_update")) << file;
      }
   }
}

// rrdtool names no cause when it cannot make a file ("Cannot create
// temporary file"): here the daemon's user may not write the RRD directory.
// The cause is found, and named as an update's is; the value that waited
// for the file is given up and counted.
TEST(RRDToolTests, ACreateThatFailsNamesItsCause)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string rrdDir = dir.file("rrd");
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0755));
   const std::time_t t = nextMinute();

   IsolatedOutcome outcome =
       test::runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
          failures.check(test::dropToUnprivilegedUser(), "drop to an unprivileged user");
          boost::asio::io_context ioContext;
          RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
          failures.check(!rrdTool.initialize(), "initialize");
          rrdTool.submit(Metric("app", "hits", 1, "gauge", "", at(t)));
          failures.check(runUntilIdle(ioContext, rrdTool), "idle");
          failures.check(rrdTool.givenUp().count == 1, "its value given up");
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.failures.empty()) << outcome.failureText();
   ASSERT_EQ(1u, outcome.errors.size()) << ::testing::PrintToString(outcome.errors);
   EXPECT_TRUE(boost::algorithm::contains(
       outcome.errors[0], "(Cannot create temporary file (Permission denied)): RRD file "
                          "app.hits.rrd not made (no permission), 1 value queued for it given up"))
       << outcome.errors[0];
   EXPECT_TRUE(test::entryNames(rrdDir).empty());
}

// Another user (root here, the daemon nobody) planted something at the name
// of the directory of new files, in an RRD directory that others may write,
// sticky or not: it is neither followed, used nor changed, and logged once;
// new files are made in a directory of the daemon's own of a fresh name,
// which goes at the stop, so that none piles up from one start to the next.
TEST(RRDToolTests, NewFilesAreNeverMadeInWhatAnotherUserPlanted)
{
   struct Case
   {
      mode_t rrdDirMode;
      const char* planted;
      // Of the planted directory, the link's target, or the file.
      mode_t mode;
      const char* found;
   };
   const Case cases[] = {
       {01777, "link", 0777, "a symbolic link of user root (uid 0)"},
       {0777, "directory", 0777, "a directory of user root (uid 0)"},
       {0777, "directory", 0700, "a directory of user root (uid 0)"},
       {01777, "file", 0666, "a file that is not a directory of user root (uid 0)"},
   };
   for (const Case& c : cases)
   {
      TempDir dir;
      ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
      const std::string rrdDir = dir.file("rrd");
      const std::string target = dir.file("target");
      const std::string newFiles = rrdDir + "/" + kNewFileDirectory;
      ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(rrdDir.c_str(), c.rrdDirMode));
      ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(target.c_str(), c.mode));
      if (c.planted == std::string("link"))
         ASSERT_EQ(0, ::symlink(target.c_str(), newFiles.c_str()));
      else if (c.planted == std::string("directory"))
         ASSERT_EQ(0, ::rename(target.c_str(), newFiles.c_str()));
      else
         test::writeFile(newFiles, "planted", c.mode);
      const std::time_t t = nextMinute();

      IsolatedOutcome outcome = test::runIsolated(dir, [&](Failures& failures,
                                                           const RecordingLogWriter&) {
         failures.check(test::dropToUnprivilegedUser(), "drop to an unprivileged user");
         for (int start = 0; start < 2; ++start)
         {
            boost::asio::io_context ioContext;
            RRDTool rrdTool(ioContext, kRRDTool, FilePath(rrdDir), quickSettings());
            failures.check(!rrdTool.initialize(), "initialize");
            rrdTool.submit(Metric("app", "hits" + std::to_string(start), 1, "gauge", "", at(t)));
            failures.check(runUntilIdle(ioContext, rrdTool), "idle");
         }
      });
      ASSERT_EQ(0, outcome.status) << c.planted;
      EXPECT_TRUE(outcome.failures.empty()) << c.planted << ": " << outcome.failureText();
      EXPECT_TRUE(outcome.errors.empty()) << ::testing::PrintToString(outcome.errors);
      ASSERT_EQ(2u, outcome.warnings.size()) << ::testing::PrintToString(outcome.warnings);
      EXPECT_TRUE(boost::algorithm::contains(
          outcome.warnings[0], "New RRD files are not made in " + newFiles + ": it is " + c.found +
                                   ", which the daemon "
                                   "neither follows, uses nor changes; they are "
                                   "made in " +
                                   newFiles + "."))
          << outcome.warnings[0];
      for (const std::string file : {"app.hits0.rrd", "app.hits1.rrd"})
      {
         EXPECT_EQ(text(t), test::rrdInfo(rrdDir + "/" + file, "last_update")) << file;
         EXPECT_EQ(0640, test::modeOf(rrdDir + "/" + file)) << file;
      }
      EXPECT_EQ((std::vector<std::string>{kNewFileDirectory, "app.hits0.rrd", "app.hits1.rrd"}),
                test::entryNames(rrdDir))
          << c.planted;
      EXPECT_TRUE(c.planted == std::string("file") ? test::readFile(newFiles) == "planted"
                                                   : test::entryNames(newFiles).empty())
          << c.planted;
      EXPECT_EQ(c.mode, test::modeOf(newFiles)) << c.planted;
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
