// The parent's side of a running child, shared by the sources of the blocking
// and the polled child processes. Not installed: no code outside core/system
// includes it.
#ifndef VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP
#define VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP

#include <string>

#include <sys/types.h>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace core {
namespace system {

struct ChildProcess::Impl
{
   // -1 before the start and after the reap.
   pid_t pid = -1;
   // Each -1 while not open. On a pseudo-terminal stdInFd, stdOutFd and ptyFd
   // are the one master descriptor.
   int stdInFd = -1;
   int stdOutFd = -1;
   int stdErrFd = -1;
   int ptyFd = -1;
   // The terminal's default interrupt character, Ctrl-C.
   char interruptByte = 3;

   // Kept from the reap on: a reaped child is never waited for again, since
   // its pid may already belong to another process (or be -1, which would
   // wait for any child at all).
   bool reaped = false;
   int exitStatus = -1;

   // Closes the descriptors as the reap does; failures are logged.
   void closeDescriptors(const ErrorLocation& location);
   // Ends the child's input; further writes fail with EBADF.
   void closeInput(const ErrorLocation& location);

   // One waitpid of the child (never of another one) unless it was reaped
   // already; on a reap keeps the status, sets pid to -1 and answers true.
   // A failed wait counts as a reap with status -1, its error in *pError.
   // With WNOHANG, false while the child runs.
   bool reap(int options, Error* pError);
};

namespace impl {

// Reads until end of file, an error or (non-blocking) an empty pipe; EIO on a
// terminal is the end of a pseudo-terminal child's output.
Error readPipe(int fd, std::string* pOutput, bool* pEof = nullptr);

void closePipe(int fd, const ErrorLocation& location);
void closePipe(int fd[2], const ErrorLocation& location);

// Failures are ignored: a descriptor left blocking only costs a wait.
void setNonBlocking(int fd);

// The exit code when the child exited, else the raw wait status.
int exitStatusFromWaitStatus(int status);

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
