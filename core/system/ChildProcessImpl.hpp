// The parent's side of a running child and what a new process is given, shared by the children
// here and in the runners library, on the thread that owns the child. Private to core/system.
#ifndef VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP
#define VEXMOOR_CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace impl {
struct ChildSetup;
}

struct ChildProcess::Impl
{
   // -1 before the start and after the reap.
   pid_t pid = -1;
   // Each -1 while not open. A pseudo-terminal's master is both stdInFd and
   // stdOutFd, and closed once.
   int stdInFd = -1;
   int stdOutFd = -1;
   int stdErrFd = -1;

   // Kept from the reap on: a reaped child is never waited for again, since
   // its pid may already belong to another process (or be -1, which would
   // wait for any child at all).
   bool reaped = false;
   int exitStatus = -1;

   // Closes the descriptors as the reap does; failures are logged.
   void closeDescriptors(const ErrorLocation& location);
   // Ends the child's input; further writes fail with EBADF. A master that
   // also carries the output is only given up for writing.
   void closeInput(const ErrorLocation& location);

   // One waitpid of the child (never of another one) unless it was reaped
   // already; on a reap keeps the status, sets pid to -1 and answers true.
   // A failed wait counts as a reap with status -1, its error in *pError.
   // With WNOHANG, false while the child runs.
   bool reap(int options, Error* pError);

   // Once a child on pipes exists: the parent's ends become its
   // descriptors, and the child's ends are closed.
   void adoptPipes(pid_t child, const impl::ChildSetup& setup);
};

namespace impl {

// Everything the new process needs, built by the parent before the child
// exists: a threaded parent may fork while another thread holds the
// allocator's lock, so a forked child must not allocate on its way to exec.
struct ChildSetup
{
   ChildSetup(const std::string& exe, const std::vector<std::string>& args,
              const ProcessOptions& options);

   // The options' environment, or this process's as it stands at the call:
   // in a forked child, after its hook has changed it.
   char** environment() const;
   // Where the child's standard error goes.
   int stdErrTarget() const;

   const ProcessOptions& options;
   const char* exe;
   ProcessArgs argv;
   std::unique_ptr<ProcessArgs> pEnvironment;
   std::string workingDirectory;
   // Null: the program runs in the inherited directory.
   const char* directory;
   // The program's mask: the options' blocked signals, nothing of ours.
   sigset_t signalMask;
   int inPipe[2] = {-1, -1};
   int outPipe[2] = {-1, -1};
   int errPipe[2] = {-1, -1};
};

// Makes the three pipes of a child; when one fails, those made are closed.
Error openPipes(ChildSetup* pSetup);
void closePipes(ChildSetup* pSetup);

void closePipe(int fd, const ErrorLocation& location);

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
