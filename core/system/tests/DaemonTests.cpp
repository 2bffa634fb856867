#include <core/system/Daemon.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <core/LogRegistry.hpp>

#include "ProcessTestSupport.hpp"
#include "TestSupport.hpp"

// The mask, the session and the descriptors belong to the process: every
// test changes them in a forked child, which reports through its exit status.

namespace vexmoor {
namespace core {
namespace system {
namespace {

mode_t currentUMask()
{
   const mode_t mask = ::umask(0);
   ::umask(mask);
   return mask;
}

mode_t modeOfNewFile(const std::string& path)
{
   const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
   struct stat info = {};
   ::fstat(fd, &info);
   ::close(fd);
   return info.st_mode & 0777;
}

std::string contentsOf(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DaemonTests, UMaskValues)
{
   test::TempDir dir;
   const int status = test::runInChild([&dir] {
      setUMask(GroupReadOthersNoneUMask);
      if (currentUMask() != 027 || modeOfNewFile(dir.file("a")) != 0640)
         return 1;
      setUMask(GroupAndOthersReadUMask);
      if (currentUMask() != 022 || modeOfNewFile(dir.file("b")) != 0644)
         return 2;

      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      addLogWriter(pWriter);
      setUMask(static_cast<UMask>(2));
      if (currentUMask() != 022)
         return 3;
      const auto warnings = pWriter->messages(LogLevelWarning);
      if (warnings.size() != 1 || warnings[0].find("ASSERTION FAILED: false") == std::string::npos)
         return 4;
      return 0;
   });
   EXPECT_EQ(0, status);
}

// Checks made by the daemon itself, one bit each in its exit status.
int daemonChecks(int inheritedFd)
{
   int failures = 0;
   if (::getsid(0) != ::getpid())
      failures |= 1;
   for (int fd = 0; fd <= 2; ++fd)
   {
      if (!test::isDevNull(fd))
         failures |= 2;
   }
   if (::fcntl(inheritedFd, F_GETFD) != -1 || errno != EBADF)
      failures |= 4;
   return failures;
}

TEST(DaemonTests, DaemonLeadsANewSessionOnDevNullAndTheParentExitsCleanly)
{
   test::TempDir dir;
   const std::string outputPath = dir.file("stdout");
   const int status = test::runInChild([&outputPath] {
      // The daemon is orphaned at once; as subreaper this process
      // inherits it and can wait for its status.
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
         return 1;
      std::fflush(nullptr);
      const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
         return 2;
      ::close(out);
      int inherited[2];
      if (::pipe(inherited) != 0)
         return 3;

      const pid_t parent = ::fork();
      if (parent < 0)
         return 4;
      if (parent == 0)
      {
         // Still in the stdio buffers at the fork: must appear once.
         std::printf("buffered\n");
         std::cout << "stream\n";
         if (daemonize())
            ::_exit(100);
         ::_exit(daemonChecks(inherited[1]));
      }

      int parentStatus = 0;
      if (::waitpid(parent, &parentStatus, 0) != parent || !WIFEXITED(parentStatus) ||
          WEXITSTATUS(parentStatus) != 0)
         return 5;

      int daemonStatus = 0;
      const pid_t daemon = ::waitpid(-1, &daemonStatus, 0);
      if (daemon <= 0 || daemon == parent || !WIFEXITED(daemonStatus))
         return 6;
      if (WEXITSTATUS(daemonStatus) != 0)
         return 10 + WEXITSTATUS(daemonStatus);
      return contentsOf(outputPath) == "buffered\nstream\n" ? 0 : 7;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
