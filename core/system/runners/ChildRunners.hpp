// What the runners' children share beyond the base's mechanics: the
// shell-command form, starting a child by a fork where spawning cannot set it
// up, and reading an output.
// Not installed: no code outside core/system/runners includes it.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_CHILD_RUNNERS_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_CHILD_RUNNERS_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>

#include "../ChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace impl {

constexpr const char* kShell = "/bin/sh";

// The arguments of kShell for a command line: "-c" and the line, with the
// redirections of the options' output files (stdOutFile, stdErrFile).
std::vector<std::string> shellCommandArgs(const std::string& commandLine,
                                          const ProcessOptions& options);

// Forks the child of a pseudo-terminal (forkpty) or of an afterForkHook and
// fills *pChild. The new process sets itself up as a spawned one is set up,
// logging what fails through the inherited writers; only a failed exec ends
// it, with status 1.
Error forkChild(const ChildProcess::Setup& setup, ChildProcess::Impl* pChild);

// Reads until end of file, an error or (non-blocking) an empty pipe; EIO on a
// terminal is the end of a pseudo-terminal child's output.
Error readPipe(int fd, std::string* pOutput, bool* pEof = nullptr);

// Failures are ignored: a descriptor left blocking only costs a wait.
void setNonBlocking(int fd);

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
