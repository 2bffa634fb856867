#include <core/system/runners/AsyncChildProcess.hpp>

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include <core/Log.hpp>
#include <core/system/PosixCall.hpp>

#include "../ChildProcessImpl.hpp"
#include "RunnerChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

struct AsyncChildProcess::AsyncImpl
{
   bool startHandled = false;
   bool stdoutAtEnd = false;
   bool stderrAtEnd = false;
   // Set when onExit is called, before it runs, so that it runs once even
   // when it throws.
   bool reaped = false;

   // Input the pipe did not take yet; the input is closed after it when
   // closeInputWhenWritten is set.
   std::string pendingInput;
   bool closeInputWhenWritten = false;
};

namespace {

bool isNotLogged(const Error& waitError)
{
   const int value = waitError.code().value();
   return value == ECHILD || value == ENOENT;
}

} // anonymous namespace

AsyncChildProcess::AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                     const ProcessOptions& options)
    : RunnerChildProcess(exe, args, options), pAsyncImpl_(new AsyncImpl)
{}

AsyncChildProcess::AsyncChildProcess(const std::string& commandLine, const ProcessOptions& options)
    : RunnerChildProcess(commandLine, options), pAsyncImpl_(new AsyncImpl)
{}

AsyncChildProcess::~AsyncChildProcess() = default;

Error AsyncChildProcess::writeToStdin(const std::string& input, bool eof)
{
   ChildProcess::Impl& child = impl();
   AsyncImpl& async = *pAsyncImpl_;
   // After an eof, even one still waiting for the pipe, the input is ended.
   if (child.stdInFd < 0 || async.closeInputWhenWritten)
      return systemError(EBADF, ERROR_LOCATION);

   impl::setNonBlocking(child.stdInFd);
   async.pendingInput += input;
   async.closeInputWhenWritten = eof;
   return writePendingInput();
}

Error AsyncChildProcess::writePendingInput()
{
   ChildProcess::Impl& child = impl();
   AsyncImpl& async = *pAsyncImpl_;
   while (!async.pendingInput.empty())
   {
      ssize_t written = 0;
      const int fd = child.stdInFd;
      const std::string& pending = async.pendingInput;
      Error error = posixCall<ssize_t>([&] { return ::write(fd, pending.data(), pending.size()); },
                                       ERROR_LOCATION, &written);
      if (error)
      {
         // A full pipe: the rest waits for the next poll.
         if (error.code().value() == EAGAIN)
            return Success();
         // The input stays open: nothing tells whether the child still reads.
         async.pendingInput.clear();
         async.closeInputWhenWritten = false;
         return error;
      }
      async.pendingInput.erase(0, static_cast<std::size_t>(written));
   }
   if (async.closeInputWhenWritten)
   {
      child.closeInput(ERROR_LOCATION);
      async.closeInputWhenWritten = false;
   }
   return Success();
}

void AsyncChildProcess::reportError(const Error& error, bool terminateChild)
{
   if (callbacks.onError)
   {
      callbacks.onError(*this, error);
      return;
   }
   LOG_ERROR(error);
   if (terminateChild)
   {
      Error terminateError = terminate();
      if (terminateError)
         LOG_ERROR(terminateError);
   }
}

void AsyncChildProcess::readOutputs()
{
   ChildProcess::Impl& child = impl();
   AsyncImpl& async = *pAsyncImpl_;
   struct Output
   {
      int fd;
      bool* pAtEnd;
      const std::function<void(ProcessOperations&, const std::string&)>* pCallback;
   };
   const Output outputs[] = {{child.stdOutFd, &async.stdoutAtEnd, &callbacks.onStdout},
                             {child.stdErrFd, &async.stderrAtEnd, &callbacks.onStderr}};
   for (const Output& output : outputs)
   {
      if (*output.pAtEnd)
         continue;
      std::string chunk;
      bool eof = false;
      Error error = impl::readPipe(output.fd, &chunk, &eof);
      if (error)
      {
         // Terminating a child that has been reaped could only fail.
         reportError(error, !child.reaped);
         continue;
      }
      if (!chunk.empty() && *output.pCallback)
         (*output.pCallback)(*this, chunk);
      if (eof)
         *output.pAtEnd = true;
   }
}

void AsyncChildProcess::poll()
{
   ChildProcess::Impl& child = impl();
   AsyncImpl& async = *pAsyncImpl_;
   if (async.reaped)
      return;

   if (!async.startHandled)
   {
      impl::setNonBlocking(child.stdOutFd);
      // A pseudo-terminal has no separate error stream.
      if (options().pseudoterminal)
         async.stderrAtEnd = true;
      else
         impl::setNonBlocking(child.stdErrFd);
      async.startHandled = true;
      if (callbacks.onStarted)
         callbacks.onStarted(*this);
   }

   // Already reaped when a callback threw out of the poll that reaped the
   // child: only its report is left to do.
   if (!child.reaped)
   {
      if (callbacks.onContinue && !callbacks.onContinue(*this))
      {
         Error error = terminate();
         if (error)
            LOG_ERROR(error);
      }

      if (!async.pendingInput.empty())
      {
         Error error = writePendingInput();
         if (error)
            reportError(error, true);
      }

      readOutputs();

      Error waitError;
      if (!child.reap(WNOHANG, &waitError))
         return;
      if (waitError && !isNotLogged(waitError))
         LOG_ERROR(waitError);
   }

   // The child has ended, so everything it wrote is in the pipes by now, and
   // the reads above may have come before its last writes: read the rest, or
   // whoever collects the output at onExit would miss it. A descendant that
   // still holds an output open cannot stall this: the reads stop when the
   // pipe is empty.
   readOutputs();
   child.closeDescriptors(ERROR_LOCATION);
   async.pendingInput.clear();

   async.reaped = true;
   if (callbacks.onExit)
      callbacks.onExit(child.exitStatus);
}

bool AsyncChildProcess::exited() const
{
   return pAsyncImpl_->reaped;
}

} // namespace system
} // namespace core
} // namespace vexmoor
