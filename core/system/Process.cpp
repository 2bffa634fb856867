#include <core/system/Process.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <core/system/PosixCall.hpp>

#include "ChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

sigset_t signalMaskOf(const ProcessOptions& options)
{
   sigset_t mask;
   ::sigemptyset(&mask);
   for (SignalType signal : options.blockedSignals)
   {
      const int number = signalNumber(signal);
      if (number > 0)
         ::sigaddset(&mask, number);
   }
   return mask;
}

// The one way a child on pipes starts. The parent's memory is not copied,
// which on the daemon's one loop cost milliseconds a child, and the parent
// is held until the exec, so no descriptor it closes meanwhile lives on in a
// child that has not yet reached it. A directory or program that cannot be
// entered or run is then the caller's error, not the child's status. The
// attributes put in place what a forked child would set up itself: its
// group or session, and its signal mask, which exec keeps.
Error spawnChild(const ChildProcess::Setup& setup, pid_t* pPid)
{
   const ProcessOptions& options = *setup.pOptions;
   posix_spawn_file_actions_t actions;
   ::posix_spawn_file_actions_init(&actions);
   ::posix_spawn_file_actions_adddup2(&actions, setup.inPipe[0], STDIN_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, setup.outPipe[1], STDOUT_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, setup.stdErrTarget(), STDERR_FILENO);
   ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
   if (setup.workingDirectory)
      ::posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory);

   posix_spawnattr_t attributes;
   ::posix_spawnattr_init(&attributes);
   ::posix_spawnattr_setsigmask(&attributes, &setup.signalMask);
   short flags = POSIX_SPAWN_SETSIGMASK;
   if (options.newSession)
      flags |= POSIX_SPAWN_SETSID;
   else if (options.ownProcessGroup)
      flags |= POSIX_SPAWN_SETPGROUP;
   ::posix_spawnattr_setflags(&attributes, flags);

   const int result = ::posix_spawn(pPid, setup.exe, &actions, &attributes, setup.argv, setup.envp);
   ::posix_spawnattr_destroy(&attributes);
   ::posix_spawn_file_actions_destroy(&actions);
   if (result == 0)
      return Success();
   Error error = systemError(result, ERROR_LOCATION);
   error.addProperty("exe", setup.exe);
   if (setup.workingDirectory)
      error.addProperty("dir", setup.workingDirectory);
   return error;
}

} // anonymous namespace

namespace impl {

Error openPipes(ChildProcess::Setup* pSetup)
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

void closePipes(ChildProcess::Setup* pSetup)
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

void closePipe(int fd[2], const ErrorLocation& location)
{
   closePipe(fd[0], location);
   closePipe(fd[1], location);
}

int exitStatusFromWaitStatus(int status)
{
   if ((status & 0x7f) == 0)
      return (status >> 8) & 0xff;
   return status;
}

} // namespace impl

void ChildProcess::Impl::closeDescriptors(const ErrorLocation& location)
{
   if (ptyFd != -1)
   {
      impl::closePipe(ptyFd, location);
      ptyFd = -1;
      stdInFd = -1;
      stdOutFd = -1;
      return;
   }
   for (int* pFd : {&stdInFd, &stdOutFd, &stdErrFd})
   {
      if (*pFd >= 0)
      {
         impl::closePipe(*pFd, location);
         *pFd = -1;
      }
   }
}

void ChildProcess::Impl::closeInput(const ErrorLocation& location)
{
   if (stdInFd < 0)
      return;
   // On a pseudo-terminal the input is the master, which still carries the
   // output: it is only given up for writing, and closed at the reap.
   if (stdInFd != ptyFd)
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
      exitStatus = impl::exitStatusFromWaitStatus(status);
   }
   pid = -1;
   reaped = true;
   return true;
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

int ChildProcess::Setup::stdErrTarget() const
{
   return pOptions->mergeStderrIntoStdout ? outPipe[1] : errPipe[1];
}

void ChildProcess::Impl::adoptPipes(pid_t child, const Setup& setup)
{
   impl::closePipe(setup.inPipe[0], ERROR_LOCATION);
   impl::closePipe(setup.outPipe[1], ERROR_LOCATION);
   impl::closePipe(setup.errPipe[1], ERROR_LOCATION);
   pid = child;
   stdInFd = setup.inPipe[1];
   stdOutFd = setup.outPipe[0];
   stdErrFd = setup.errPipe[0];
   ptyFd = -1;
}

Error ChildProcess::run()
{
   std::vector<std::string> argList;
   argList.reserve(args_.size() + 1);
   argList.push_back(exe_);
   argList.insert(argList.end(), args_.begin(), args_.end());
   ProcessArgs argv(argList);

   std::unique_ptr<ProcessArgs> pEnvironment;
   // exec with a null array is not portable; an empty list gets an empty array.
   char* emptyEnvironment[] = {nullptr};
   if (options_.environment)
   {
      std::vector<std::string> entries;
      entries.reserve(options_.environment->size());
      for (const auto& variable : *options_.environment)
         entries.push_back(variable.first + "=" + variable.second);
      pEnvironment.reset(new ProcessArgs(entries));
   }

   const std::string workingDirectory =
       options_.workingDirectory.empty() ? std::string() : options_.workingDirectory.absolutePath();

   Setup setup;
   setup.pOptions = &options_;
   setup.exe = exe_.c_str();
   setup.argv = argv.args();
   setup.envp = environ;
   if (pEnvironment)
      setup.envp = pEnvironment->args() ? pEnvironment->args() : emptyEnvironment;
   if (!workingDirectory.empty())
      setup.workingDirectory = workingDirectory.c_str();
   setup.signalMask = signalMaskOf(options_);

   if (options_.pseudoterminal || options_.afterForkHook)
      return startForked(setup);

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

Error ChildProcess::startForked(const Setup&)
{
   return systemError(EOPNOTSUPP, ERROR_LOCATION);
}

Error ChildProcess::writeToStdin(const std::string& input, bool eof)
{
   Impl& child = *pImpl_;
   ssize_t written = 0;
   const int fd = child.stdInFd;
   Error error = posixCall<ssize_t>([&] { return ::write(fd, input.data(), input.size()); },
                                    ERROR_LOCATION, &written);
   if (error)
      return error;
   if (eof)
      child.closeInput(ERROR_LOCATION);
   if (static_cast<std::size_t>(written) < input.size())
      return systemError(EIO, ERROR_LOCATION);
   return Success();
}

Error ChildProcess::ptySetSize(int cols, int rows)
{
   if (!options_.pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);
   struct winsize size = {};
   size.ws_row = static_cast<unsigned short>(rows);
   size.ws_col = static_cast<unsigned short>(cols);
   const int fd = pImpl_->ptyFd;
   return posixCall<int>([&] { return ::ioctl(fd, TIOCSWINSZ, &size); }, ERROR_LOCATION);
}

Error ChildProcess::ptyInterrupt()
{
   if (!options_.pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);
   const int fd = pImpl_->ptyFd;
   const char* pByte = &pImpl_->interruptByte;
   return posixCall<ssize_t>([&] { return ::write(fd, pByte, 1); }, ERROR_LOCATION);
}

Error ChildProcess::terminate()
{
   return sendSignal(SIGTERM);
}

Error ChildProcess::kill()
{
   return sendSignal(SIGKILL);
}

bool ChildProcess::leadsOwnGroup() const
{
   return options_.pseudoterminal || options_.newSession || options_.ownProcessGroup;
}

Error ChildProcess::sendSignal(int signalNumber)
{
   const pid_t pid = pImpl_->pid;
   if (pid == -1)
      return systemError(ESRCH, ERROR_LOCATION);

   // The group is addressed by the child's pid itself: asking the system for
   // the child's group could answer with ours when the child has not yet
   // left it. Until the child has made its group, there is no such group and
   // the child alone is signalled.
   if (leadsOwnGroup())
   {
      if (::kill(-pid, signalNumber) == 0)
         return Success();
      // Any other failure means that no member could be signalled.
      if (errno != ESRCH)
         return systemError(errno, ERROR_LOCATION);
   }
   if (::kill(pid, signalNumber) == 0)
      return Success();
   return systemError(errno, ERROR_LOCATION);
}

} // namespace system
} // namespace core
} // namespace vexmoor
