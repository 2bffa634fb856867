// What the real daemon writes is for its own user and its group: another
// local user can neither read nor lock its RRD files, its event file, the
// audit logs or its log file, whatever he planted in the RRD directory
// beforehand. Its log entries name their source files relative to the
// source tree, wherever it was built.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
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

uid_t ownerOf(const std::string& path)
{
   struct stat info;
   return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Another local user (nobody) who tries, over and over until stop(), to
// open for reading every file that files() names while the daemon makes
// them: stop() tells how often he opened a regular file (255 when he could
// not become that user).
class OtherUserOpening
{
public:
   explicit OtherUserOpening(const std::function<std::vector<std::string>()>& files)
   {
      if (::pipe(running_) != 0)
         return;
      pid_ = ::fork();
      if (pid_ != 0)
      {
         ::close(running_[0]);
         return;
      }
      ::close(running_[1]);
      if (!vexmoor::test::dropToUnprivilegedUser())
         ::_exit(255);
      int opened = 0;
      pollfd end = {running_[0], POLLIN, 0};
      while (::poll(&end, 1, 0) == 0)
      {
         for (const std::string& file : files())
         {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
            struct stat info;
            if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
               ++opened;
            if (fd >= 0)
               ::close(fd);
         }
      }
      ::_exit(std::min(opened, 254));
   }
   ~OtherUserOpening() { stop(); }

   int stop()
   {
      if (pid_ <= 0)
         return 255;
      ::close(running_[1]);
      return vexmoor::test::waitForExit(std::exchange(pid_, -1));
   }

private:
   int running_[2] = {-1, -1};
   pid_t pid_ = -1;
};

// The entries of a directory, by path; none when it cannot be read.
std::vector<std::string> entriesOf(const std::string& directory)
{
   std::vector<std::string> paths;
   if (DIR* pDir = ::opendir(directory.c_str()))
   {
      while (const dirent* pEntry = ::readdir(pDir))
      {
         if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
            paths.push_back(directory + "/" + pEntry->d_name);
      }
      ::closedir(pDir);
   }
   return paths;
}

// Every entry of rrdDir, and of every directory in it that the caller may
// read (a link followed): what another user would try to open.
std::vector<std::string> everythingUnder(const std::string& rrdDir)
{
   std::vector<std::string> found;
   for (const std::string& entry : entriesOf(rrdDir))
   {
      const std::vector<std::string> inside = entriesOf(entry);
      found.insert(found.end(), inside.begin(), inside.end());
      found.push_back(entry);
   }
   return found;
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
   OtherUserOpening other([&files] { return files; });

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
   EXPECT_EQ(0, other.stop()) << "files opened by another user";

   EXPECT_EQ(files.size(), firstSeen.size()) << monitor.stderrText();
   for (const auto& seen : firstSeen)
      EXPECT_EQ(0640, seen.second) << seen.first;
   EXPECT_EQ(0755, modeOf(rrdDir));
}

// Before the start, in an RRD directory that every user may write, another
// user (nobody) planted something at rrd/.new, where the daemon makes new
// files apart: a link to a directory of his own (rrd/ sticky), or a
// directory of his own (rrd/ not sticky). While the daemon makes 20 new
// files he tries to open everything in rrd/ and in every directory there:
// he never opens one, what he planted is neither followed nor changed, every
// file in rrd/ is the daemon's, the daemon logs what it found once, and the
// directory it made instead goes at the stop.
TEST(EndToEndFileModeTests, NothingPlantedAtTheDirectoryOfNewFilesIsUsed)
{
   struct Case
   {
      const char* name;
      mode_t rrdDirMode;
      bool link;
      const char* found;
   };
   const Case cases[] = {
       {"a link of another user's", 01777, true, "a symbolic link of user nobody (uid 65534)"},
       {"a directory of another user's", 0777, false, "a directory of user nobody (uid 65534)"},
   };
   const uid_t other = vexmoor::test::kUnprivilegedUid;
   const gid_t otherGroup = vexmoor::test::kUnprivilegedGid;
   for (const Case& c : cases)
   {
      TempDir dir;
      ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
      const std::string rrdDir = dir.file("data/rrd");
      const std::string newFiles = rrdDir + "/.new";
      const std::string his = dir.file("his");
      for (const std::string& made : {dir.file("data"), rrdDir, his})
         ASSERT_EQ(0, ::mkdir(made.c_str(), 0755));
      ASSERT_EQ(0, ::chmod(rrdDir.c_str(), c.rrdDirMode));
      ASSERT_EQ(0, ::chown(his.c_str(), other, otherGroup));
      ASSERT_EQ(0, ::chmod(his.c_str(), 0777));
      if (c.link)
         ASSERT_EQ(0, ::symlink(his.c_str(), newFiles.c_str()));
      else
         ASSERT_EQ(0, ::rename(his.c_str(), newFiles.c_str()));
      ASSERT_EQ(0, ::lchown(newFiles.c_str(), other, otherGroup));

      const int count = 20;
      std::vector<std::string> files;
      std::string body = "[";
      const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
      for (int i = 0; i < count; ++i)
      {
         files.push_back(rrdDir + "/planted.f" + std::to_string(i) + ".rrd");
         body += (i == 0 ? "" : ",") +
                 std::string(R"({"scope":"planted","type":"gauge","unit":"","ts":)") + now +
                 R"(,"name":"f)" + std::to_string(i) + R"(","value":1})";
      }
      MonitorProcess monitor(dir, {"--monitor-rrd-enabled=1"});
      OtherUserOpening opening([&rrdDir] { return everythingUnder(rrdDir); });
      ASSERT_EQ(200, monitor.post("/log_metrics", body + "]").status);
      EXPECT_TRUE(vexmoor::test::pollUntil([&] {
         return std::all_of(files.begin(), files.end(),
                            [](const std::string& file) { return modeOf(file) == 0640; });
      })) << c.name;
      EXPECT_EQ(0, opening.stop()) << c.name << ": files opened by another user";
      EXPECT_EQ(0, monitor.stop()) << c.name;

      const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
      EXPECT_EQ(1u,
                countOf(log, "New RRD files are not made in " + newFiles + ": it is " + c.found +
                                 ", which the daemon neither follows, uses nor "
                                 "changes; they are made in " +
                                 newFiles + "."))
          << c.name << ": " << log;
      // Left as he made it, and empty; every other entry is the daemon's.
      EXPECT_EQ(0777, modeOf(newFiles)) << c.name;
      EXPECT_EQ(other, ownerOf(newFiles)) << c.name;
      EXPECT_TRUE(entriesOf(newFiles).empty()) << c.name;
      std::vector<std::string> inRRDDir = entriesOf(rrdDir);
      std::sort(inRRDDir.begin(), inRRDDir.end());
      std::vector<std::string> expected = files;
      expected.push_back(newFiles);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, inRRDDir) << c.name;
      for (const std::string& file : files)
         EXPECT_EQ(0u, ownerOf(file)) << file;
   }
}

} // namespace
} // namespace e2e
} // namespace kestrad
