// What the real daemon answers about an event is what it kept: 200 for an
// event in the event file and in the session audit log, 500 for one in
// neither, so that the peer's retry stores it once.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MonitorProcess.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

// A file system of 64 KiB mounted over a directory for the object's life,
// where the test may mount one (as root, as CI runs).
class SmallFileSystem
{
public:
   explicit SmallFileSystem(const std::string& path) : path_(path)
   {
      if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "size=64k,mode=0700") != 0)
         error_ = errno;
   }
   ~SmallFileSystem()
   {
      if (error_ == 0)
         ::umount2(path_.c_str(), MNT_DETACH);
   }
   SmallFileSystem(const SmallFileSystem&) = delete;
   SmallFileSystem& operator=(const SmallFileSystem&) = delete;

   // 0 once mounted.
   int error() const { return error_; }

   // Writes the file until the file system takes no more; true when it is full.
   bool fill(const std::string& file) const
   {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0)
         return false;
      const std::string chunk(4096, 'x');
      while (::write(fd, chunk.data(), chunk.size()) > 0)
      {}
      const bool full = errno == ENOSPC;
      ::close(fd);
      return full;
   }

private:
   std::string path_;
   int error_ = 0;
};

std::string event(int pid)
{
   return R"({"scope":1,"id":2001,"data":"","username":"alice","pid":)" + std::to_string(pid) +
          R"(,"ts":1700000000})";
}

off_t sizeOf(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

TEST(EndToEndEventKeepTests, AnEventWhoseAuditLineFailsIsNotKeptAndItsRetryIsStoredOnce)
{
   TempDir dir;
   const std::string sessionsDir = dir.file("audit/r-sessions");
   ASSERT_EQ(0, ::mkdir(dir.file("audit").c_str(), 0700));
   ASSERT_EQ(0, ::mkdir(sessionsDir.c_str(), 0700));
   const SmallFileSystem small(sessionsDir);
   if (small.error() != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(small.error())
                   << "): run as root to test a full audit log";
   MonitorProcess monitor(dir, {"--audit-r-sessions=1"});
   const std::string filler = sessionsDir + "/filler";
   ASSERT_TRUE(small.fill(filler));

   const std::string eventFile = monitor.dataPath() + "/events/events_v2";
   const std::string auditLog = sessionsDir + "/r-sessions.csv";
   constexpr int kEvents = 3;
   for (int pid = 1; pid <= kEvents; ++pid)
   {
      const HttpReply reply = monitor.post("/log_event", event(pid));
      EXPECT_EQ(500, reply.status) << reply.raw;
      EXPECT_EQ("No space left on device", reply.body);
   }
   EXPECT_EQ(0, sizeOf(eventFile)) << "an event answered 500 was kept";
   EXPECT_EQ(0, sizeOf(auditLog));
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_EQ(kEvents, static_cast<int>(countOf(log, "No space left on device"))) << log;

   // Room is made, and the peer sends each event again.
   ASSERT_EQ(0, ::unlink(filler.c_str()));
   for (int pid = 1; pid <= kEvents; ++pid)
      EXPECT_EQ(200, monitor.post("/log_event", event(pid)).status);
   EXPECT_EQ(kEvents * 104, sizeOf(eventFile));
   EXPECT_EQ("pid, username, timestamp, type, data\n"
             "1, \"alice\", 1700000000000, session_start, \"\"\n"
             "2, \"alice\", 1700000000000, session_start, \"\"\n"
             "3, \"alice\", 1700000000000, session_start, \"\"\n",
             readWholeFile(auditLog));
}

} // namespace
} // namespace e2e
} // namespace kestrad
