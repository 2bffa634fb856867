// The parent's side of a running child and what a new process is given,
// shared by the sources of the children here and in the runners library. Not
// installed: no code outside core/system includes it.
#ifndef VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP
#define VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP

#include <csignal>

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

   // Once a child on pipes exists: the parent's ends become its
   // descriptors, and the child's ends are closed.
   void adoptPipes(pid_t child, const Setup& setup);
};

// Everything the new process needs, built by the parent before the child
// exists: a threaded parent may fork while another thread holds the
// allocator's lock, so a forked child must not allocate on its way to exec.
struct ChildProcess::Setup
{
   const ProcessOptions* pOptions = nullptr;
   int inPipe[2] = {-1, -1};
   int outPipe[2] = {-1, -1};
   int errPipe[2] = {-1, -1};
   const char* exe = nullptr;
   char** argv = nullptr;
   // Never null: this process's environment unless the options give one.
   char** envp = nullptr;
   // Null: the program runs in the inherited directory.
   const char* workingDirectory = nullptr;
   // The program's mask: the options' blocked signals, nothing of ours.
   sigset_t signalMask;

   // Where the child's standard error goes.
   int stdErrTarget() const;
};

namespace impl {

// Makes the three pipes of a child; when one fails, those made are closed.
Error openPipes(ChildProcess::Setup* pSetup);
void closePipes(ChildProcess::Setup* pSetup);

void closePipe(int fd, const ErrorLocation& location);
void closePipe(int fd[2], const ErrorLocation& location);

// The exit code when the child exited, else the raw wait status.
int exitStatusFromWaitStatus(int status);

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
