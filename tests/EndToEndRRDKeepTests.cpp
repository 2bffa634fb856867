// What the real daemon answers 200 for reaches its RRD file, or the log says
// why not: the first values of a new file whatever their age, values that
// come while another process holds a file's lock, and a file that rrdtool
// says it made when it did not, named in the log however many refusals of
// peers fill it meanwhile; and no value is written through another user's
// symbolic link.
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"
#include "monitor/rrd/tests/RRDFetchRows.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

std::string metric(const std::string& scope, const std::string& name, long time, int value)
{
   return R"({"scope":")" + scope + R"(","type":"gauge","unit":"items","ts":)" +
          std::to_string(time) + R"(,"name":")" + name + R"(","value":)" + std::to_string(value) +
          "}";
}

// "<time>" to "<value>" of the one-minute averages of the file.
std::map<std::string, std::string> averages(const std::string& file, long from, long to)
{
   return vexmoor::test::fetchRows(runCommand("rrdtool fetch '" + file + "' AVERAGE -r 60 -s " +
                                              std::to_string(from) + " -e " + std::to_string(to)));
}

TEST(EndToEndRRDKeepTests, TheFirstValuesOfANewFileLandWhateverTheirAge)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string rrdDir = monitor.dataPath() + "/rrd/";
   const long late = static_cast<long>(std::time(nullptr)) - 30;

   // The README's first example, as it is written there.
   ASSERT_EQ(200, monitor
                      .post("/log_metrics", R"({"scope":"demo","type":"gauge","unit":"items",)"
                                            R"("ts":1700000000,"name":"queue","value":3})")
                      .status);
   ASSERT_EQ(200, monitor.post("/log_metrics", metric("demo", "late", late, 4)).status);

   EXPECT_TRUE(waitForLastUpdate(rrdDir + "demo.queue.rrd", "1700000000: 3.000000"))
       << runCommand("rrdtool lastupdate '" + rrdDir + "demo.queue.rrd'") << monitor.stderrText();
   EXPECT_TRUE(waitForLastUpdate(rrdDir + "demo.late.rrd", std::to_string(late) + ": 4.000000"))
       << runCommand("rrdtool lastupdate '" + rrdDir + "demo.late.rrd'");
}

// A local user who may read a file holds rrdtool's read lock on it for five
// seconds (as the daemon's own user here), while a value a second comes for
// it: each is answered 200 and waits; none lands while the lock is held,
// and every one lands, in its minute, once it is gone.
TEST(EndToEndRRDKeepTests, ALockHeldOnAFileDelaysItsValuesAndLosesNone)
{
   TempDir dir;
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string file = monitor.dataPath() + "/rrd/lat.probe.rrd";
   // Minutes ahead, so that each value has a minute of its own.
   const long t = (static_cast<long>(std::time(nullptr)) / 60 + 2) * 60;
   const int values = 5;
   ASSERT_EQ(200, monitor.post("/log_metrics", metric("lat", "probe", t, 0)).status);
   ASSERT_TRUE(waitForLastUpdate(file, std::to_string(t) + ": 0.000000")) << monitor.stderrText();

   {
      vexmoor::test::FileLock lock(file, vexmoor::test::FileLock::Shared);
      ASSERT_TRUE(lock.held());
      for (int i = 1; i <= values; ++i)
      {
         EXPECT_EQ(200, monitor.post("/log_metrics", metric("lat", "probe", t + 60 * i, i)).status);
         std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      // Another reader may read it meanwhile: nothing has landed.
      EXPECT_NE(
          std::string::npos,
          runCommand("rrdtool lastupdate '" + file + "'").find(std::to_string(t) + ": 0.000000"));
   }

   EXPECT_TRUE(waitForLastUpdate(file, std::to_string(t + 60 * values) + ": " +
                                           std::to_string(values) + ".000000"))
       << runCommand("rrdtool lastupdate '" + file + "'") << monitor.stderrText();
   const std::map<std::string, std::string> rows = averages(file, t, t + 60 * (values - 1));
   for (int i = 1; i < values; ++i)
   {
      auto row = rows.find(std::to_string(t + 60 * i));
      ASSERT_NE(rows.end(), row) << i;
      EXPECT_EQ(i, std::stod(row->second)) << i << ": " << row->second;
   }
   EXPECT_EQ(std::string::npos, monitor.stderrText().find("given up")) << monitor.stderrText();
}

// On a full file system rrdtool answers a "create" OK and makes no file. A
// stand-in does so for the files of one scope (their "create"s go
// elsewhere) and passes every other line to the real rrdtool. A peer posts
// 10,000 metrics with refused names meanwhile, far more than the log's bound
// of peers' refusals: the missing files and why are in the log all the same.
TEST(EndToEndRRDKeepTests, AFileThatIsNotMadeIsNamedInTheLogAmongRefusals)
{
   TempDir dir;
   const std::string elsewhere = dir.file("elsewhere");
   ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
   const std::string rrdtool = dir.file("rrdtool-full");
   {
      std::ofstream script(rrdtool);
      script << "#!/bin/sh\nsed -u 's|^create \\.new/full\\.|create " << elsewhere
             << "/full.|' | /usr/bin/rrdtool -\n";
   }
   ASSERT_EQ(0, ::chmod(rrdtool.c_str(), 0755));
   MonitorProcess monitor(dir,
                          {"--monitor-rrd-enabled=1", "--monitor-rrd-rrdtool-binary=" + rrdtool});
   const std::string logFile = monitor.dataPath() + "/log/vexmoor-server.log";
   const long now = static_cast<long>(std::time(nullptr));

   // 10,000 refused names in all, a body of them before each new file.
   for (int file = 1; file <= 4; ++file)
   {
      std::string refused = "[";
      for (int i = 0; i < 2500; ++i)
      {
         refused += (i == 0 ? "" : ",") +
                    metric("bad", "name:" + std::to_string(2500 * (file - 1) + i), now, 1);
      }
      ASSERT_EQ(200, monitor.post("/log_metrics", refused + "]").status);
      ASSERT_EQ(200,
                monitor.post("/log_metrics", metric("full", "f" + std::to_string(file), now, file))
                    .status);
   }
   ASSERT_EQ(200, monitor.post("/log_metrics", metric("fine", "f", now, 7)).status);
   EXPECT_TRUE(waitForLastUpdate(monitor.dataPath() + "/rrd/fine.f.rrd",
                                 std::to_string(now) + ": 7.000000"));

   const bool named = lookUntil([&] {
      return readWholeFile(logFile).find("but made no RRD file full.f1.rrd (No such file or "
                                         "directory; its file system has ") != std::string::npos;
   });
   const std::string log = readWholeFile(logFile);
   EXPECT_TRUE(named) << log.substr(0, 4000);
   EXPECT_NE(std::string::npos, log.find("1 value queued for it given up")) << log.substr(0, 4000);
   EXPECT_NE(std::string::npos, log.find("the name 'name:0'")) << "the refusals are logged too";
}

// An RRD file that another user (nobody) made at a metric's name, before the
// start: the daemon updates it as it is, leaves its owner and mode alone,
// and says so once, whatever number of values comes for it.
TEST(EndToEndRRDKeepTests, AnRRDFileOfAnotherUserIsUpdatedAndNamedOnce)
{
   TempDir dir;
   const std::string rrdDir = dir.file("data/rrd");
   for (const std::string& made : {dir.file("data"), rrdDir})
      ASSERT_EQ(0, ::mkdir(made.c_str(), 0750));
   const std::string file = rrdDir + "/his.m.rrd";
   runCommand("rrdtool create '" + file +
              "' --start 1700000000 --step 60 DS:m:GAUGE:300:U:U "
              "RRA:AVERAGE:0.5:1:100");
   ASSERT_EQ(
       0, ::chown(file.c_str(), vexmoor::test::kUnprivilegedUid, vexmoor::test::kUnprivilegedGid));
   ASSERT_EQ(0, ::chmod(file.c_str(), 0664));
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const long t = (static_cast<long>(std::time(nullptr)) / 60 + 2) * 60;
   for (int i = 0; i < 3; ++i)
      ASSERT_EQ(200, monitor.post("/log_metrics", metric("his", "m", t + 60 * i, i)).status);
   EXPECT_TRUE(waitForLastUpdate(file, std::to_string(t + 120) + ": 2.000000"))
       << runCommand("rrdtool lastupdate '" + file + "'") << monitor.stderrText();
   EXPECT_EQ(0, monitor.stop());

   struct stat info = {};
   ASSERT_EQ(0, ::stat(file.c_str(), &info));
   EXPECT_EQ(vexmoor::test::kUnprivilegedUid, info.st_uid);
   EXPECT_EQ(0664u, info.st_mode & 07777);
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_EQ(1u, countOf(log, "RRD file " + file +
                                  " belongs to user nobody (uid 65534), not to "
                                  "the daemon's user: it is updated as it is"))
       << log;
   EXPECT_EQ(1u, countOf(log, "belongs to")) << log;
}

// In a world-writable RRD directory, another user (nobody) puts symbolic
// links at metrics' names: to a file of root's that nobody may not write, as
// /etc/passwd (which other tests change as they add users), and to one of
// the daemon's own RRD files whose data source has the same name. Neither is
// followed:
// what it names is unchanged, each link is named once in the log however
// many values come for it, and the values are refused as peers' refusals
// are, counted at the stop, none of them given up.
TEST(EndToEndRRDKeepTests, AnotherUsersSymbolicLinkAtAMetricsNameIsNeverFollowed)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string rrdDir = dir.file("data/rrd");
   ASSERT_EQ(0, ::mkdir(dir.file("data").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(rrdDir.c_str(), 0700));
   ASSERT_EQ(0, ::chmod(rrdDir.c_str(), 01777));
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
   const std::string own = rrdDir + "/own.m.rrd";
   const long t = (static_cast<long>(std::time(nullptr)) / 60 + 2) * 60;
   ASSERT_EQ(200, monitor.post("/log_metrics", metric("own", "m", t, 1)).status);
   ASSERT_TRUE(waitForLastUpdate(own, std::to_string(t) + ": 1.000000")) << monitor.stderrText();

   const std::string rootsFile = dir.file("roots-file");
   const std::string rootsText = "root:x:0:0:root:/root:/bin/bash\n";
   std::ofstream(rootsFile) << rootsText;
   ASSERT_EQ(0, ::chmod(rootsFile.c_str(), 0644));
   const std::map<std::string, std::string> links = {{"lnk", own}, {"pw", rootsFile}};
   ASSERT_EQ(0, vexmoor::test::runInChild([&] {
                if (!vexmoor::test::dropToUnprivilegedUser())
                   return 2;
                for (const auto& link : links)
                {
                   if (::symlink(link.second.c_str(),
                                 (rrdDir + "/" + link.first + ".m.rrd").c_str()) != 0)
                      return 1;
                }
                return 0;
             }));

   for (int i = 1; i <= 3; ++i)
   {
      for (const auto& link : links)
         ASSERT_EQ(200,
                   monitor.post("/log_metrics", metric(link.first, "m", t + 60 * i, 7)).status);
   }
   // Behind anything that could have been queued for the links.
   ASSERT_EQ(200, monitor.post("/log_metrics", metric("own", "m", t + 240, 2)).status);
   ASSERT_TRUE(waitForLastUpdate(own, std::to_string(t + 240) + ": 2.000000"))
       << monitor.stderrText();
   const std::map<std::string, std::string> rows = averages(own, t, t + 240);
   for (long at = t + 60; at <= t + 240; at += 60)
   {
      ASSERT_NE(rows.end(), rows.find(std::to_string(at))) << at;
      EXPECT_EQ(2, std::stod(rows.at(std::to_string(at)))) << at;
   }
   EXPECT_EQ(rootsText, readWholeFile(rootsFile));
   EXPECT_EQ(0, monitor.stop());

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   for (const auto& link : links)
   {
      const std::string name = rrdDir + "/" + link.first + ".m.rrd";
      EXPECT_EQ(1u, countOf(log, name)) << log;
      EXPECT_EQ(1u, countOf(log, "RRD file " + name +
                                     " is a symbolic link of user nobody (uid 65534), which the "
                                     "daemon never follows: the metrics for it are refused"))
          << log;
      char target[4096] = {};
      EXPECT_EQ(static_cast<ssize_t>(link.second.size()),
                ::readlink(name.c_str(), target, sizeof(target) - 1));
      EXPECT_EQ(link.second, target);
   }
   // Told within a minute of the first held back, or at the stop.
   const std::string told = "Refusals of what peers sent: ";
   std::size_t heldBack = 0;
   for (std::size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1))
      heldBack += std::stoul(log.substr(at + told.size()));
   EXPECT_EQ(4u, heldBack) << log;
   EXPECT_EQ(1u, countOf(log, "every request answered and every backend drained")) << log;
}

// An rrdtool that answers its first command, the "cd" into the RRD
// directory, with an OK of another form than rrdtool's: it is where it was
// sent, and every value lands; the odd reply is logged once.
TEST(EndToEndRRDKeepTests, AnOddOkToTheFirstCommandLosesNothing)
{
   TempDir dir;
   const std::string rrdtool = dir.file("rrdtool-odd");
   {
      std::ofstream script(rrdtool);
      script << "#!/bin/sh\n/usr/bin/rrdtool - | sed -u '1s/^OK .*/OK u:1.5 s:0.02/'\n";
   }
   ASSERT_EQ(0, ::chmod(rrdtool.c_str(), 0755));
   MonitorProcess monitor(dir,
                          {"--monitor-rrd-enabled=1", "--monitor-rrd-rrdtool-binary=" + rrdtool});
   const long now = static_cast<long>(std::time(nullptr));
   const int count = 50;
   std::string body = "[";
   for (int i = 0; i < count; ++i)
      body += (i == 0 ? "" : ",") + metric("odd", "f" + std::to_string(i), now, i);
   ASSERT_EQ(200, monitor.post("/log_metrics", body + "]").status);
   for (int i = 0; i < count; ++i)
   {
      const std::string file = monitor.dataPath() + "/rrd/odd.f" + std::to_string(i) + ".rrd";
      EXPECT_TRUE(waitForLastUpdate(file, std::to_string(now) + ": " + std::to_string(i) + ".0"))
          << file << ": " << monitor.stderrText();
   }
   EXPECT_EQ(0, monitor.stop());
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_EQ(1u, countOf(log, "Error executing RRD command: [cd \"" + monitor.dataPath() +
                                  "/rrd\"] (Unexpected error for OK message: OK u:1.5 s:0.02)"))
       << log;
   EXPECT_EQ(0u, countOf(log, "cannot enter")) << log;
   EXPECT_EQ(0u, countOf(log, "given up")) << log;
}

} // namespace
} // namespace e2e
} // namespace kestrad
