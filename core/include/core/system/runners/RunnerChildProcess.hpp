// The runners' child: a ChildProcess that may run a shell command line and is forked where a
// spawn cannot set it up (a pseudo-terminal, an afterForkHook). It owns its process and
// descriptors; one thread uses it, and its callbacks through ProcessOperations.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_RUNNER_CHILD_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_RUNNER_CHILD_PROCESS_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace core {
namespace system {

// What a callback may do to its child.
class ProcessOperations
{
public:
   virtual ~ProcessOperations() = default;
   virtual Error writeToStdin(const std::string& input, bool eof) = 0;
   virtual Error ptySetSize(int cols, int rows) = 0;
   virtual Error ptyInterrupt() = 0;
   virtual Error terminate() = 0;
};

class RunnerChildProcess : public ChildProcess, public ProcessOperations
{
public:
   // The program form: stdOutFile and stdErrFile have no effect, which is
   // logged.
   RunnerChildProcess(const std::string& exe, const std::vector<std::string>& args,
                      const ProcessOptions& options);
   // The shell-command form: /bin/sh -c with the line and the redirections of
   // the options' stdOutFile and stdErrFile.
   RunnerChildProcess(const std::string& commandLine, const ProcessOptions& options);

   // Starts the child: spawned as every child is, or forked for a
   // pseudo-terminal or an afterForkHook. A forked child logs what it cannot
   // set up through the writers it inherited; it ends with exit status 1 when
   // it cannot enter its directory or run its program.
   Error run();

   // Blocking: one write of the whole input; a short write is EIO. With eof
   // the input is closed afterwards.
   Error writeToStdin(const std::string& input, bool eof) override;
   // EOPNOTSUPP without a pseudo-terminal.
   Error ptySetSize(int cols, int rows) override;
   Error ptyInterrupt() override;
   // As ChildProcess::terminate, except that a pseudo-terminal child that is
   // already gone is the failure of looking its group up.
   Error terminate() override;
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
