/*
 * Tests readFully and writeFully, which must move a whole buffer across partial transfers and
 * signal interruptions, and openDescriptor with ScopedDescriptor. In the transfer tests a writer
 * thread and the reading caller share a pipe, so both ends see short transfers. Failures are
 * forced with real system conditions and must come back as Error values that carry the errno and
 * the location the caller passed.
 */
#include <core/DescriptorIo.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using test::TempDir;

std::string pattern(std::size_t size)
{
   std::string data(size, '\0');
   for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
   return data;
}

// Moves data through a pipe, written by a thread in pieces of the given size
// and read here in one readFully: both ends see partial transfers, as the
// pipe holds far less than the data.
bool passesThroughAPipe(const std::string& data, std::size_t piece)
{
   int fds[2];
   // O_CLOEXEC keeps both ends from being inherited across exec.
   if (::pipe2(fds, O_CLOEXEC) != 0)
      return false;
   ScopedDescriptor readEnd(fds[0]);
   ScopedDescriptor writeEnd(fds[1]);

   bool written = true;
   std::thread writer([&] {
      for (std::size_t at = 0; at < data.size() && written; at += piece)
      {
         const std::size_t length = std::min(piece, data.size() - at);
         // writeFully returns an Error that tests true on failure, so the negation records
         // success, and the loop stops at the first failure.
         written = !writeFully(writeEnd.get(), data.data() + at, length, ERROR_LOCATION);
      }
      // Closing the write end is what lets readFully reach end of file; without it the read, which
      // asks for a byte more than is sent, would block for ever.
      writeEnd.close();
   });
   // One byte larger than the data, so the read ends only at end of file and any extra bytes would
   // fail the comparison.
   std::string received(data.size() + 1, '\0');
   std::size_t count = 0;
   const Error error =
       readFully(readEnd.get(), &received[0], received.size(), &count, ERROR_LOCATION);
   writer.join();
   // count is the number of bytes that arrived; the buffer is cut back to it before comparing.
   received.resize(count);
   return written && !error && received == data;
}

TEST(DescriptorIoTests, TransfersAreWholeAcrossPartialCalls)
{
   // Not a multiple of 1000, so the last of the small writes is a short one.
   const std::string data = pattern(4 * 1024 * 1024 + 17);
   EXPECT_TRUE(passesThroughAPipe(data, data.size())) << "one write, many partial reads";
   EXPECT_TRUE(passesThroughAPipe(data, 1000)) << "many small writes";
}

// Does nothing, because the signal only has to interrupt system calls; the default action for
// SIGALRM would end the process.
extern "C" void countSignal(int) {}

TEST(DescriptorIoTests, TransfersCarryOnWhenSignalsInterrupt)
{
   TempDir dir;
   // Runs in a child so that the handler and the interval timer never reach the test process.
   const int status = test::runInChild([] {
      // Without SA_RESTART a blocked read or write returns EINTR, or a
      // partial count, whenever the timer fires.
      struct sigaction action = {};
      action.sa_handler = countSignal;
      if (::sigaction(SIGALRM, &action, nullptr) != 0)
         return 2;
      // Fires every 200 microseconds, so many signals land during the 16 MiB transfer.
      struct itimerval timer = {{0, 200}, {0, 200}};
      if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0)
         return 3;
      const std::string data = pattern(16 * 1024 * 1024);
      const bool passed = passesThroughAPipe(data, data.size());
      timer = {};
      ::setitimer(ITIMER_REAL, &timer, nullptr);
      return passed ? 0 : 1;
   });
   // In the child, 2 and 3 mean the set-up failed and 1 means the transfer failed.
   EXPECT_EQ(0, status);
}

TEST(DescriptorIoTests, ReadingStopsAtTheEndOfTheFile)
{
   TempDir dir;
   ScopedDescriptor fd;
   ASSERT_FALSE(
       openDescriptor(dir.file("short"), O_RDWR | O_CREAT | O_EXCL, 0600, &fd, ERROR_LOCATION));
   ASSERT_FALSE(writeFully(fd.get(), "12345", 5, ERROR_LOCATION));
   ASSERT_EQ(0, ::lseek(fd.get(), 0, SEEK_SET));

   char buffer[16] = {};
   // Starts at 99 to show that readFully sets the count.
   std::size_t count = 99;
   // A short read that ends at end of file is not an error: readFully stops there and reports the
   // 5 bytes it got.
   EXPECT_FALSE(readFully(fd.get(), buffer, sizeof(buffer), &count, ERROR_LOCATION));
   EXPECT_EQ(5u, count);
   EXPECT_EQ("12345", std::string(buffer, count));
   // At end of file another call succeeds with a count of zero.
   EXPECT_FALSE(readFully(fd.get(), buffer, sizeof(buffer), &count, ERROR_LOCATION));
   EXPECT_EQ(0u, count);
}

TEST(DescriptorIoTests, OpenedDescriptorsAreNotInherited)
{
   TempDir dir;
   ScopedDescriptor fd;
   ASSERT_FALSE(openDescriptor(dir.file("file"), O_WRONLY | O_CREAT, 0600, &fd, ERROR_LOCATION));
   // Close-on-exec is set although the flags passed do not ask for it.
   EXPECT_NE(0, ::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
   struct stat info;
   ASSERT_EQ(0, ::fstat(fd.get(), &info));
   EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(DescriptorIoTests, FailuresCarryErrnoAndTheCallersLocation)
{
   TempDir dir;
   ScopedDescriptor existing;
   ASSERT_FALSE(
       openDescriptor(dir.file("existing"), O_WRONLY | O_CREAT, 0600, &existing, ERROR_LOCATION));
   ScopedDescriptor directory;
   // Opening the directory read-only succeeds, which the read case below needs in order to get
   // EISDIR.
   ASSERT_FALSE(openDescriptor(dir.path(), O_RDONLY, 0, &directory, ERROR_LOCATION));
   ScopedDescriptor full;
   // /dev/full opens normally, but a write to it fails with ENOSPC.
   ASSERT_FALSE(openDescriptor("/dev/full", O_WRONLY, 0, &full, ERROR_LOCATION));

   // Differs from any ERROR_LOCATION here, so it shows that the helpers report the location passed
   // to them.
   const ErrorLocation location("caller", "Caller.cpp", 7);
   char buffer[8];
   std::size_t count = 0;
   struct Case
   {
      const char* what;
      std::function<Error()> call;
      int expected;
   } cases[] = {
       {"open in a missing directory",
        [&] {
           // Owned only inside the lambda, so anything opened is closed again at once.
           ScopedDescriptor fd;
           return openDescriptor(dir.file("missing/file"), O_RDONLY, 0, &fd, location);
        },
        ENOENT},
       {"exclusive open of an existing file",
        [&] {
           ScopedDescriptor fd;
           return openDescriptor(dir.file("existing"), O_WRONLY | O_CREAT | O_EXCL, 0600, &fd,
                                 location);
        },
        EEXIST},
       {"write to a full device", [&] { return writeFully(full.get(), "x", 1, location); }, ENOSPC},
       {"read of a directory",
        [&] { return readFully(directory.get(), buffer, sizeof(buffer), &count, location); },
        EISDIR},
       {"write to a closed descriptor", [&] { return writeFully(-1, "x", 1, location); }, EBADF},
   };
   for (const Case& c : cases)
   {
      const Error error = c.call();
      // Only the errno value is compared, not the category.
      EXPECT_EQ(c.expected, error.code().value()) << c.what;
      EXPECT_EQ(location, error.location()) << c.what;
   }
}

} // namespace
} // namespace core
} // namespace vexmoor
