#include <core/system/Process.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <core/system/PosixCall.hpp>

#include "ChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

// exec with a null array is not portable; an empty list gets an empty array.
char* s_emptyEnvironment[] = {nullptr};

std::vector<std::string> argumentList(const std::string& exe, const std::vector<std::string>& args)
{
   std::vector<std::string> list;
   list.reserve(args.size() + 1);
   list.push_back(exe);
   list.insert(list.end(), args.begin(), args.end());
   return list;
}

// The one way a child on pipes starts. The parent's memory is not copied,
// which on the daemon's one loop cost milliseconds a child, and the parent
// is held until the exec, so no descriptor it closes meanwhile lives on in a
// child that has not yet reached it. A directory or program that cannot be
// entered or run is then the caller's error, not the child's status. The
// attributes put in place what a forked child would set up itself: its
// group or session, its signal mask, which exec keeps, and the default
// action of every signal, where exec would keep what this process ignores.
// (The C library still hands its own two real-time signals, 32 and 33, on
// ignored: no program may use them.)
Error spawnChild(const impl::ChildSetup& setup, pid_t* pPid)
{
   const ProcessOptions& options = setup.options;
   posix_spawn_file_actions_t actions;
   ::posix_spawn_file_actions_init(&actions);
   ::posix_spawn_file_actions_adddup2(&actions, setup.inPipe[0], STDIN_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, setup.outPipe[1], STDOUT_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, setup.stdErrTarget(), STDERR_FILENO);
   ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
   if (setup.directory)
      ::posix_spawn_file_actions_addchdir_np(&actions, setup.directory);

   posix_spawnattr_t attributes;
   ::posix_spawnattr_init(&attributes);
   ::posix_spawnattr_setsigmask(&attributes, &setup.signalMask);
   sigset_t everySignal;
   ::sigfillset(&everySignal);
   ::posix_spawnattr_setsigdefault(&attributes, &everySignal);
   short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
   if (options.newSession)
      flags |= POSIX_SPAWN_SETSID;
   else if (options.ownProcessGroup)
      flags |= POSIX_SPAWN_SETPGROUP;
   ::posix_spawnattr_setflags(&attributes, flags);

   const int result = ::posix_spawn(pPid, setup.exe, &actions, &attributes, setup.argv.args(),
                                    setup.environment());
   ::posix_spawnattr_destroy(&attributes);
   ::posix_spawn_file_actions_destroy(&actions);
   if (result == 0)
      return Success();
   Error error = systemError(result, ERROR_LOCATION);
   error.addProperty("exe", setup.exe);
   if (setup.directory)
      error.addProperty("dir", setup.directory);
   return error;
}

int exitStatusFromWaitStatus(int status)
{
   if ((status & 0x7f) == 0)
      return (status >> 8) & 0xff;
   return status;
}

} // anonymous namespace

namespace impl {

ChildSetup::ChildSetup(const std::string& exeName, const std::vector<std::string>& args,
                       const ProcessOptions& childOptions)
    : options(childOptions), exe(exeName.c_str()), argv(argumentList(exeName, args)),
      workingDirectory(childOptions.workingDirectory.empty()
                           ? std::string()
                           : childOptions.workingDirectory.absolutePath()),
      directory(workingDirectory.empty() ? nullptr : workingDirectory.c_str())
{
   if (options.environment)
   {
      std::vector<std::string> entries;
      entries.reserve(options.environment->size());
      for (const auto& variable : *options.environment)
         entries.push_back(variable.first + "=" + variable.second);
      pEnvironment.reset(new ProcessArgs(entries));
   }
   ::sigemptyset(&signalMask);
   for (SignalType signal : options.blockedSignals)
   {
      const int number = signalNumber(signal);
      if (number > 0)
         ::sigaddset(&signalMask, number);
   }
}

char** ChildSetup::environment() const
{
   if (!pEnvironment)
      return environ;
   return pEnvironment->args() ? pEnvironment->args() : s_emptyEnvironment;
}

int ChildSetup::stdErrTarget() const
{
   return options.mergeStderrIntoStdout ? outPipe[1] : errPipe[1];
}

Error openPipes(ChildSetup* pSetup)
{
   for (int* pipe : {pSetup->inPipe, pSetup->outPipe, pSetup->errPipe})
   {
      Error error = posixCall<int>([pipe] { return ::pipe(pipe); }, ERROR_LOCATION);
      if (error)
      {
         closePipes(pSetup);
         return error;
      }
   }
   return Success();
}

void closePipes(ChildSetup* pSetup)
{
   for (int* pipe : {pSetup->inPipe, pSetup->outPipe, pSetup->errPipe})
   {
      for (int end : {0, 1})
      {
         if (pipe[end] != -1)
            closePipe(pipe[end], ERROR_LOCATION);
         pipe[end] = -1;
      }
   }
}

void closePipe(int fd, const ErrorLocation& location)
{
   safePosixCall<int>([fd] { return ::close(fd); }, location);
}

} // namespace impl

void ChildProcess::Impl::closeDescriptors(const ErrorLocation& location)
{
   closeInput(location);
   for (int* pFd : {&stdOutFd, &stdErrFd})
   {
      if (*pFd >= 0)
         impl::closePipe(*pFd, location);
      *pFd = -1;
   }
}

void ChildProcess::Impl::closeInput(const ErrorLocation& location)
{
   if (stdInFd >= 0 && stdInFd != stdOutFd)
      impl::closePipe(stdInFd, location);
   stdInFd = -1;
}

bool ChildProcess::Impl::reap(int options, Error* pError)
{
   if (reaped)
      return true;

   int status = 0;
   pid_t result = -1;
   int waitErrno = ECHILD;
   // Never waitpid(-1): without a child of ours there is nothing to wait for.
   if (pid > 0)
   {
      do
      {
         result = ::waitpid(pid, &status, options);
      } while (result == -1 && errno == EINTR);
      waitErrno = errno;
      if (result == 0)
         return false;
   }

   if (result == -1)
   {
      exitStatus = -1;
      *pError = systemError(waitErrno, ERROR_LOCATION);
   }
   else
   {
      exitStatus = exitStatusFromWaitStatus(status);
   }
   pid = -1;
   reaped = true;
   return true;
}

void ChildProcess::Impl::adoptPipes(pid_t child, const impl::ChildSetup& setup)
{
   impl::closePipe(setup.inPipe[0], ERROR_LOCATION);
   impl::closePipe(setup.outPipe[1], ERROR_LOCATION);
   impl::closePipe(setup.errPipe[1], ERROR_LOCATION);
   pid = child;
   stdInFd = setup.inPipe[1];
   stdOutFd = setup.outPipe[0];
   stdErrFd = setup.errPipe[0];
}

ProcessArgs::ProcessArgs(const std::vector<std::string>& args)
    : argCount_(args.size()), args_(new char*[args.size() + 1])
{
   for (std::size_t i = 0; i < argCount_; ++i)
   {
      args_[i] = new char[args[i].size() + 1];
      std::memcpy(args_[i], args[i].c_str(), args[i].size() + 1);
   }
   args_[argCount_] = nullptr;
}

ProcessArgs::~ProcessArgs()
{
   for (std::size_t i = 0; i < argCount_; ++i)
      delete[] args_[i];
   delete[] args_;
}

ChildProcess::ChildProcess() : pImpl_(new Impl) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::init(const std::string& exe, const std::vector<std::string>& args,
                        const ProcessOptions& options)
{
   exe_ = exe;
   args_ = args;
   options_ = options;
}

Error ChildProcess::run()
{
   if (options_.pseudoterminal || options_.afterForkHook)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);

   impl::ChildSetup setup(exe_, args_, options_);
   Error error = impl::openPipes(&setup);
   if (error)
      return error;
   pid_t pid = -1;
   error = spawnChild(setup, &pid);
   if (error)
   {
      impl::closePipes(&setup);
      return error;
   }
   pImpl_->adoptPipes(pid, setup);
   return Success();
}

Error ChildProcess::terminate()
{
   return sendSignal(SIGTERM);
}

Error ChildProcess::kill()
{
   return sendSignal(SIGKILL);
}

Error ChildProcess::sendSignal(int signalNumber)
{
   const pid_t pid = pImpl_->pid;
   if (pid == -1)
      return systemError(ESRCH, ERROR_LOCATION);

   // The group is addressed by the child's pid itself: asking the system for
   // the child's group could answer with ours when the child has not yet
   // left it. Until the child has made its group, there is no such group and
   // the child alone is signalled. A group that refuses the signal (EPERM: a
   // member took another identity) has been asked all the same.
   if (leadsOwnGroup())
   {
      if (::kill(-pid, signalNumber) == 0 || errno == EPERM)
         return Success();
      if (errno != ESRCH)
         return systemError(errno, ERROR_LOCATION);
   }
   // ESRCH: the child has ended and was reaped elsewhere (the kernel, in a
   // process that lets it discard its children's exits): nothing is left to
   // signal.
   if (::kill(pid, signalNumber) == 0 || errno == ESRCH)
      return Success();
   return systemError(errno, ERROR_LOCATION);
}

} // namespace system
} // namespace core
} // namespace vexmoor
