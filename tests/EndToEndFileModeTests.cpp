// What the real daemon writes is for its own user and its group: another
// local user can neither read nor lock its RRD files, its event file, the
// audit logs or its log file. Its log entries name their source files
// relative to the source tree, wherever it was built.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

mode_t modeOf(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// In a forked child as the unprivileged user: how many of the files it can
// open for reading (255 when it cannot become that user).
int readableByOtherUser(const std::vector<std::string>& files)
{
   const pid_t pid = ::fork();
   if (pid == 0)
   {
      if (!vexmoor::test::dropToUnprivilegedUser())
         ::_exit(255);
      int readable = 0;
      for (const std::string& file : files)
      {
         const int fd = ::open(file.c_str(), O_RDONLY);
         if (fd >= 0 || errno != EACCES)
            ++readable;
         if (fd >= 0)
            ::close(fd);
      }
      ::_exit(readable);
   }
   return vexmoor::test::waitForExit(pid);
}

TEST(EndToEndFileModeTests, OtherUsersCannotReadWhatTheDaemonWrites)
{
   TempDir dir;
   // Everything on the way is open to other users: only what the daemon
   // makes stands in their way.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   for (const char* made : {"audit", "audit/r-console", "audit/r-sessions"})
      ASSERT_EQ(0, ::mkdir(dir.file(made).c_str(), 0755));
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1", "--audit-r-console=all",
                                "--audit-r-console-compress=1", "--audit-r-sessions=1"});
   const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
   ASSERT_EQ(200, monitor
                      .post("/log_metrics", R"({"scope":"modes","type":"gauge","unit":"","ts":)" +
                                                now + R"(,"name":"m","value":1})")
                      .status);
   ASSERT_EQ(200, monitor
                      .post("/log_event", R"({"scope":1,"id":2001,"data":"","username":"alice",)"
                                          R"("pid":42,"ts":1700000000})")
                      .status);
   ASSERT_EQ(200, monitor
                      .post("/log_console_action",
                            R"({"session_id":"s1","project":"p","pid":42,"username":"alice",)"
                            R"("timestamp":1700000000000,"type":1,"data":"typed"})")
                      .status);
   ASSERT_EQ(
       200,
       monitor.post("/log_message", R"({"program-identity":"peer","log-level":0,"message":"kept"})")
           .status);
   const std::string data = monitor.dataPath();
   const std::string rrdFile = data + "/rrd/modes.m.rrd";
   ASSERT_TRUE(vexmoor::test::pollUntil([&] { return ::access(rrdFile.c_str(), F_OK) == 0; }));
   EXPECT_EQ(0, monitor.stop());

   const std::vector<std::string> files = {
       rrdFile,
       data + "/events/events_v2",
       data + "/log/vexmoor-server.log",
       dir.file("audit/r-sessions/r-sessions.csv"),
       dir.file("audit/r-console/alice.csv.gz"),
   };
   // rrdtool gives the files it makes 0644 itself, whatever the mask: the
   // daemon takes that back once the file is made, so that a directory
   // others may enter (one an admin made) does not open them.
   for (const std::string& file : files)
      EXPECT_EQ(0640, modeOf(file)) << file;
   for (const std::string& made : {data, data + "/rrd", data + "/log", data + "/events"})
      EXPECT_EQ(0750, modeOf(made)) << made;
   EXPECT_EQ(0, readableByOtherUser(files));

   // Every location is relative to the source tree: no builder's directory.
   const std::string log = readWholeFile(data + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find(" monitor/Run.cpp:")) << log;
   std::istringstream lines(log);
   for (std::string line; std::getline(lines, line);)
   {
      if (line.find("LOGGED FROM: ") == std::string::npos)
         continue;
      const std::string file = line.substr(line.rfind(' ') + 1);
      EXPECT_NE('/', file.front()) << line;
   }
}

// rrdtool makes a new file 0644 whatever the file-creation mask, and a
// descriptor opened then outlives any later change of mode. In an RRD
// directory made beforehand with mode 0755, another user loops on opening
// each of 40 files while the daemon makes them: he never opens one, each is
// 0640 when it is first seen, and the directory keeps its mode.
TEST(EndToEndFileModeTests, NoOtherUserCanOpenANewRRDFileAtAnyMoment)
{
   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string rrdDir = dir.file("data/rrd");
   for (const std::string& made : {dir.file("data"), rrdDir})
      ASSERT_EQ(0, ::mkdir(made.c_str(), 0755));
   const int count = 40;
   std::vector<std::string> files;
   std::string body = "[";
   const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
   for (int i = 0; i < count; ++i)
   {
      const std::string name = "f" + std::to_string(i);
      files.push_back(rrdDir + "/new." + name + ".rrd");
      body += (i == 0 ? "" : ",") +
              std::string(R"({"scope":"new","type":"gauge","unit":"","ts":)") + now +
              R"(,"name":")" + name + R"(","value":1})";
   }
   MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});

   // The other user, until the test closes its end of the pipe: exits with
   // how many times he opened a file (255 when he cannot become that user).
   int running[2];
   ASSERT_EQ(0, ::pipe(running));
   const pid_t other = ::fork();
   if (other == 0)
   {
      ::close(running[1]);
      if (!vexmoor::test::dropToUnprivilegedUser())
         ::_exit(255);
      int opened = 0;
      pollfd end = {running[0], POLLIN, 0};
      while (::poll(&end, 1, 0) == 0)
      {
         for (const std::string& file : files)
         {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0)
            {
               ++opened;
               ::close(fd);
            }
         }
      }
      ::_exit(std::min(opened, 254));
   }
   ::close(running[0]);

   ASSERT_EQ(200, monitor.post("/log_metrics", body + "]").status);
   std::map<std::string, mode_t> firstSeen;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (firstSeen.size() < files.size() && std::chrono::steady_clock::now() < deadline)
   {
      for (const std::string& file : files)
      {
         const mode_t mode = firstSeen.count(file) == 0 ? modeOf(file) : 0;
         if (mode != 0)
            firstSeen[file] = mode;
      }
   }
   ::close(running[1]);
   EXPECT_EQ(0, vexmoor::test::waitForExit(other)) << "files opened by another user";

   EXPECT_EQ(files.size(), firstSeen.size()) << monitor.stderrText();
   for (const auto& seen : firstSeen)
      EXPECT_EQ(0640, seen.second) << seen.first;
   EXPECT_EQ(0755, modeOf(rrdDir));
}

} // namespace
} // namespace e2e
} // namespace kestrad
