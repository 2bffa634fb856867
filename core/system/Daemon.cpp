#include <core/system/Daemon.hpp>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/assert.hpp>

#include <core/system/FileDescriptors.hpp>

namespace vexmoor {
namespace core {
namespace system {

void setUMask(UMask mask)
{
   // Indexed by UMask.
   static constexpr mode_t kMasks[] = {022, 027};
   // A negative value converts to a size beyond the table.
   if (static_cast<std::size_t>(mask) >= std::size(kMasks))
   {
      BOOST_ASSERT(false);
      return;
   }
   ::umask(kMasks[mask]);
}

Error daemonize()
{
   // Output still buffered at the fork would be written twice: once by the
   // parent and once more by the daemon when it flushes.
   std::cout.flush();
   std::cerr.flush();
   std::clog.flush();
   std::fflush(nullptr);

   const pid_t pid = ::fork();
   if (pid < 0)
      return systemError(errno, ERROR_LOCATION);

   // The parent leaves without running exit handlers or static destructors:
   // what they would tear down (temporary files, the log writers' state) now
   // belongs to the daemon, and the buffers were flushed above.
   if (pid > 0)
      ::_exit(0);

   ::setsid();

   // Whatever happened while closing, 0, 1 and 2 must name /dev/null before
   // the daemon goes on: a file opened later would otherwise take one of
   // those numbers and receive the daemon's standard output.
   Error error = closeAllFileDescriptors();
   attachStdFileDescriptorsToDevNull();
   return error;
}

} // namespace system
} // namespace core
} // namespace vexmoor
