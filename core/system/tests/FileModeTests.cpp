/*
 * Tests changeFileMode, which sets a file's permission bits from a FileMode value plus an optional
 * sticky bit. The resulting bits must be exact under a strict umask. A bad mode, a missing path or
 * a symbolic link must fail with an error code and a "path" property and leave everything as it
 * was. A file owned by someone else must be refused with EPERM. Modes are read back with lstat, so
 * a link is examined itself rather than its target.
 */
#include <core/system/FileMode.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::TempDir;

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type; the
// -1 result for a failed lstat matches no expected mode.
mode_t modeOf(const std::string& path)
{
   struct stat info = {};
   if (::lstat(path.c_str(), &info) < 0)
      return static_cast<mode_t>(-1);
   return info.st_mode & 07777;
}

bool makeFile(const std::string& path, mode_t mode)
{
   // O_EXCL fails if the name already exists, so each file is new. The chmod after close sets the
   // mode exactly, because the mode given to open is filtered by the umask.
   const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
   return fd >= 0 && ::close(fd) == 0 && ::chmod(path.c_str(), mode) == 0;
}

TEST(FileModeTests, AppliesTheModeExactlyWhateverTheUmask)
{
   struct Case
   {
      std::string name;
      bool directory;
      FileMode mode;
      bool stickyBit;
      mode_t expected;
   };
   // The expected value is the mode, plus 01000 when stickyBit is set: OwnerReadWriteMode 0600
   // with the sticky bit gives 01600.
   const std::vector<Case> cases = {
       {"socket-dir", true, EveryoneReadWriteExecuteMode, true, 01777},
       {"socket", false, EveryoneReadWriteMode, false, 0666},
       {"sticky-private", false, OwnerReadWriteMode, true, 01600},
       {"private", false, OwnerReadWriteMode, false, 0600},
       {"private-dir", true, OwnerReadWriteExecuteMode, false, 0700},
       {"group-read", false, OwnerReadWriteGroupReadMode, false, 0640},
       {"others-read", false, OwnerReadWriteOthersReadMode, false, 0644},
       {"read-only", false, EveryoneReadMode, false, 0444},
   };

   TempDir dir;
   for (const Case& c : cases)
   {
      const std::string path = dir.file(c.name);
      // Every entry starts at 0755, so a changed mode shows that the call took effect.
      ASSERT_TRUE(c.directory ? ::mkdir(path.c_str(), 0755) == 0 : makeFile(path, 0755));
   }

   // The strict mask is process-wide state: only the child sets it.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ::umask(077);
      std::vector<std::string> failures;
      for (const Case& c : cases)
      {
         // Failures go back as lines, and the parent reads them from outcome.lines.
         Error error = changeFileMode(FilePath(dir.file(c.name)), c.mode, c.stickyBit);
         if (error)
            failures.push_back(c.name + ": " + error.summary());
      }
      return failures;
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();

   // The parent checks the files after the child has gone; they stay in the shared directory.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, modeOf(dir.file(c.name))) << c.name;
}

TEST(FileModeTests, FailuresChangeNothingAndNameThePath)
{
   TempDir dir;
   const std::string file = dir.file("file");
   const std::string missing = dir.file("missing");
   const std::string link = dir.file("link");
   const std::string danglingLink = dir.file("dangling");
   ASSERT_TRUE(makeFile(file, 0600));
   ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
   ASSERT_EQ(0, ::symlink(missing.c_str(), danglingLink.c_str()));

   struct Case
   {
      std::string path;
      FileMode mode;
      int code;
   };
   // 7 and -1 are cast into FileMode but are not among its named values, and both give EOPNOTSUPP.
   const std::vector<Case> cases = {
       {file, static_cast<FileMode>(7), EOPNOTSUPP},
       {file, static_cast<FileMode>(-1), EOPNOTSUPP},
       {missing, EveryoneReadWriteMode, ENOENT},
       // A link is never followed: its target stays as it was.
       {link, EveryoneReadWriteMode, ELOOP},
       {danglingLink, EveryoneReadWriteMode, ELOOP},
   };
   for (const Case& c : cases)
   {
      // Every case also asks for the sticky bit; none of them may change anything.
      Error error = changeFileMode(FilePath(c.path), c.mode, true);
      EXPECT_EQ(c.code, error.code().value()) << c.path;
      EXPECT_EQ(c.path, error.getProperty("path"));
   }

   // After all the failures, the file keeps 0600, the missing path was not created and the link is
   // still a link.
   EXPECT_EQ(0600u, modeOf(file));
   EXPECT_FALSE(FilePath(missing).exists());
   struct stat info = {};
   ASSERT_EQ(0, ::lstat(link.c_str(), &info));
   EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(FileModeTests, SomeoneElsesFileIsRefused)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to own a file that an unprivileged child cannot change";

   TempDir dir;
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string file = dir.file("roots");
   ASSERT_TRUE(makeFile(file, 0644));

   const int code = test::runInChild([&] {
      if (!test::dropToUnprivilegedUser())
         return 100;
      // The errno value becomes the exit status, so EPERM reaches the parent.
      return changeFileMode(FilePath(file), EveryoneReadWriteMode, false).code().value();
   });
   EXPECT_EQ(EPERM, code);
   EXPECT_EQ(0644u, modeOf(file));
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
