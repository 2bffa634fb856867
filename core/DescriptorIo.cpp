/*
 * Wraps open, write and read on file descriptors so that calls interrupted by a signal are retried
 * and every failure comes back as a system Error carrying the caller's location.
 */
#include <core/DescriptorIo.hpp>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vexmoor {
namespace core {

namespace {

// Some failures leave errno at 0; they must still read as failures.
Error lastSystemError(const ErrorLocation& location)
{
   return systemError(errno != 0 ? errno : EIO, location);
}

} // anonymous namespace

Error openDescriptor(const std::string& path, int flags, mode_t mode, ScopedDescriptor* pFd,
                     const ErrorLocation& location)
{
   int fd;
   do
   {
      // O_CLOEXEC is always added, so the descriptor is not inherited across exec.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0)
      return lastSystemError(location);
   // The holder takes the descriptor only on success; on failure pFd is left untouched.
   pFd->reset(fd);
   return Success();
}

Error writeFully(int fd, const void* data, std::size_t length, const ErrorLocation& location)
{
   const char* next = static_cast<const char*>(data);
   while (length > 0)
   {
      const ssize_t written = ::write(fd, next, length);
      if (written < 0 && errno == EINTR)
         continue;
      if (written < 0)
         return lastSystemError(location);
      // Nothing taken and no error: trying again would spin for ever.
      if (written == 0)
         return systemError(EIO, location);
      next += written;
      // A short write moves the cursor past what was taken: 10 bytes with 4 written leaves 6 to
      // write from next + 4.
      length -= static_cast<std::size_t>(written);
   }
   return Success();
}

Error readFully(int fd, void* data, std::size_t length, std::size_t* pCount,
                const ErrorLocation& location)
{
   char* next = static_cast<char*>(data);
   *pCount = 0;
   while (*pCount < length)
   {
      const ssize_t got = ::read(fd, next + *pCount, length - *pCount);
      if (got < 0 && errno == EINTR)
         continue;
      if (got < 0)
         return lastSystemError(location);
      // End of file ends the loop without an error; *pCount tells the caller how many bytes
      // arrived, which can be fewer than length.
      if (got == 0)
         break;
      *pCount += static_cast<std::size_t>(got);
   }
   return Success();
}

} // namespace core
} // namespace vexmoor
