// What the real daemon writes is for its own user and its group: another
// local user can neither read nor lock its RRD files, its event file, the
// audit logs or its log file. Its log entries name their source files
// relative to the source tree, wherever it was built.
#include <cerrno>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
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

} // namespace
} // namespace e2e
} // namespace kestrad
