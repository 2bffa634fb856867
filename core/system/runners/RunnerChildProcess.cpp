#include <core/system/runners/RunnerChildProcess.hpp>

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

#include "../ChildProcessImpl.hpp"
#include "RunnerChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

constexpr const char* kShell = "/bin/sh";

// What ptyInterrupt writes: the terminal's default interrupt character,
// Ctrl-C.
constexpr char kInterruptByte = 3;

// Output is read in chunks of this size into a buffer on the stack.
constexpr std::size_t kReadChunkSize = 512;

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

void setUpPipes(const impl::ChildSetup& setup)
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

// The new process from the fork to exec, every signal still held back. It
// never returns into the caller's code: every way out ends the process, a
// failure with status 1 after it has been logged through the inherited
// writers.
[[noreturn]] void runChild(const impl::ChildSetup& setup)
{
   try
   {
      const ProcessOptions& options = setup.options;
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

      // The handlers copied from this process go before the mask lets any
      // signal through to them.
      impl::useDefaultSignalActions();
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
      if (setup.directory && ::chdir(setup.directory) == -1)
      {
         LOG_ERROR(systemError(errno, "Error changing directory", ERROR_LOCATION));
         ::_exit(1);
      }

      // The environment as the hook left it, unless the options give one.
      ::execve(setup.exe, setup.argv.args(), setup.environment());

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

namespace impl {

void useDefaultSignalActions()
{
   struct sigaction action = {};
   action.sa_handler = SIG_DFL;
   ::sigemptyset(&action.sa_mask);
   // SIGKILL, SIGSTOP and the C library's own signals refuse, and need
   // nothing: exec resets the library's handlers.
   for (int signal = 1; signal < NSIG; ++signal)
      ::sigaction(signal, &action, nullptr);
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

} // namespace impl

RunnerChildProcess::RunnerChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                       const ProcessOptions& options)
{
   init(exe, args, options);
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_ERROR_MESSAGE("stdOutFile/stdErrFile options cannot be used with runProgram");
}

RunnerChildProcess::RunnerChildProcess(const std::string& commandLine,
                                       const ProcessOptions& options)
{
   init(kShell, shellCommandArgs(commandLine, options), options);
}

Error RunnerChildProcess::run()
{
   const ProcessOptions& childOptions = options();
   if (!childOptions.pseudoterminal && !childOptions.afterForkHook)
      return ChildProcess::run();

   impl::ChildSetup setup(exe(), args(), childOptions);
   Impl& child = impl();
   pid_t pid = -1;
   if (childOptions.pseudoterminal)
   {
      struct winsize size = {};
      size.ws_row = static_cast<unsigned short>(childOptions.pseudoterminal->rows);
      size.ws_col = static_cast<unsigned short>(childOptions.pseudoterminal->cols);
      int master = -1;
      Error error = impl::forkHoldingSignals(
          [&] { return ::forkpty(&master, nullptr, nullptr, &size); }, &pid);
      if (error)
         return error;
      if (pid == 0)
         runChild(setup);
      child.pid = pid;
      child.stdInFd = master;
      child.stdOutFd = master;
      return Success();
   }

   Error error = impl::openPipes(&setup);
   if (error)
      return error;
   error = impl::forkHoldingSignals([] { return ::fork(); }, &pid);
   if (error)
   {
      impl::closePipes(&setup);
      return error;
   }
   if (pid == 0)
      runChild(setup);
   child.adoptPipes(pid, setup);
   return Success();
}

Error RunnerChildProcess::writeToStdin(const std::string& input, bool eof)
{
   Impl& child = impl();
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

Error RunnerChildProcess::ptySetSize(int cols, int rows)
{
   if (!options().pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);
   struct winsize size = {};
   size.ws_row = static_cast<unsigned short>(rows);
   size.ws_col = static_cast<unsigned short>(cols);
   // The master of the pseudo-terminal, which also carries the output.
   const int fd = impl().stdOutFd;
   return posixCall<int>([&] { return ::ioctl(fd, TIOCSWINSZ, &size); }, ERROR_LOCATION);
}

Error RunnerChildProcess::ptyInterrupt()
{
   if (!options().pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);
   const int fd = impl().stdOutFd;
   return posixCall<ssize_t>([fd] { return ::write(fd, &kInterruptByte, 1); }, ERROR_LOCATION);
}

Error RunnerChildProcess::terminate()
{
   // A pseudo-terminal child reaped elsewhere has no group left to look up,
   // and that is the failure; on pipes such a child counts as terminated.
   const pid_t pid = impl().pid;
   if (options().pseudoterminal && pid != -1 && ::getpgid(pid) == -1)
      return systemError(errno, ERROR_LOCATION);
   return ChildProcess::terminate();
}

} // namespace system
} // namespace core
} // namespace vexmoor
