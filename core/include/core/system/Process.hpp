// A child process spawned (posix_spawn) on three pipes: its object owns the process and the
// parent's ends, and one thread drives it through a derived class that serves the pipes (the
// event loop's LoopChildProcess, the runners' children, which also fork what a spawn cannot).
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
   // Present: exactly these variables, in order; absent: the parent's
   // environment as it stands when the program starts (after afterForkHook).
   std::optional<EnvironmentList> environment;
   // Pipe mode only: a pseudo-terminal child always leads a new session.
   bool ownProcessGroup = false;
   bool newSession = false;
   std::optional<Pseudoterminal> pseudoterminal;
   bool mergeStderrIntoStdout = false;
   // Shell-command form only: redirections added to the command line.
   FilePath stdOutFile;
   FilePath stdErrFile;
   // Runs in the child first of all after the fork, with every signal held
   // back. Only the runners fork such a child; the loop's children refuse it.
   std::function<void()> afterForkHook;
   FilePath workingDirectory;
   // The program starts with these blocked, a mask that survives exec: sent
   // to it, they wait unanswered for as long as it keeps them blocked (most
   // programs never unblock them). The parent's mask is never inherited, nor
   // what it ignores or handles: every signal starts with its default action
   // (a program that ignored SIGPIPE would write to a closed pipe for good).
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

// Destroying the object neither signals nor reaps the child and closes no
// descriptor: the reap closes them.
class ChildProcess : private boost::noncopyable
{
public:
   virtual ~ChildProcess();

   // Spawns the child; Success says only that it exists, and a directory or
   // program it cannot enter or run is run's error. A pseudo-terminal or an
   // afterForkHook needs a fork: EOPNOTSUPP here, the runners offer it.
   Error run();

   // SIGTERM to the child's process group when it leads one (newSession,
   // ownProcessGroup, a pseudo-terminal), else to the child; a child that is
   // already gone counts as signalled, and so does a group that refuses it
   // (EPERM). ESRCH once the child has been reaped. The child may catch or
   // ignore the signal.
   Error terminate();
   // The same with SIGKILL, which nothing can catch or ignore.
   Error kill();

   // The parent's side of the child: defined where it is implemented, so
   // only the implementation can look inside.
   struct Impl;

protected:
   ChildProcess();

   void init(const std::string& exe, const std::vector<std::string>& args,
             const ProcessOptions& options);

   const std::string& exe() const { return exe_; }
   const std::vector<std::string>& args() const { return args_; }
   const ProcessOptions& options() const { return options_; }
   bool leadsOwnGroup() const
   {
      return options_.pseudoterminal || options_.newSession || options_.ownProcessGroup;
   }

   Impl& impl() const { return *pImpl_; }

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
