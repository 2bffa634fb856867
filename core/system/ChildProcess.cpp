#include <core/system/Process.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <core/Log.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/ShellUtils.hpp>
#include <core/system/Signals.hpp>

#include "ChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

// Output is read in chunks of this size into a buffer on the stack.
constexpr std::size_t kReadChunkSize = 512;

// Everything the new process needs, built by the parent before the fork: a
// threaded parent may fork while another thread holds the allocator's lock,
// so the child must not allocate on its way to exec.
struct ChildSetup
{
   const ProcessOptions* pOptions = nullptr;
   bool pseudoterminal = false;
   int inPipe[2] = {-1, -1};
   int outPipe[2] = {-1, -1};
   int errPipe[2] = {-1, -1};
   const char* exe = nullptr;
   char** argv = nullptr;
   // Null: the program inherits this process's environment.
   char** envp = nullptr;
   // Null: the program runs in the inherited directory.
   const char* workingDirectory = nullptr;
};

void setUpPseudoterminal()
{
   struct termios modes = {};
   Error error =
       posixCall<int>([&modes] { return ::tcgetattr(STDIN_FILENO, &modes); }, ERROR_LOCATION);
   if (error)
   {
      LOG_ERROR(error);
      return;
   }
   ::cfmakeraw(&modes);
   // Raw, except that the interrupt character still raises SIGINT.
   modes.c_lflag |= ISIG;
   safePosixCall<int>([&modes] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &modes); },
                      ERROR_LOCATION);
}

void setUpPipes(const ChildSetup& setup, bool mergeStderrIntoStdout)
{
   impl::closePipe(setup.inPipe[1], ERROR_LOCATION);
   impl::closePipe(setup.outPipe[0], ERROR_LOCATION);
   impl::closePipe(setup.errPipe[0], ERROR_LOCATION);

   const int in = setup.inPipe[0];
   const int out = setup.outPipe[1];
   const int err = mergeStderrIntoStdout ? setup.outPipe[1] : setup.errPipe[1];
   safePosixCall<int>([in] { return ::dup2(in, STDIN_FILENO); }, ERROR_LOCATION);
   safePosixCall<int>([out] { return ::dup2(out, STDOUT_FILENO); }, ERROR_LOCATION);
   safePosixCall<int>([err] { return ::dup2(err, STDERR_FILENO); }, ERROR_LOCATION);
}

// The new process from the fork to exec. It never returns into the caller's
// code: every way out ends the process, a failure with status 1 after it has
// been logged through the inherited writers.
[[noreturn]] void runChild(const ChildSetup& setup)
{
   try
   {
      const ProcessOptions& options = *setup.pOptions;
      if (options.afterForkHook)
         options.afterForkHook();

      // forkpty has already made a pseudo-terminal child a session leader.
      if (!setup.pseudoterminal)
      {
         if (options.newSession)
            safePosixCall<pid_t>([] { return ::setsid(); }, ERROR_LOCATION);
         else if (options.ownProcessGroup)
            safePosixCall<int>([] { return ::setpgid(0, 0); }, ERROR_LOCATION);
      }

      Error error = clearSignalMask();
      if (error)
         LOG_ERROR(error);

      if (setup.pseudoterminal)
         setUpPseudoterminal();
      else
         setUpPipes(setup, options.mergeStderrIntoStdout);

      error = closeNonStdFileDescriptors();
      if (error)
         LOG_ERROR(error);

      // Running the program somewhere else than asked could make it act on
      // the wrong files.
      if (setup.workingDirectory && ::chdir(setup.workingDirectory) == -1)
      {
         LOG_ERROR(systemError(errno, "Error changing directory", ERROR_LOCATION));
         ::_exit(1);
      }

      if (setup.envp)
         ::execve(setup.exe, setup.argv, setup.envp);
      else
         ::execv(setup.exe, setup.argv);

      error = systemError(errno, ERROR_LOCATION);
      error.addProperty("exe", setup.exe);
      LOG_ERROR(error);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
   // Not exit: the parent's atexit handlers and stdio buffers are not ours.
   ::_exit(1);
}

// A child with nothing of ours to run before exec is spawned rather than
// forked: the parent's memory is not copied, which on the daemon's one loop
// cost milliseconds a child, and the parent is held until the exec, so no
// descriptor it closes meanwhile lives on in a child that has not yet reached
// it. A directory or program that cannot be entered or run is then the
// caller's error, not the child's status.
Error spawnChild(const ChildSetup& setup, pid_t* pPid)
{
   const ProcessOptions& options = *setup.pOptions;
   posix_spawn_file_actions_t actions;
   ::posix_spawn_file_actions_init(&actions);
   const int err = options.mergeStderrIntoStdout ? setup.outPipe[1] : setup.errPipe[1];
   ::posix_spawn_file_actions_adddup2(&actions, setup.inPipe[0], STDIN_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, setup.outPipe[1], STDOUT_FILENO);
   ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
   ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
   if (setup.workingDirectory)
      ::posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory);

   posix_spawnattr_t attributes;
   ::posix_spawnattr_init(&attributes);
   sigset_t none;
   ::sigemptyset(&none);
   ::posix_spawnattr_setsigmask(&attributes, &none);
   short flags = POSIX_SPAWN_SETSIGMASK;
   if (options.newSession)
      flags |= POSIX_SPAWN_SETSID;
   else if (options.ownProcessGroup)
      flags |= POSIX_SPAWN_SETPGROUP;
   ::posix_spawnattr_setflags(&attributes, flags);

   const int result = ::posix_spawn(pPid, setup.exe, &actions, &attributes, setup.argv,
                                    setup.envp ? setup.envp : environ);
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

void closePipe(int fd, const ErrorLocation& location)
{
   safePosixCall<int>([fd] { return ::close(fd); }, location);
}

void closePipe(int fd[2], const ErrorLocation& location)
{
   closePipe(fd[0], location);
   closePipe(fd[1], location);
}

void setNonBlocking(int fd)
{
   if (fd < 0)
      return;
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags != -1 && !(flags & O_NONBLOCK))
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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

void ChildProcess::init(const std::string& commandLine, const ProcessOptions& options)
{
   std::string command = commandLine;
   if (!options.stdOutFile.empty())
      command += " > " + shell_utils::escape(options.stdOutFile);
   if (!options.stdErrFile.empty())
      command += " 2> " + shell_utils::escape(options.stdErrFile);
   init("/bin/sh", {"-c", command}, options);
}

Error ChildProcess::run()
{
   Impl& child = *pImpl_;

   std::vector<std::string> argList;
   argList.reserve(args_.size() + 1);
   argList.push_back(exe_);
   argList.insert(argList.end(), args_.begin(), args_.end());
   ProcessArgs argv(argList);

   std::unique_ptr<ProcessArgs> pEnvironment;
   // execve with a null array is not portable; an empty list gets an empty array.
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

   ChildSetup setup;
   setup.pOptions = &options_;
   setup.pseudoterminal = static_cast<bool>(options_.pseudoterminal);
   setup.exe = exe_.c_str();
   setup.argv = argv.args();
   if (pEnvironment)
      setup.envp = pEnvironment->args() ? pEnvironment->args() : emptyEnvironment;
   if (!workingDirectory.empty())
      setup.workingDirectory = workingDirectory.c_str();

   if (options_.pseudoterminal)
   {
      struct winsize size = {};
      size.ws_row = static_cast<unsigned short>(options_.pseudoterminal->rows);
      size.ws_col = static_cast<unsigned short>(options_.pseudoterminal->cols);
      int master = -1;
      pid_t pid = -1;
      Error error = posixCall<pid_t>([&] { return ::forkpty(&master, nullptr, nullptr, &size); },
                                     ERROR_LOCATION, &pid);
      if (error)
         return error;
      if (pid == 0)
         runChild(setup);

      child.pid = pid;
      child.stdInFd = master;
      child.stdOutFd = master;
      child.ptyFd = master;
      child.stdErrFd = -1;
      return Success();
   }

   Error error = posixCall<int>([&] { return ::pipe(setup.inPipe); }, ERROR_LOCATION);
   if (error)
      return error;
   error = posixCall<int>([&] { return ::pipe(setup.outPipe); }, ERROR_LOCATION);
   if (error)
   {
      impl::closePipe(setup.inPipe, ERROR_LOCATION);
      return error;
   }
   error = posixCall<int>([&] { return ::pipe(setup.errPipe); }, ERROR_LOCATION);
   if (error)
   {
      impl::closePipe(setup.inPipe, ERROR_LOCATION);
      impl::closePipe(setup.outPipe, ERROR_LOCATION);
      return error;
   }

   pid_t pid = -1;
   if (options_.afterForkHook)
      error = posixCall<pid_t>([] { return ::fork(); }, ERROR_LOCATION, &pid);
   else
      error = spawnChild(setup, &pid);
   if (error)
   {
      impl::closePipe(setup.inPipe, ERROR_LOCATION);
      impl::closePipe(setup.outPipe, ERROR_LOCATION);
      impl::closePipe(setup.errPipe, ERROR_LOCATION);
      return error;
   }
   if (pid == 0)
      runChild(setup);

   impl::closePipe(setup.inPipe[0], ERROR_LOCATION);
   impl::closePipe(setup.outPipe[1], ERROR_LOCATION);
   impl::closePipe(setup.errPipe[1], ERROR_LOCATION);
   child.pid = pid;
   child.stdInFd = setup.inPipe[1];
   child.stdOutFd = setup.outPipe[0];
   child.stdErrFd = setup.errPipe[0];
   child.ptyFd = -1;
   return Success();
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

SyncChildProcess::SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const ProcessOptions& options)
{
   init(exe, args, options);
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_ERROR_MESSAGE("stdOutFile/stdErrFile options cannot be used with runProgram");
}

SyncChildProcess::SyncChildProcess(const std::string& commandLine, const ProcessOptions& options)
{
   init(commandLine, options);
}

namespace {

// Feeds the input while reading both outputs as they come, so that a child
// that writes before it reads (or the other way round) cannot stall on a
// full pipe. The input is closed once written, at once when empty. Ends at
// the end of both outputs or at the first error; *pInputFailed tells a
// failed input write apart.
Error exchange(ChildProcess::Impl& child, const std::string& input, std::string* pStdOut,
               std::string* pStdErr, bool* pInputFailed)
{
   impl::setNonBlocking(child.stdInFd);
   impl::setNonBlocking(child.stdOutFd);
   impl::setNonBlocking(child.stdErrFd);

   std::size_t written = 0;
   if (input.empty())
      child.closeInput(ERROR_LOCATION);

   while (child.stdInFd >= 0 || child.stdOutFd >= 0 || child.stdErrFd >= 0)
   {
      // poll passes over an entry whose descriptor is closed (-1), and
      // reports nothing for it.
      struct pollfd fds[] = {
          {child.stdInFd, POLLOUT, 0}, {child.stdOutFd, POLLIN, 0}, {child.stdErrFd, POLLIN, 0}};
      Error error = posixCall<int>([&] { return ::poll(fds, 3, -1); }, ERROR_LOCATION);
      if (error)
         return error;

      if (fds[0].revents != 0)
      {
         ssize_t bytesWritten = 0;
         const int fd = child.stdInFd;
         error = posixCall<ssize_t>(
             [&] { return ::write(fd, input.data() + written, input.size() - written); },
             ERROR_LOCATION, &bytesWritten);
         if (error && error.code().value() != EAGAIN)
         {
            *pInputFailed = true;
            return error;
         }
         if (!error)
            written += static_cast<std::size_t>(bytesWritten);
         if (written == input.size())
            child.closeInput(ERROR_LOCATION);
      }

      const std::pair<int*, std::string*> outputs[] = {{&child.stdOutFd, pStdOut},
                                                       {&child.stdErrFd, pStdErr}};
      for (std::size_t i = 0; i < 2; ++i)
      {
         if (fds[i + 1].revents == 0)
            continue;
         int* pFd = outputs[i].first;
         bool eof = false;
         error = impl::readPipe(*pFd, outputs[i].second, &eof);
         if (error)
            return error;
         if (eof)
         {
            impl::closePipe(*pFd, ERROR_LOCATION);
            *pFd = -1;
         }
      }
   }
   return Success();
}

} // anonymous namespace

Error SyncChildProcess::run(const std::string& input, ProcessResult* pResult)
{
   if (options().pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);

   Error error = ChildProcess::run();
   if (error)
      return error;

   ProcessResult unused;
   ProcessResult& result = pResult ? *pResult : unused;
   bool inputFailed = false;
   error = exchange(impl(), input, &result.stdOut, &result.stdErr, &inputFailed);
   if (error)
   {
      if (inputFailed)
      {
         Error terminateError = terminate();
         if (terminateError)
            LOG_ERROR(terminateError);
      }
      // A child still writing must not stall the wait on a full pipe: with
      // our ends closed its writes fail instead.
      impl().closeDescriptors(ERROR_LOCATION);
   }

   Error waitError = waitForExit(&result.exitStatus);
   if (waitError)
   {
      if (error)
         LOG_ERROR(waitError);
      else
         error = waitError;
   }

   if (!pResult)
   {
      if (error)
         LOG_ERROR(error);
      return Success();
   }
   return error;
}

Error SyncChildProcess::readStdOut(std::string* pOutput)
{
   return impl::readPipe(impl().stdOutFd, pOutput);
}

Error SyncChildProcess::readStdErr(std::string* pOutput)
{
   return impl::readPipe(impl().stdErrFd, pOutput);
}

Error SyncChildProcess::waitForExit(int* pExitStatus)
{
   Impl& child = impl();
   Error error;
   child.reap(0, &error);
   child.closeDescriptors(ERROR_LOCATION);
   *pExitStatus = child.exitStatus;
   // ECHILD: the child was reaped elsewhere (or never started).
   if (error && error.code().value() != ECHILD)
      return error;
   return Success();
}

} // namespace system
} // namespace core
} // namespace vexmoor
