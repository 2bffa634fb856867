#include "ChildRunners.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vexmoor {
namespace core {
namespace system {
namespace impl {

namespace {

// Output is read in chunks of this size into a buffer on the stack.
constexpr std::size_t kReadChunkSize = 512;

} // anonymous namespace

void useDefaultSignalActions()
{
   struct sigaction action = {};
   action.sa_handler = SIG_DFL;
   ::sigemptyset(&action.sa_mask);
   // SIGKILL, SIGSTOP and the C library's own signals refuse, and need
   // nothing: exec resets the library's handlers.
   for (int signal = 1; signal < NSIG; ++signal)
      ::sigaction(signal, &action, nullptr);
}

Error readPipe(int fd, std::string* pOutput, bool* pEof)
{
   if (pEof)
      *pEof = false;

   char buffer[kReadChunkSize];
   for (;;)
   {
      ssize_t bytesRead = 0;
      Error error = posixCall<ssize_t>([&] { return ::read(fd, buffer, sizeof(buffer)); },
                                       ERROR_LOCATION, &bytesRead);
      if (!error)
      {
         if (bytesRead == 0)
            break;
         pOutput->append(buffer, static_cast<std::size_t>(bytesRead));
         continue;
      }

      const int value = error.code().value();
      if (value == EAGAIN)
         return Success();
      // The master of a pseudo-terminal reads EIO once the child's side is
      // closed: that is its end of file.
      if (value == EIO && ::isatty(fd))
         break;
      return error;
   }

   if (pEof)
      *pEof = true;
   return Success();
}

void setNonBlocking(int fd)
{
   if (fd < 0)
      return;
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags != -1 && !(flags & O_NONBLOCK))
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor
