// Child processes: an executable run as a child of this process over three
// pipes or one pseudo-terminal. A child object owns its process and the
// parent's descriptors; it is used by one thread only. Every child on pipes
// starts the one way, spawned (posix_spawn): the event loop's children here,
// and the blocking and polled children of the runners library, which add the
// shell-command form and the forked children a spawn cannot set up.
#ifndef VEXMOOR_CORE_SYSTEM_PROCESS_HPP
#define VEXMOOR_CORE_SYSTEM_PROCESS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/Environment.hpp>
#include <core/system/Signals.hpp>

namespace vexmoor {
namespace core {
namespace system {

// The system's process id, as the process queries and the monitor's /proc
// reader hold it.
using PidType = std::int32_t;
static_assert(sizeof(PidType) == sizeof(pid_t), "PidType must hold a pid_t");

struct Pseudoterminal
{
   int cols = 0;
   int rows = 0;
};

struct ProcessOptions
{
   // Present: exactly these variables, in order; absent: the parent's environment.
   std::optional<EnvironmentList> environment;
   // Pipe mode only: a pseudo-terminal child always leads a new session.
   bool ownProcessGroup = false;
   bool newSession = false;
   std::optional<Pseudoterminal> pseudoterminal;
   bool mergeStderrIntoStdout = false;
   // Shell-command form only: redirections added to the command line.
   FilePath stdOutFile;
   FilePath stdErrFile;
   // Runs in the child first of all after the fork. Only the runners fork
   // such a child; the loop's children refuse it.
   std::function<void()> afterForkHook;
   FilePath workingDirectory;
   // The program starts with these blocked, a mask that survives exec: sent
   // to it, they wait unanswered for as long as it keeps them blocked (most
   // programs never unblock them). The parent's mask is never inherited.
   std::vector<SignalType> blockedSignals;
};

struct ProcessResult
{
   std::string stdOut;
   std::string stdErr;
   // The exit code, or the raw wait status of a child ended by a signal
   // (signal number, plus 128 for a core dump); -1 when waiting failed.
   int exitStatus = -1;
};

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

// The NULL-terminated array of C strings that exec takes. Built before the
// fork, so that the child has nothing to allocate.
class ProcessArgs : boost::noncopyable
{
public:
   explicit ProcessArgs(const std::vector<std::string>& args);
   virtual ~ProcessArgs();

   // Null when the list was empty.
   char** args() const { return argCount_ > 0 ? args_ : nullptr; }
   std::size_t argCount() const { return argCount_; }

private:
   std::size_t argCount_;
   char** args_;
};

// The mechanics shared by the blocking and the polled child. Destroying the
// object neither signals nor reaps the child and closes no descriptor: the
// reap closes them.
class ChildProcess : public ProcessOperations, private boost::noncopyable
{
public:
   ~ChildProcess() override;

   // Starts the child; Success says only that it exists. A child on pipes is
   // spawned: a directory or program it cannot enter or run is run's error.
   // One that needs code of this process between the fork and exec (a
   // pseudo-terminal's set-up, an afterForkHook) is forked by the runners
   // that offer it (startForked); it ends with exit status 1 when it cannot
   // set itself up or run its program.
   Error run();

   // Blocking: one write of the whole input; a short write is EIO. With eof
   // the input is closed afterwards.
   Error writeToStdin(const std::string& input, bool eof) override;
   Error ptySetSize(int cols, int rows) override;
   Error ptyInterrupt() override;
   // SIGTERM to the child's process group when it has one (a pseudo-terminal
   // child, newSession, ownProcessGroup), else to the child; ESRCH once it
   // has been reaped. The child may catch or ignore the signal.
   Error terminate() override;
   // The same with SIGKILL, which nothing can catch or ignore.
   Error kill();

   // The parent's side of the child, and what a new process is given:
   // defined where they are implemented, so only the implementation can look
   // inside.
   struct Impl;
   struct Setup;

protected:
   ChildProcess();

   void init(const std::string& exe, const std::vector<std::string>& args,
             const ProcessOptions& options);

   const ProcessOptions& options() const { return options_; }
   // Whether the child leads a process group of its own, which terminate and
   // kill signal whole.
   bool leadsOwnGroup() const;

   Impl& impl() const { return *pImpl_; }

   // Starts a child that spawning cannot set up, filling impl(). None here:
   // EOPNOTSUPP.
   virtual Error startForked(const Setup& setup);

private:
   Error sendSignal(int signalNumber);

   std::unique_ptr<Impl> pImpl_;
   std::string exe_;
   std::vector<std::string> args_;
   ProcessOptions options_;
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
