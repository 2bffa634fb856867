#include <core/http/LocalStreamAsyncServer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert.hpp>
#include <boost/system/system_error.hpp>

#include <core/Log.hpp>
#include <core/ScheduledCommand.hpp>
#include <core/system/Signals.hpp>
#include <core/system/User.hpp>

#include "AsyncConnectionImpl.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Protocol = boost::asio::local::stream_protocol;
using Connection = AsyncConnectionImpl<Protocol>;
using SteadyDuration = std::chrono::steady_clock::duration;

constexpr std::chrono::seconds kDefaultScheduledCommandInterval(3);
// After an accept fails for want of descriptors or memory, the next attempt
// waits this long, doubling up to the ceiling while the shortage lasts.
constexpr std::chrono::milliseconds kFirstAcceptBackoff(100);
constexpr std::chrono::milliseconds kLastAcceptBackoff(1000);
// The path field of a Unix-domain address less its terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

const char* const kResourceWarning = "Resource exhaustion error occurred (continuing to run)";

SteadyDuration toSteadyDuration(const boost::posix_time::time_duration& duration)
{
   return std::chrono::microseconds(duration.total_microseconds());
}

bool isResourceExhaustion(const boost::system::error_code& ec)
{
   if (ec.category() != boost::system::system_category() &&
       ec.category() != boost::system::generic_category())
      return false;
   switch (ec.value())
   {
   case EMFILE:
   case ENFILE:
   case ENOMEM:
   case ENOBUFS:
      return true;
   default:
      return false;
   }
}

boost::system::error_code toBoostCode(const std::error_code& code)
{
   if (code.category() == std::generic_category())
      return boost::system::error_code(code.value(), boost::system::generic_category());
   return boost::system::error_code(code.value(), boost::system::system_category());
}

Error pathError(int value, const std::string& description, const std::string& path,
                const ErrorLocation& location)
{
   Error error = description.empty() ? systemError(value, location)
                                     : systemError(value, description, location);
   error.addProperty("path", path);
   return error;
}

// Descriptors of the server must not leak into the children that handlers
// start.
// close-on-exec is the only descriptor flag, so it is set without reading
// the others first: one system call per accepted connection, not two.
void setCloseOnExec(int fd)
{
   ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// 0 when something accepts connections at the path, else the connect's errno.
int probeSocket(const std::string& path)
{
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0)
      return errno;

   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   std::memcpy(address.sun_path, path.c_str(), path.size());
   int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
   int connectErrno = result == 0 ? 0 : errno;
   ::close(fd);
   // A full backlog still means that someone listens.
   if (connectErrno == EAGAIN || connectErrno == EINPROGRESS)
      return 0;
   return connectErrno;
}

// Clears the way for the bind: only a socket on which nobody listens any
// longer (left behind by a process that died) is removed.
Error clearStaleSocket(const std::string& path)
{
   struct stat info;
   if (::lstat(path.c_str(), &info) != 0)
   {
      if (errno == ENOENT)
         return Success();
      return pathError(errno, std::string(), path, ERROR_LOCATION);
   }

   if (!S_ISSOCK(info.st_mode))
   {
      return pathError(EEXIST, "Something other than a socket is at the socket path", path,
                       ERROR_LOCATION);
   }

   int probe = probeSocket(path);
   if (probe == 0)
   {
      return pathError(EADDRINUSE, "Another process is listening on the socket", path,
                       ERROR_LOCATION);
   }
   if (probe != ECONNREFUSED)
   {
      return pathError(probe, "Cannot tell whether the socket at the path is in use", path,
                       ERROR_LOCATION);
   }
   return FilePath(path).remove();
}

// Shared by the server and its connections, so that a connection released
// after the server has gone finds no server to tell.
struct ConnectionSlots
{
   std::mutex mutex;
   std::size_t open = 0;
   std::size_t max = kDefaultMaxConnections;
   bool acceptPaused = false;
   std::function<void()> resumeAccepting;
};

void releaseSlot(const std::shared_ptr<ConnectionSlots>& pSlots)
{
   std::lock_guard<std::mutex> lock(pSlots->mutex);
   --pSlots->open;
   if (pSlots->acceptPaused && pSlots->open < pSlots->max && pSlots->resumeAccepting)
   {
      pSlots->acceptPaused = false;
      pSlots->resumeAccepting();
   }
}

} // namespace

struct LocalStreamAsyncServer::Impl
{
   // Runs on *pIoContext when given, else on a loop of its own.
   Impl(boost::asio::io_context* pIoContext, const std::string& serverName,
        const std::string& baseUri, system::FileMode fileMode);
   ~Impl();

   // Called from inside a catch block: logs what was caught, and checks a
   // system error's code for resource exhaustion.
   void handleCurrentException(const ErrorLocation& location);
   void checkForResourceExhaustion(const boost::system::error_code& ec,
                                   const ErrorLocation& location);

   void acceptNextConnection();
   void handleAccept(const boost::system::error_code& ec);
   void retryAcceptLater();
   void handleConnection(const std::shared_ptr<Connection>& pConnection, Request* pRequest);
   void onRequest(Connection& connection, Request* pRequest);
   void connectionRequestFilter(boost::asio::io_context& ioContext, Request* pRequest,
                                const RequestFilterContinuation& continuation);
   void connectionResponseFilter(const std::string& uri, Response* pResponse);

   void waitForScheduledCommandTimer();
   void handleScheduledCommandTimer(const boost::system::error_code& ec);

   void runServiceThread();
   void closeAcceptor();

   Error initLocalStreamAcceptor(const std::string& path);
   void removeSocketFile();

   // Declared first, destroyed last: every socket and timer below, and the
   // connections that its queued completions hold, go before it.
   std::unique_ptr<boost::asio::io_context> pOwnedIoContext_;
   boost::asio::io_context* pIoContext_;

   bool abortOnResourceError_;
   std::string serverName_;
   std::string baseUri_;
   system::FileMode fileMode_;

   // The socket file as bound, to remove it only while it is still ours.
   std::string socketPath_;
   bool socketFileBound_;
   dev_t socketDevice_;
   ino_t socketInode_;

   AsyncUriHandlers uriHandlers_;
   AsyncUriHandlerFunction defaultHandler_;
   RequestFilter requestFilter_;
   ResponseFilter responseFilter_;
   SteadyDuration scheduledCommandInterval_;
   std::vector<std::shared_ptr<ScheduledCommand>> scheduledCommands_;
   SteadyDuration connectionDeadline_;

   std::atomic<bool> running_;
   std::vector<std::thread> threads_;

   Protocol::acceptor acceptor_;
   boost::asio::steady_timer scheduledCommandTimer_;
   boost::asio::steady_timer acceptRetryTimer_;
   // Zero while accepts succeed; the current wait during a shortage.
   SteadyDuration acceptBackoff_;
   std::shared_ptr<ConnectionSlots> pSlots_;
   std::shared_ptr<Connection> pNextConnection_;
};

LocalStreamAsyncServer::Impl::Impl(boost::asio::io_context* pIoContext,
                                   const std::string& serverName, const std::string& baseUri,
                                   system::FileMode fileMode)
    : pOwnedIoContext_(pIoContext ? nullptr : std::make_unique<boost::asio::io_context>()),
      pIoContext_(pIoContext ? pIoContext : pOwnedIoContext_.get()), abortOnResourceError_(false),
      serverName_(serverName), baseUri_(baseUri), fileMode_(fileMode), socketFileBound_(false),
      socketDevice_(0), socketInode_(0),
      scheduledCommandInterval_(kDefaultScheduledCommandInterval),
      connectionDeadline_(std::chrono::seconds(kDefaultConnectionDeadlineSeconds)), running_(false),
      acceptor_(*pIoContext_), scheduledCommandTimer_(*pIoContext_),
      acceptRetryTimer_(*pIoContext_), acceptBackoff_(SteadyDuration::zero()),
      pSlots_(std::make_shared<ConnectionSlots>())
{
   pSlots_->resumeAccepting = [this] {
      boost::asio::post(*pIoContext_, [this] { acceptNextConnection(); });
   };
}

LocalStreamAsyncServer::Impl::~Impl()
{
   {
      std::lock_guard<std::mutex> lock(pSlots_->mutex);
      pSlots_->resumeAccepting = nullptr;
   }

   boost::system::error_code ec;
   acceptor_.close(ec);
   if (ec && ec != boost::asio::error::bad_descriptor)
      LOG_ERROR(Error(ec, ERROR_LOCATION));
}

void LocalStreamAsyncServer::Impl::handleCurrentException(const ErrorLocation& location)
{
   try
   {
      throw;
   }
   catch (const boost::system::system_error& e)
   {
      logUnexpectedException(e, location);
      checkForResourceExhaustion(e.code(), location);
   }
   catch (const std::system_error& e)
   {
      logUnexpectedException(e, location);
      checkForResourceExhaustion(toBoostCode(e.code()), location);
   }
   catch (const std::exception& e)
   {
      logUnexpectedException(e, location);
   }
   catch (...)
   {
      logUnknownException(location);
   }
}

void LocalStreamAsyncServer::Impl::checkForResourceExhaustion(const boost::system::error_code& ec,
                                                              const ErrorLocation& location)
{
   if (!isResourceExhaustion(ec))
      return;
   if (abortOnResourceError_)
   {
      log::logErrorMessage("(ABORTING SERVER): Resource exhaustion", location);
      std::abort();
   }
   log::logWarningMessage(kResourceWarning, location);
}

void LocalStreamAsyncServer::Impl::acceptNextConnection()
{
   try
   {
      if (!acceptor_.is_open())
         return;

      std::shared_ptr<ConnectionSlots> pSlots = pSlots_;
      pNextConnection_ = std::make_shared<Connection>(
          *pIoContext_,
          [this](std::shared_ptr<Connection> pConnection, Request* pRequest) {
             handleConnection(pConnection, pRequest);
          },
          [this](boost::asio::io_context& ioContext, Request* pRequest,
                 RequestFilterContinuation continuation) {
             connectionRequestFilter(ioContext, pRequest, continuation);
          },
          [this](const std::string& uri, Response* pResponse) {
             connectionResponseFilter(uri, pResponse);
          },
          connectionDeadline_, [pSlots] { releaseSlot(pSlots); });
      acceptor_.async_accept(pNextConnection_->socket(),
                             [this](const boost::system::error_code& ec) { handleAccept(ec); });
   }
   catch (...)
   {
      // Most likely out of memory: try again once the shortage may be over,
      // rather than never accepting again.
      handleCurrentException(ERROR_LOCATION);
      retryAcceptLater();
   }
}

void LocalStreamAsyncServer::Impl::handleAccept(const boost::system::error_code& ec)
{
   bool acceptAgain = true;
   // The server keeps no hold on a started connection: its pending
   // operations own it, and its release frees its slot.
   std::shared_ptr<Connection> pConnection;
   try
   {
      if (!ec)
      {
         acceptBackoff_ = SteadyDuration::zero();
         pConnection = std::move(pNextConnection_);
         setCloseOnExec(pConnection->socket().native_handle());
         {
            std::lock_guard<std::mutex> lock(pSlots_->mutex);
            ++pSlots_->open;
            if (pSlots_->open >= pSlots_->max)
            {
               pSlots_->acceptPaused = true;
               acceptAgain = false;
            }
         }
      }
      else if (ec == boost::asio::error::operation_aborted ||
               ec == boost::asio::error::bad_descriptor)
      {
         // The acceptor was closed: the server is stopping.
         acceptAgain = false;
      }
      else if (isResourceExhaustion(ec))
      {
         if (abortOnResourceError_)
            checkForResourceExhaustion(ec, ERROR_LOCATION);

         // Accepting again at once would fail again at once: wait, and say
         // so once per shortage rather than once per attempt.
         if (acceptBackoff_ == SteadyDuration::zero())
         {
            LOG_ERROR(Error(ec, ERROR_LOCATION));
            LOG_WARNING_MESSAGE(kResourceWarning);
         }
         acceptAgain = false;
         retryAcceptLater();
      }
      else
      {
         LOG_ERROR(Error(ec, ERROR_LOCATION));
      }
   }
   catch (...)
   {
      handleCurrentException(ERROR_LOCATION);
   }

   // The next accept is under way before this connection starts: a
   // connection may serve its whole request inline, and the other loop
   // threads can meanwhile take the next peer.
   if (acceptAgain)
      acceptNextConnection();

   if (pConnection)
   {
      try
      {
         pConnection->start();
      }
      catch (...)
      {
         handleCurrentException(ERROR_LOCATION);
      }
   }
}

void LocalStreamAsyncServer::Impl::retryAcceptLater()
{
   try
   {
      acceptBackoff_ = acceptBackoff_ == SteadyDuration::zero()
                           ? SteadyDuration(kFirstAcceptBackoff)
                           : std::min<SteadyDuration>(acceptBackoff_ * 2, kLastAcceptBackoff);
      acceptRetryTimer_.expires_after(acceptBackoff_);
      acceptRetryTimer_.async_wait([this](const boost::system::error_code& ec) {
         if (!ec)
            acceptNextConnection();
      });
   }
   catch (...)
   {
      handleCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamAsyncServer::Impl::handleConnection(const std::shared_ptr<Connection>& pConnection,
                                                    Request* pRequest)
{
   try
   {
      onRequest(*pConnection, pRequest);

      AsyncUriHandlerFunction handler = uriHandlers_.handlerFor(pRequest->uri());
      if (handler)
      {
         handler(pConnection);
      }
      else if (defaultHandler_)
      {
         defaultHandler_(pConnection);
      }
      else
      {
         LOG_ERROR_MESSAGE("Handler not found for uri: " + pRequest->uri());
         pConnection->response().setStatusCode(404);
         pConnection->writeResponse(true);
      }
   }
   catch (...)
   {
      // No answer: the connection closes when its last holder lets go.
      handleCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamAsyncServer::Impl::onRequest(Connection& connection, Request* pRequest)
{
   system::user::UserIdentity identity;
   Error error = system::user::socketPeerIdentity(connection.socket().native_handle(), &identity);
   if (error)
      LOG_ERROR(error);
   else
      pRequest->setRemoteUid(static_cast<int>(identity.userId));
}

void LocalStreamAsyncServer::Impl::connectionRequestFilter(
    boost::asio::io_context& ioContext, Request* pRequest,
    const RequestFilterContinuation& continuation)
{
   if (requestFilter_)
      requestFilter_(ioContext, pRequest, continuation);
   else
      continuation(std::shared_ptr<Response>());
}

void LocalStreamAsyncServer::Impl::connectionResponseFilter(const std::string& uri,
                                                            Response* pResponse)
{
   pResponse->setHeader("Server", serverName_);
   if (responseFilter_)
      responseFilter_(uri, pResponse);
}

void LocalStreamAsyncServer::Impl::waitForScheduledCommandTimer()
{
   try
   {
      scheduledCommandTimer_.expires_after(scheduledCommandInterval_);
      scheduledCommandTimer_.async_wait(
          [this](const boost::system::error_code& ec) { handleScheduledCommandTimer(ec); });
   }
   catch (const boost::system::system_error& e)
   {
      LOG_ERROR(Error(e.code(), ERROR_LOCATION));
   }
   catch (...)
   {
      handleCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamAsyncServer::Impl::handleScheduledCommandTimer(const boost::system::error_code& ec)
{
   if (ec == boost::system::errc::operation_canceled)
      return;
   if (ec)
   {
      LOG_ERROR(Error(ec, ERROR_LOCATION));
      return;
   }

   // By index: a command may add commands while it runs.
   for (std::size_t i = 0; i < scheduledCommands_.size(); ++i)
   {
      // One failing command must not starve the others, nor end the
      // schedule: it is logged and stays scheduled.
      std::shared_ptr<ScheduledCommand> pCommand = scheduledCommands_[i];
      try
      {
         pCommand->execute();
      }
      catch (...)
      {
         handleCurrentException(ERROR_LOCATION);
      }
   }

   scheduledCommands_.erase(std::remove_if(scheduledCommands_.begin(), scheduledCommands_.end(),
                                           [](const std::shared_ptr<ScheduledCommand>& pCommand) {
                                              return pCommand->finished();
                                           }),
                            scheduledCommands_.end());

   waitForScheduledCommandTimer();
}

void LocalStreamAsyncServer::Impl::runServiceThread()
{
   // A completion that lets an exception escape ends only that completion:
   // the loop is run again, so the server goes on serving.
   for (;;)
   {
      try
      {
         pIoContext_->run();
         return;
      }
      catch (...)
      {
         handleCurrentException(ERROR_LOCATION);
      }
   }
}

void LocalStreamAsyncServer::Impl::closeAcceptor()
{
   boost::system::error_code ec;
   acceptRetryTimer_.cancel(ec);
   acceptor_.close(ec);
   if (ec)
      LOG_ERROR(Error(ec, ERROR_LOCATION));
}

Error LocalStreamAsyncServer::Impl::initLocalStreamAcceptor(const std::string& path)
{
   const Protocol::endpoint endpoint(path);
   boost::system::error_code ec;

   acceptor_.open(endpoint.protocol(), ec);
   if (!ec)
   {
      setCloseOnExec(acceptor_.native_handle());
      acceptor_.bind(endpoint, ec);
   }
   if (ec)
   {
      Error error(ec, ERROR_LOCATION);
      error.addProperty("stream", path);
      return error;
   }

   struct stat info;
   if (::lstat(path.c_str(), &info) == 0)
   {
      socketFileBound_ = true;
      socketDevice_ = info.st_dev;
      socketInode_ = info.st_ino;
   }

   Error error = system::changeFileMode(FilePath(path), fileMode_, false);
   if (error)
      return error;

   acceptor_.listen(kLocalStreamBacklog, ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   return Success();
}

void LocalStreamAsyncServer::Impl::removeSocketFile()
{
   if (!socketFileBound_)
      return;

   // Another process may have taken the path over since (after this one
   // was thought dead); its socket is not ours to remove.
   struct stat info;
   if (::lstat(socketPath_.c_str(), &info) != 0 || info.st_dev != socketDevice_ ||
       info.st_ino != socketInode_)
      return;

   Error error = FilePath(socketPath_).remove();
   if (error && error.code() != boost::system::errc::permission_denied &&
       error.code() != boost::system::errc::operation_not_permitted)
      LOG_ERROR(error);
}

LocalStreamAsyncServer::LocalStreamAsyncServer(const std::string& serverName,
                                               const std::string& baseUri,
                                               system::FileMode fileMode)
    : pImpl_(std::make_unique<Impl>(nullptr, serverName, baseUri, fileMode))
{}

LocalStreamAsyncServer::LocalStreamAsyncServer(boost::asio::io_context& ioContext,
                                               const std::string& serverName,
                                               const std::string& baseUri,
                                               system::FileMode fileMode)
    : pImpl_(std::make_unique<Impl>(&ioContext, serverName, baseUri, fileMode))
{}

LocalStreamAsyncServer::~LocalStreamAsyncServer()
{
   try
   {
      // Threads still running the loop would outlive what they run.
      if (std::any_of(pImpl_->threads_.begin(), pImpl_->threads_.end(),
                      [](const std::thread& thread) { return thread.joinable(); }))
      {
         stop();
         waitUntilStopped();
      }
      pImpl_->removeSocketFile();
   }
   catch (...)
   {}
}

Error LocalStreamAsyncServer::init(const FilePath& localStreamPath)
{
   const std::string path = localStreamPath.absolutePath();
   if (path.size() > kMaxSocketPathBytes)
   {
      Error error = systemError(ENAMETOOLONG, ERROR_LOCATION);
      error.addProperty("stream", path);
      return error;
   }
   pImpl_->socketPath_ = path;

   Error error = clearStaleSocket(path);
   if (error)
      return error;

   error = initializeStreamDir(FilePath(path).parent());
   if (error)
      return error;

   return pImpl_->initLocalStreamAcceptor(path);
}

boost::asio::io_context& LocalStreamAsyncServer::ioService()
{
   return *pImpl_->pIoContext_;
}

void LocalStreamAsyncServer::setAbortOnResourceError(bool abort)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->abortOnResourceError_ = abort;
}

void LocalStreamAsyncServer::addHandler(const std::string& prefix,
                                        const AsyncUriHandlerFunction& handler)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->uriHandlers_.add(AsyncUriHandler(pImpl_->baseUri_ + prefix, handler));
}

namespace {

// The response is written once the blocking function has filled it; an empty
// function throws, which the dispatch catches.
AsyncUriHandlerFunction blockingAdapter(const UriHandlerFunction& handler)
{
   return [handler](std::shared_ptr<AsyncConnection> pConnection) {
      handler(pConnection->request(), &pConnection->response());
      pConnection->writeResponse(true);
   };
}

} // namespace

void LocalStreamAsyncServer::addBlockingHandler(const std::string& prefix,
                                                const UriHandlerFunction& handler)
{
   addHandler(prefix, blockingAdapter(handler));
}

void LocalStreamAsyncServer::setDefaultHandler(const AsyncUriHandlerFunction& handler)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->defaultHandler_ = handler;
}

void LocalStreamAsyncServer::setBlockingDefaultHandler(const UriHandlerFunction& handler)
{
   setDefaultHandler(blockingAdapter(handler));
}

void LocalStreamAsyncServer::setScheduledCommandInterval(
    const boost::posix_time::time_duration& interval)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->scheduledCommandInterval_ = toSteadyDuration(interval);
}

void LocalStreamAsyncServer::addScheduledCommand(const std::shared_ptr<ScheduledCommand>& command)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->scheduledCommands_.push_back(command);
}

void LocalStreamAsyncServer::setRequestFilter(RequestFilter filter)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->requestFilter_ = std::move(filter);
}

void LocalStreamAsyncServer::setResponseFilter(ResponseFilter filter)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->responseFilter_ = std::move(filter);
}

void LocalStreamAsyncServer::setConnectionDeadline(const boost::posix_time::time_duration& deadline)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->connectionDeadline_ = toSteadyDuration(deadline);
}

void LocalStreamAsyncServer::setMaxConnections(std::size_t maxConnections)
{
   BOOST_ASSERT(!pImpl_->running_);
   std::lock_guard<std::mutex> lock(pImpl_->pSlots_->mutex);
   // Zero would never accept at all.
   pImpl_->pSlots_->max = std::max<std::size_t>(maxConnections, 1);
}

Error LocalStreamAsyncServer::runSingleThreaded()
{
   pImpl_->running_ = true;
   pImpl_->acceptNextConnection();
   pImpl_->waitForScheduledCommandTimer();
   pImpl_->runServiceThread();
   return Success();
}

Error LocalStreamAsyncServer::run(std::size_t threadPoolSize)
{
   pImpl_->running_ = true;
   pImpl_->acceptNextConnection();
   pImpl_->waitForScheduledCommandTimer();

   // The workers inherit the blocked mask: signals go to the threads that
   // expect them, never to a worker in the middle of a completion.
   system::SignalBlocker signalBlocker;
   Error error = signalBlocker.blockAll();
   if (error)
      return error;

   for (std::size_t i = 0; i < threadPoolSize; ++i)
   {
      try
      {
         pImpl_->threads_.emplace_back([this] { pImpl_->runServiceThread(); });
      }
      catch (const std::system_error& e)
      {
         return Error(toBoostCode(e.code()), ERROR_LOCATION);
      }
   }
   return Success();
}

void LocalStreamAsyncServer::stop()
{
   // The acceptor belongs to the loop's threads; on one of them this runs
   // at once, from elsewhere it is queued.
   Impl* pImpl = pImpl_.get();
   boost::asio::dispatch(*pImpl->pIoContext_, [pImpl] {
      pImpl->closeAcceptor();
      pImpl->pIoContext_->stop();
   });
   pImpl->running_ = false;
}

void LocalStreamAsyncServer::waitUntilStopped()
{
   for (std::thread& thread : pImpl_->threads_)
   {
      if (thread.joinable())
         thread.join();
   }
}

bool LocalStreamAsyncServer::isRunning() const
{
   return pImpl_->running_;
}

Error initializeStreamDir(const FilePath& directory)
{
   if (directory.exists())
      return Success();

   Error error = directory.ensureDirectory();
   if (error)
      return error;

   return system::changeFileMode(directory, system::EveryoneReadWriteExecuteMode, true);
}

} // namespace http
} // namespace core
} // namespace vexmoor
