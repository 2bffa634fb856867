#include "ChildRunners.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <core/Log.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/ShellUtils.hpp>

namespace vexmoor {
namespace core {
namespace system {
namespace impl {

namespace {

// Output is read in chunks of this size into a buffer on the stack.
constexpr std::size_t kReadChunkSize = 512;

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

void setUpPipes(const ChildProcess::Setup& setup)
{
   impl::closePipe(setup.inPipe[1], ERROR_LOCATION);
   impl::closePipe(setup.outPipe[0], ERROR_LOCATION);
   impl::closePipe(setup.errPipe[0], ERROR_LOCATION);

   const int in = setup.inPipe[0];
   const int out = setup.outPipe[1];
   const int err = setup.stdErrTarget();
   safePosixCall<int>([in] { return ::dup2(in, STDIN_FILENO); }, ERROR_LOCATION);
   safePosixCall<int>([out] { return ::dup2(out, STDOUT_FILENO); }, ERROR_LOCATION);
   safePosixCall<int>([err] { return ::dup2(err, STDERR_FILENO); }, ERROR_LOCATION);
}

// The new process from the fork to exec. It never returns into the caller's
// code: every way out ends the process, a failure with status 1 after it has
// been logged through the inherited writers.
[[noreturn]] void runChild(const ChildProcess::Setup& setup)
{
   try
   {
      const ProcessOptions& options = *setup.pOptions;
      if (options.afterForkHook)
         options.afterForkHook();

      // forkpty has already made a pseudo-terminal child a session leader.
      if (!options.pseudoterminal)
      {
         if (options.newSession)
            safePosixCall<pid_t>([] { return ::setsid(); }, ERROR_LOCATION);
         else if (options.ownProcessGroup)
            safePosixCall<int>([] { return ::setpgid(0, 0); }, ERROR_LOCATION);
      }

      const int maskResult = ::pthread_sigmask(SIG_SETMASK, &setup.signalMask, nullptr);
      if (maskResult != 0)
         LOG_ERROR(systemError(maskResult, ERROR_LOCATION));

      if (options.pseudoterminal)
         setUpPseudoterminal();
      else
         setUpPipes(setup);

      Error error = closeNonStdFileDescriptors();
      if (error)
         LOG_ERROR(error);

      // Running the program somewhere else than asked could make it act on
      // the wrong files.
      if (setup.workingDirectory && ::chdir(setup.workingDirectory) == -1)
      {
         LOG_ERROR(systemError(errno, "Error changing directory", ERROR_LOCATION));
         ::_exit(1);
      }

      ::execve(setup.exe, setup.argv, setup.envp);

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

} // anonymous namespace

std::vector<std::string> shellCommandArgs(const std::string& commandLine,
                                          const ProcessOptions& options)
{
   std::string command = commandLine;
   if (!options.stdOutFile.empty())
      command += " > " + shell_utils::escape(options.stdOutFile);
   if (!options.stdErrFile.empty())
      command += " 2> " + shell_utils::escape(options.stdErrFile);
   return {"-c", command};
}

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

void setNonBlocking(int fd)
{
   if (fd < 0)
      return;
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags != -1 && !(flags & O_NONBLOCK))
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Error forkChild(const ChildProcess::Setup& setup, ChildProcess::Impl* pChild)
{
   const ProcessOptions& options = *setup.pOptions;
   if (options.pseudoterminal)
   {
      struct winsize size = {};
      size.ws_row = static_cast<unsigned short>(options.pseudoterminal->rows);
      size.ws_col = static_cast<unsigned short>(options.pseudoterminal->cols);
      int master = -1;
      pid_t pid = -1;
      Error error = posixCall<pid_t>([&] { return ::forkpty(&master, nullptr, nullptr, &size); },
                                     ERROR_LOCATION, &pid);
      if (error)
         return error;
      if (pid == 0)
         runChild(setup);

      pChild->pid = pid;
      pChild->stdInFd = master;
      pChild->stdOutFd = master;
      pChild->ptyFd = master;
      pChild->stdErrFd = -1;
      return Success();
   }

   ChildProcess::Setup withPipes = setup;
   Error error = openPipes(&withPipes);
   if (error)
      return error;
   pid_t pid = -1;
   error = posixCall<pid_t>([] { return ::fork(); }, ERROR_LOCATION, &pid);
   if (error)
   {
      closePipes(&withPipes);
      return error;
   }
   if (pid == 0)
      runChild(withPipes);
   pChild->adoptPipes(pid, withPipes);
   return Success();
}

} // namespace impl
} // namespace system
} // namespace core
} // namespace vexmoor
