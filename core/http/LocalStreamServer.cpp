// The lean server and its own lifecycle: configured, serving from start(),
// draining from drain() until no connection is left, or stopped at once.
// Accepting, the connections' requests and replies, and their deadlines are
// in the files beside this one (LocalStreamServerImpl.hpp).
#include <core/http/LocalStreamServer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include <core/Log.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/ProcessLimits.hpp>

#include "LocalStreamServerImpl.hpp"

namespace vexmoor {
namespace core {
namespace http {

LocalStreamServer::Impl::Impl(boost::asio::io_context& ioContext, const std::string& serverName,
                              system::FileMode fileMode)
    : ioContext(ioContext), serverName(serverName), fileMode(fileMode),
      // Refusals of one kind: at most one entry per interval, with the count
      // of those held back since.
      refusalLog(kLogThrottleInterval)
{}

Error LocalStreamServer::Impl::init(const FilePath& socketPath)
{
   Error error = socketFile.listen(socketPath, fileMode);
   if (error)
      return error;

   // Accepted sockets inherit it: the peer's credentials then come with its
   // first bytes, which spares asking for them in a call of their own.
   const int on = 1;
   if (::setsockopt(socketFile.descriptor(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
   return Success();
}

Error LocalStreamServer::Impl::start()
{
   const int fd = socketFile.releaseDescriptor();
   if (fd < 0)
      return systemError(EBADF, "The server was not initialised", ERROR_LOCATION);

   boost::system::error_code ec;
   listener.emplace(ioContext);
   listener->assign(boost::asio::local::stream_protocol(), fd, ec);
   if (ec)
   {
      ::close(fd);
      listener.reset();
      return Error(ec, ERROR_LOCATION);
   }
   if (const int error = takeSpare())
   {
      closeListener();
      return systemError(error, "No descriptors can be set aside for a shortage", ERROR_LOCATION);
   }
   Error error = fitConnectionCap();
   if (error)
   {
      closeListener();
      giveUpSpare();
      return error;
   }
   places.setCap(connectionCap);
   deadlineTimer.emplace(ioContext);
   acceptRetryTimer.emplace(ioContext);
   workGuard.emplace(ioContext.get_executor());
   phase = ServerPhase::Serving;

   // Peers that came before the wait began are taken now.
   acceptPending();
   return Success();
}

Error LocalStreamServer::Impl::fitConnectionCap()
{
   // Every connection takes a descriptor: those the process may still open,
   // less the reserve, bound how many may be open at once.
   connectionCap = std::max<std::size_t>(maxConnections, 1);
   system::RLimitType soft = 0;
   system::RLimitType hard = 0;
   if (system::getResourceLimit(system::OpenFilesLimit, &soft, &hard) ||
       system::resourceIsUnlimited(soft))
      return Success();

   const std::size_t inUse = system::openDescriptorCount();
   const std::size_t taken = inUse + kDescriptorReserve;
   if (soft <= taken)
   {
      // Serving with none would take the reserve's descriptors, which the
      // rest of the process counts on: better not to start.
      Error error = systemError(EMFILE,
                                "No connection fits beside the descriptors kept in reserve "
                                "under the limit on open files",
                                ERROR_LOCATION);
      error.addProperty("open-files-limit", std::to_string(soft));
      error.addProperty("descriptors-open", std::to_string(inUse));
      error.addProperty("descriptors-kept", std::to_string(kDescriptorReserve));
      return error;
   }
   connectionCap = std::min(connectionCap, static_cast<std::size_t>(soft - taken));
   return Success();
}

void LocalStreamServer::Impl::drain(std::function<void()> onIdleFunction)
{
   onIdle = std::move(onIdleFunction);
   phase = ServerPhase::Draining;
   closeListener();
   // Not started yet: the listening descriptor is still the socket file's.
   ScopedDescriptor notStarted(socketFile.releaseDescriptor());
   socketFile.remove();
   if (acceptRetryTimer)
      acceptRetryTimer->cancel();

   // A peer whose request has come, though nothing of it was read yet (its
   // wait's report may be queued behind the stop's), has begun it: it is read
   // now, and a peer with nothing there has begun no request and is closed.
   // Deferred handlers get the connection deadline from now on, like reads
   // and writes.
   for (const std::unique_ptr<LocalStreamConnection>& pConnection : connections)
   {
      LocalStreamConnection* c = pConnection.get();
      if (c->phase() == ConnectionPhase::Silent)
         readRequest(c);
      else if (c->phase() == ConnectionPhase::Handling || c->phase() == ConnectionPhase::Answered)
         startDeadline(c);
   }
   noticeIfIdle();
}

void LocalStreamServer::Impl::stop()
{
   phase = ServerPhase::Stopped;
   onIdle = nullptr;
   closeListener();
   for (const std::unique_ptr<LocalStreamConnection>& pConnection : connections)
   {
      if (pConnection->open())
         close(pConnection.get());
   }
   deadlineTimer.reset();
   acceptRetryTimer.reset();
   workGuard.reset();
   giveUpSpare();
}

void LocalStreamServer::Impl::noticeIfIdle() noexcept
{
   if (phase != ServerPhase::Draining || openConnections > 0)
      return;
   try
   {
      // From the loop, never from inside the call that closed the last
      // connection: onIdle may well destroy this server.
      boost::asio::post(ioContext, guarded([](Impl& self) { self.callOnIdle(); }));
      phase = ServerPhase::Drained;
      // Nothing of the server is left for the loop to wait for.
      workGuard.reset();
      if (deadlineTimer)
         deadlineTimer->cancel();
   }
   catch (...)
   {
      // Short of memory: the stop's own deadline ends the wait for idle.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamServer::Impl::callOnIdle()
{
   if (!onIdle)
      return;
   std::function<void()> function = std::move(onIdle);
   onIdle = nullptr;
   function();
}

LocalStreamServer::LocalStreamServer(boost::asio::io_context& ioContext,
                                     const std::string& serverName, system::FileMode fileMode)
    : pImpl_(std::make_shared<Impl>(ioContext, serverName, fileMode))
{}

LocalStreamServer::~LocalStreamServer()
{
   try
   {
      pImpl_->stop();
      pImpl_->socketFile.remove();
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
}

Error LocalStreamServer::init(const FilePath& socketPath)
{
   return pImpl_->init(socketPath);
}

void LocalStreamServer::addRoute(Route route)
{
   pImpl_->routes.push_back(std::move(route));
}

void LocalStreamServer::setGuard(RequestGuard guard)
{
   pImpl_->guard = std::move(guard);
}

void LocalStreamServer::setConnectionDeadline(std::chrono::steady_clock::duration deadline)
{
   pImpl_->connectionDeadline = deadline;
}

void LocalStreamServer::setMaxConnections(std::size_t maxConnections)
{
   pImpl_->maxConnections = maxConnections;
}

void LocalStreamServer::setBodyBudget(std::int64_t bytes)
{
   pImpl_->bodyBudget = bytes;
}

void LocalStreamServer::setReplyBudget(std::int64_t bytes)
{
   pImpl_->replyBudget = bytes;
}

Error LocalStreamServer::start()
{
   return pImpl_->start();
}

void LocalStreamServer::drain(std::function<void()> onIdle)
{
   pImpl_->drain(std::move(onIdle));
}

void LocalStreamServer::stop()
{
   pImpl_->stop();
}

std::size_t LocalStreamServer::openConnections() const
{
   return pImpl_->openConnections;
}

} // namespace http
} // namespace core
} // namespace vexmoor
