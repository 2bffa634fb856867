#include <core/system/FileDescriptors.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <core/Log.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// Used when the hard limit of open descriptors is unlimited.
constexpr int kDefaultDescriptorBound = 1024;

// Runs in freshly forked children, where another thread of the parent may
// have held the allocator's lock at the fork: it allocates only to report a
// failure.
Error closeFileDescriptorsFrom(int first)
{
   // One call that also reaches descriptors above the current limit, which
   // a loop bounded by the limit would leave open.
   if (::close_range(static_cast<unsigned int>(first), ~0U, 0) == 0)
      return Success();

   // A kernel without close_range: close each number below the bound.
   Error firstError;
   int bound = kDefaultDescriptorBound;
   struct rlimit limit = {};
   if (::getrlimit(RLIMIT_NOFILE, &limit) < 0)
      firstError = systemError(errno, ERROR_LOCATION);
   else if (limit.rlim_max != RLIM_INFINITY)
      bound = static_cast<int>(std::min<rlim_t>(limit.rlim_max, INT_MAX));

   for (int fd = first; fd < bound; ++fd)
   {
      // Linux releases the descriptor even when close is interrupted, so
      // EINTR is as good as success; EBADF means it was not open.
      if (::close(fd) == -1 && errno != EBADF && errno != EINTR && !firstError)
         firstError = systemError(errno, ERROR_LOCATION);
   }
   return firstError;
}

} // anonymous namespace

Error closeAllFileDescriptors()
{
   return closeFileDescriptorsFrom(0);
}

Error closeNonStdFileDescriptors()
{
   return closeFileDescriptorsFrom(STDERR_FILENO + 1);
}

std::size_t openDescriptorCount()
{
   DIR* pDir = ::opendir("/proc/self/fd");
   if (!pDir)
      return 0;
   std::size_t count = 0;
   while (const dirent* pEntry = ::readdir(pDir))
   {
      if (pEntry->d_name[0] != '.')
         ++count;
   }
   ::closedir(pDir);
   // The directory's own descriptor is among those listed.
   return count > 0 ? count - 1 : 0;
}

void closeStdFileDescriptors()
{
   ::close(STDIN_FILENO);
   ::close(STDOUT_FILENO);
   ::close(STDERR_FILENO);
}

void attachStdFileDescriptorsToDevNull()
{
   int fd = -1;
   Error error = posixCall<int>([] { return ::open("/dev/null", O_RDWR); }, ERROR_LOCATION, &fd);
   if (error)
      LOG_ERROR(error);

   for (int copy = 0; copy < 2; ++copy)
   {
      if (::dup(fd) == -1)
         LOG_ERROR(systemError(errno, ERROR_LOCATION));
   }
}

void setStandardStreamsToDevNull()
{
   closeStdFileDescriptors();
   attachStdFileDescriptorsToDevNull();
   std::ios::sync_with_stdio(true);
}

} // namespace system
} // namespace core
} // namespace vexmoor
