/*
 * Tests the helpers that close, count and redirect the process's file descriptors. Every test that
 * changes the descriptor table runs in a child. Each failing step returns its own nonzero code, so
 * the status the parent sees names the step.
 */
#include <core/system/FileDescriptors.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <core/system/ProcessLimits.hpp>

#include "ProcessTestSupport.hpp"
#include "TestSupport.hpp"

// The descriptor table belongs to the process: each test closes descriptors
// in a forked child, which reports through its exit status.

namespace vexmoor {
namespace core {
namespace system {
namespace {

// F_GETFD fails only for a descriptor that is not open, so this tests openness without changing
// any flag.
bool isOpen(int fd)
{
   return ::fcntl(fd, F_GETFD) != -1;
}

// Each of 0, 1 and 2 names /dev/null: reads give end-of-file, writes vanish.
bool stdDescriptorsAreDevNull()
{
   char byte = 0;
   for (int fd = 0; fd <= 2; ++fd)
   {
      // A one-byte read returning 0 is end-of-file; a write returning 1 means the byte was taken.
      if (!test::isDevNull(fd) || ::read(fd, &byte, 1) != 0 || ::write(fd, "x", 1) != 1)
         return false;
   }
   return true;
}

TEST(FileDescriptorsTests, NonStdDescriptorsAreClosedUpToTheLimitAndBeyond)
{
   struct Case
   {
      RLimitType hardLimit;
      std::vector<int> descriptors;
   };
   // Each set of descriptors reaches just below its hard limit: 4095 under 4096 and 1023 under
   // 1024.
   const std::vector<Case> cases = {
       {4096, {3, 4, 100, 1023, 1024, 4095}},
       {1024, {3, 1023}},
   };
   for (const Case& c : cases)
   {
      const int status = test::runInChild([&c] {
         // The limit is raised first so that descriptor 6000 can be opened; 8192 is above it.
         if (setResourceLimit(OpenFilesLimit, 8192))
            return 1;
         for (int fd : c.descriptors)
         {
            // dup2 onto a chosen number opens exactly that descriptor.
            if (::dup2(STDOUT_FILENO, fd) != fd)
               return 2;
         }
         // Opened while the limit allowed it; lowering the limit leaves
         // it open, and it must still be closed.
         if (::dup2(STDOUT_FILENO, 6000) != 6000)
            return 3;
         if (setResourceLimit(OpenFilesLimit, c.hardLimit))
            return 4;

         if (closeNonStdFileDescriptors())
            return 5;
         for (int fd : c.descriptors)
         {
            if (isOpen(fd))
               return 6;
         }
         if (isOpen(6000))
            return 7;
         // Closing must stop above 2, so stdin, stdout and stderr stay open.
         return isOpen(0) && isOpen(1) && isOpen(2) ? 0 : 8;
      });
      EXPECT_EQ(0, status) << c.hardLimit;
   }
}

TEST(FileDescriptorsTests, ClosingAllSucceedsWhenOnlyTheStdDescriptorsAreOpen)
{
   const int status = test::runInChild([] {
      if (closeNonStdFileDescriptors())
         return 1;
      if (closeAllFileDescriptors())
         return 2;
      // Unlike the call before it, closing all descriptors also closes 0, 1 and 2.
      return !isOpen(0) && !isOpen(1) && !isOpen(2) ? 0 : 3;
   });
   EXPECT_EQ(0, status);
}

TEST(FileDescriptorsTests, OpenDescriptorsAreCounted)
{
   const std::size_t before = openDescriptorCount();
   // Counts at least stdin, stdout and stderr.
   ASSERT_LE(3u, before);
   std::vector<int> fds;
   // Each dup opens one new descriptor, so the count rises by exactly five.
   for (int i = 0; i < 5; ++i)
      fds.push_back(::dup(0));
   EXPECT_EQ(before + 5, openDescriptorCount());
   for (int fd : fds)
      ::close(fd);
   EXPECT_EQ(before, openDescriptorCount());
}

TEST(FileDescriptorsTests, StdDescriptorsGoToDevNull)
{
   const int status = test::runInChild([] {
      closeStdFileDescriptors();
      if (isOpen(0) || isOpen(1) || isOpen(2))
         return 1;
      attachStdFileDescriptorsToDevNull();
      return stdDescriptorsAreDevNull() ? 0 : 2;
   });
   EXPECT_EQ(0, status);

   const int streamsStatus = test::runInChild([] {
      // This single call does both steps and starts with 0 to 2 still open.
      setStandardStreamsToDevNull();
      return stdDescriptorsAreDevNull() ? 0 : 1;
   });
   EXPECT_EQ(0, streamsStatus);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
