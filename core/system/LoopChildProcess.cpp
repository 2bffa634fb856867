#include <core/system/LoopChildProcess.hpp>

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/PhaseSteps.hpp>

#include "ChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

using Descriptor = boost::asio::posix::stream_descriptor;

// One read takes at most this much, so that a child that writes without
// pause still lets the loop serve everything else between two reads. A pipe
// holds 64 KiB by default, so one read usually empties it.
constexpr std::size_t kReadBufferSize = 65536;

bool wouldBlock(const boost::system::error_code& ec)
{
   return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Takes over a descriptor; the loop's own reads and writes never block.
Error adopt(Descriptor* pDescriptor, int* pFd)
{
   boost::system::error_code ec;
   pDescriptor->assign(*pFd, ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   *pFd = -1;
   pDescriptor->non_blocking(true, ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   return Success();
}

void closeDescriptor(Descriptor* pDescriptor)
{
   boost::system::error_code ec;
   if (pDescriptor->is_open())
      pDescriptor->close(ec);
}

// Reads what is there: once, or (to collect a child's last output) until
// the pipe is empty or at its end.
void readAvailable(Descriptor* pDescriptor, bool once, std::string* pChunk, bool* pAtEnd,
                   Error* pError)
{
   char buffer[kReadBufferSize];
   for (;;)
   {
      boost::system::error_code ec;
      const std::size_t count = pDescriptor->read_some(boost::asio::buffer(buffer), ec);
      if (!ec)
      {
         pChunk->append(buffer, count);
         if (once)
            return;
         continue;
      }
      if (ec == boost::asio::error::interrupted)
         continue;
      if (ec == boost::asio::error::eof)
         *pAtEnd = true;
      else if (!wouldBlock(ec))
         *pError = Error(ec, ERROR_LOCATION);
      return;
   }
}

// Open: it takes writes and holds nothing. Waiting: what the pipe did not
// take waits for room, and more may join it. Ending: the same, with the end
// asked for, so nothing more is taken. Closed: the end was written, or the
// owner or the reap let the input go. A failed write drops what waits and
// leaves the input open: nothing tells whether the child still reads.
enum class InputPhase
{
   Open,
   Waiting,
   Ending,
   Closed
};

constexpr PhaseStep<InputPhase> kInputSteps[] = {
    {InputPhase::Open, InputPhase::Waiting},   {InputPhase::Open, InputPhase::Ending},
    {InputPhase::Open, InputPhase::Closed},    {InputPhase::Waiting, InputPhase::Open},
    {InputPhase::Waiting, InputPhase::Ending}, {InputPhase::Waiting, InputPhase::Closed},
    {InputPhase::Ending, InputPhase::Open},    {InputPhase::Ending, InputPhase::Closed},
};

} // anonymous namespace

struct LoopChildProcess::LoopImpl
{
   explicit LoopImpl(boost::asio::io_context& ioContext)
       : input(ioContext), output(ioContext), error(ioContext), exitWatch(ioContext)
   {}

   Descriptor& descriptor(Output which) { return which == Output::Stdout ? output : error; }

   void moveInputTo(InputPhase next)
   {
      // Nothing waits in these: it has been written, or it is dropped.
      if (next == InputPhase::Open || next == InputPhase::Closed)
         pendingInput.clear();
      if (next == inputPhase)
         return;
      checkStep(kInputSteps, inputPhase, next, "A child's input");
      inputPhase = next;
      // Closing cancels a wait for room, whose completion then finds the
      // input closed.
      if (next == InputPhase::Closed)
         closeDescriptor(&input);
   }

   LoopChildCallbacks callbacks;
   Descriptor input;
   Descriptor output;
   Descriptor error;
   // The pidfd: readable once the child has ended.
   Descriptor exitWatch;

   InputPhase inputPhase = InputPhase::Open;
   // Empty unless the input waits for room.
   std::string pendingInput;
   bool exited = false;
};

LoopChildProcess::LoopChildProcess(boost::asio::io_context& ioContext)
    : pLoopImpl_(new LoopImpl(ioContext))
{}

LoopChildProcess::~LoopChildProcess() = default;

Error LoopChildProcess::runProgram(boost::asio::io_context& ioContext, const std::string& exe,
                                   const std::vector<std::string>& args,
                                   const ProcessOptions& options,
                                   const LoopChildCallbacks& callbacks,
                                   std::shared_ptr<LoopChildProcess>* pStarted)
{
   std::shared_ptr<LoopChildProcess> pChild(new LoopChildProcess(ioContext));
   pChild->init(exe, args, options);
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_ERROR_MESSAGE("stdOutFile/stdErrFile options cannot be used with runProgram");

   Error error = pChild->ChildProcess::run();
   if (error)
      return error;

   ChildProcess::Impl& child = pChild->impl();
   LoopImpl& loop = *pChild->pLoopImpl_;

   // The process descriptor tells the loop of the exit without a SIGCHLD
   // handler, which would be process-wide and would interrupt every other
   // blocking call of the process.
   // The system call itself: the C library's wrapper is recent, and its
   // header declares it without C linkage for C++.
   int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
   if (pidfd == -1)
      error = systemError(errno, "Cannot watch the child for its exit", ERROR_LOCATION);
   else
      error = adopt(&loop.exitWatch, &pidfd);
   if (pidfd != -1)
      ::close(pidfd);
   if (!error)
      error = adopt(&loop.input, &child.stdInFd);
   if (!error)
      error = adopt(&loop.output, &child.stdOutFd);
   if (!error)
      error = adopt(&loop.error, &child.stdErrFd);
   if (error)
   {
      // Without the loop's watch nothing would ever reap it.
      (void)pChild->kill();
      Error waitError;
      child.reap(0, &waitError);
      child.closeDescriptors(ERROR_LOCATION);
      return error;
   }

   loop.callbacks = callbacks;
   pChild->waitToRead(Output::Stdout);
   pChild->waitToRead(Output::Stderr);
   pChild->waitForExit();
   *pStarted = pChild;
   return Success();
}

void LoopChildProcess::waitToRead(Output which)
{
   std::shared_ptr<LoopChildProcess> self = shared_from_this();
   pLoopImpl_->descriptor(which).async_wait(
       Descriptor::wait_read, guardedCompletion([self, which](const boost::system::error_code& ec) {
          // Aborted: the output was closed at the reap.
          if (!ec)
             self->readOutput(which, false);
       }));
}

void LoopChildProcess::readOutput(Output which, bool untilEmpty)
{
   Descriptor& descriptor = pLoopImpl_->descriptor(which);
   // At its end already, or closed by the reap after this completion was
   // queued.
   if (!descriptor.is_open())
      return;

   std::string chunk;
   bool atEnd = false;
   Error error;
   readAvailable(&descriptor, !untilEmpty, &chunk, &atEnd, &error);
   // Settled before the owner's callbacks run, which may call back into
   // this child.
   if (atEnd || error)
      closeDescriptor(&descriptor);
   else if (!untilEmpty)
      waitToRead(which);

   // The error first: what the owner's callback throws at the chunk goes
   // to the completion's edge, past anything after it.
   if (error)
      reportError(error);
   const LoopChildCallbacks& callbacks = pLoopImpl_->callbacks;
   const auto& callback = which == Output::Stdout ? callbacks.onStdout : callbacks.onStderr;
   if (!chunk.empty() && callback)
      callback(chunk);
}

void LoopChildProcess::reportError(const Error& error)
{
   const auto& onError = pLoopImpl_->callbacks.onError;
   if (onError)
      onError(error);
   else
      LOG_ERROR(error);
}

Error LoopChildProcess::writeToStdin(const std::string& input, bool eof)
{
   LoopImpl& loop = *pLoopImpl_;
   if (loop.inputPhase == InputPhase::Ending || loop.inputPhase == InputPhase::Closed)
      return systemError(EBADF, ERROR_LOCATION);
   loop.pendingInput += input;
   if (loop.inputPhase == InputPhase::Open)
      return writePendingInput(eof);
   // Written with what waits once the pipe has room.
   if (eof)
      loop.moveInputTo(InputPhase::Ending);
   return Success();
}

Error LoopChildProcess::writePendingInput(bool eof)
{
   LoopImpl& loop = *pLoopImpl_;
   while (!loop.pendingInput.empty())
   {
      boost::system::error_code ec;
      const std::size_t count = loop.input.write_some(boost::asio::buffer(loop.pendingInput), ec);
      if (!ec)
      {
         loop.pendingInput.erase(0, count);
         continue;
      }
      if (ec == boost::asio::error::interrupted)
         continue;
      if (!wouldBlock(ec))
      {
         loop.moveInputTo(InputPhase::Open);
         return Error(ec, ERROR_LOCATION);
      }
      loop.moveInputTo(eof ? InputPhase::Ending : InputPhase::Waiting);
      waitForRoom();
      return Success();
   }
   loop.moveInputTo(eof ? InputPhase::Closed : InputPhase::Open);
   return Success();
}

void LoopChildProcess::waitForRoom()
{
   std::shared_ptr<LoopChildProcess> self = shared_from_this();
   pLoopImpl_->input.async_wait(
       Descriptor::wait_write, guardedCompletion([self](const boost::system::error_code& ec) {
          LoopImpl& loop = *self->pLoopImpl_;
          if (loop.inputPhase == InputPhase::Closed)
             return;
          if (ec)
             loop.moveInputTo(InputPhase::Open);
          Error error = ec ? Error(ec, ERROR_LOCATION)
                           : self->writePendingInput(loop.inputPhase == InputPhase::Ending);
          if (error)
             self->reportError(error);
       }));
}

std::size_t LoopChildProcess::pendingInputSize() const
{
   return pLoopImpl_->pendingInput.size();
}

void LoopChildProcess::waitForExit()
{
   std::shared_ptr<LoopChildProcess> self = shared_from_this();
   pLoopImpl_->exitWatch.async_wait(Descriptor::wait_read,
                                    guardedCompletion([self](const boost::system::error_code& ec) {
                                       if (!ec)
                                          self->onExitWatchReadable();
                                    }));
}

void LoopChildProcess::onExitWatchReadable()
{
   if (pLoopImpl_->exited)
      return;
   // Only what the process descriptor bears out: epoll ties its
   // registrations to open files, and a descriptor closed here while a child
   // forked meanwhile has not yet reached its exec can still pass events on,
   // under the record that the loop has given to the next one registered
   // (another child's exit would kill this child's group).
   pollfd ended = {pLoopImpl_->exitWatch.native_handle(), POLLIN, 0};
   if (::poll(&ended, 1, 0) <= 0)
   {
      waitForExit();
      return;
   }
   // The child has ended (its process descriptor is readable only then), but
   // until it is reaped its id still names its group and no one else's: what
   // it left running there is ended now, while that holds.
   if (leadsOwnGroup())
      (void)kill();
   Error waitError;
   if (!impl().reap(WNOHANG, &waitError))
   {
      waitForExit();
      return;
   }
   if (waitError)
      LOG_ERROR(waitError);
   finish();
}

void LoopChildProcess::finish()
{
   LoopImpl& loop = *pLoopImpl_;
   // The child has ended, so all it wrote is in the pipes, possibly after
   // the last read: take the rest now. A descendant that still holds an
   // output cannot stall this, as the reads stop at an empty pipe. Each at
   // an edge of its own, within the exit's: what the owner's callback
   // throws there costs neither the other output nor the exit.
   for (Output which : {Output::Stdout, Output::Stderr})
      guardedCompletion([this, which] { readOutput(which, true); })();

   // Closing cancels the waits still pending, whose completions then find
   // nothing to do.
   loop.moveInputTo(InputPhase::Closed);
   for (Descriptor* pDescriptor : {&loop.output, &loop.error, &loop.exitWatch})
      closeDescriptor(pDescriptor);
   loop.exited = true;

   // Released once called, so that what they hold (an owner, a connection)
   // does not live on with the child.
   LoopChildCallbacks callbacks;
   std::swap(callbacks, loop.callbacks);
   if (callbacks.onExit)
      callbacks.onExit(impl().exitStatus);
}

void LoopChildProcess::detach()
{
   pLoopImpl_->callbacks = LoopChildCallbacks();
   pLoopImpl_->moveInputTo(InputPhase::Closed);
}

bool LoopChildProcess::exited() const
{
   return pLoopImpl_->exited;
}

} // namespace system
} // namespace core
} // namespace vexmoor
