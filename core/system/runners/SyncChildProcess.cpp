#include <core/system/runners/SyncChildProcess.hpp>

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include <core/Log.hpp>
#include <core/system/PosixCall.hpp>

#include "../ChildProcessImpl.hpp"
#include "RunnerChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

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

   Error error = RunnerChildProcess::run();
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
