#include <core/http/async/LocalStreamAsyncServer.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include <core/PeerText.hpp>
#include <core/ScheduledCommand.hpp>
#include <core/http/LocalStreamSocketFile.hpp>
#include <core/http/Status.hpp>
#include <core/system/Signals.hpp>
#include <core/system/User.hpp>

#include "../ServerPolicy.hpp"
#include "AsyncConnectionImpl.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Protocol = boost::asio::local::stream_protocol;
using Connection = AsyncConnectionImpl<Protocol>;
using SteadyDuration = std::chrono::steady_clock::duration;

constexpr std::chrono::seconds kDefaultScheduledCommandInterval(3);

boost::system::error_code toBoostCode(const std::error_code& code)
{
   if (code.category() == std::generic_category())
      return boost::system::error_code(code.value(), boost::system::generic_category());
   return boost::system::error_code(code.value(), boost::system::system_category());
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
   Impl(const std::string& serverName, const std::string& baseUri, system::FileMode fileMode)
       : pIoContext_(std::make_unique<boost::asio::io_context>()), abortOnResourceError_(false),
         serverName_(serverName), baseUri_(baseUri), fileMode_(fileMode),
         scheduledCommandInterval_(kDefaultScheduledCommandInterval),
         connectionDeadline_(std::chrono::seconds(kDefaultConnectionDeadlineSeconds)),
         running_(false), acceptor_(*pIoContext_), scheduledCommandTimer_(*pIoContext_),
         acceptRetryTimer_(*pIoContext_), acceptBackoff_(SteadyDuration::zero()),
         pSlots_(std::make_shared<ConnectionSlots>())
   {
      pSlots_->resumeAccepting = [this] {
         boost::asio::post(*pIoContext_, [this] { acceptNextConnection(); });
      };
   }

   ~Impl()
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

   // Called from inside a catch block: logs what was caught, and checks a
   // system error's code for resource exhaustion.
   void handleCurrentException(const ErrorLocation& location)
   {
      log::logCurrentException(location);
      try
      {
         throw;
      }
      catch (const boost::system::system_error& e)
      {
         checkForResourceExhaustion(e.code(), location);
      }
      catch (const std::system_error& e)
      {
         checkForResourceExhaustion(toBoostCode(e.code()), location);
      }
      catch (...)
      {}
   }

   void checkForResourceExhaustion(const boost::system::error_code& ec,
                                   const ErrorLocation& location)
   {
      if (!isResourceExhaustion(ec))
         return;
      if (abortOnResourceError_)
      {
         log::logErrorMessage("(ABORTING SERVER): Resource exhaustion", location);
         std::abort();
      }
      log::logWarningMessage(kResourceExhaustionWarning, location);
   }

   void acceptNextConnection()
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

   void handleAccept(const boost::system::error_code& ec)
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
            // Handlers may start children, which must not inherit a peer.
            // close-on-exec is the only descriptor flag, so it is set without
            // reading the others first: one system call, not two.
            ::fcntl(pConnection->socket().native_handle(), F_SETFD, FD_CLOEXEC);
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
               LOG_WARNING_MESSAGE(kResourceExhaustionWarning);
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

   void retryAcceptLater()
   {
      try
      {
         acceptBackoff_ = nextAcceptBackoff(acceptBackoff_);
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

   void handleConnection(const std::shared_ptr<Connection>& pConnection, Request* pRequest)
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
            LOG_ERROR_MESSAGE("Handler not found for uri: " +
                              peer_text::forLogLine(pRequest->uri()));
            pConnection->response().setStatusCode(status::kNotFound);
            pConnection->writeResponse(true);
         }
      }
      catch (...)
      {
         // No answer: the connection closes when its last holder lets go.
         handleCurrentException(ERROR_LOCATION);
      }
   }

   void onRequest(Connection& connection, Request* pRequest)
   {
      system::user::UserIdentity identity;
      Error error =
          system::user::socketPeerIdentity(connection.socket().native_handle(), &identity);
      if (error)
         LOG_ERROR(error);
      else
         pRequest->setRemoteUid(static_cast<int>(identity.userId));
   }

   void connectionRequestFilter(boost::asio::io_context& ioContext, Request* pRequest,
                                const RequestFilterContinuation& continuation)
   {
      if (requestFilter_)
         requestFilter_(ioContext, pRequest, continuation);
      else
         continuation(std::shared_ptr<Response>());
   }

   void connectionResponseFilter(const std::string& uri, Response* pResponse)
   {
      pResponse->setHeader("Server", serverName_);
      if (responseFilter_)
         responseFilter_(uri, pResponse);
   }

   void waitForScheduledCommandTimer()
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

   void handleScheduledCommandTimer(const boost::system::error_code& ec)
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

      scheduledCommands_.erase(
          std::remove_if(scheduledCommands_.begin(), scheduledCommands_.end(),
                         [](const std::shared_ptr<ScheduledCommand>& pCommand) {
                            return pCommand->finished();
                         }),
          scheduledCommands_.end());

      waitForScheduledCommandTimer();
   }

   void runServiceThread()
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

   void closeAcceptor()
   {
      acceptRetryTimer_.cancel();
      boost::system::error_code ec;
      acceptor_.close(ec);
      if (ec)
         LOG_ERROR(Error(ec, ERROR_LOCATION));
   }

   Error initLocalStreamAcceptor(const FilePath& path)
   {
      Error error = socketFile_.listen(path, fileMode_);
      if (error)
         return error;

      boost::system::error_code ec;
      acceptor_.assign(Protocol(), socketFile_.descriptor(), ec);
      if (ec)
         return Error(ec, ERROR_LOCATION);
      (void)socketFile_.releaseDescriptor();
      return Success();
   }

   // Declared first, destroyed last: every socket and timer below, and the
   // connections that its queued completions hold, go before it.
   std::unique_ptr<boost::asio::io_context> pIoContext_;

   bool abortOnResourceError_;
   std::string serverName_;
   std::string baseUri_;
   system::FileMode fileMode_;

   LocalStreamSocketFile socketFile_;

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

LocalStreamAsyncServer::LocalStreamAsyncServer(const std::string& serverName,
                                               const std::string& baseUri,
                                               system::FileMode fileMode)
    : pImpl_(std::make_unique<Impl>(serverName, baseUri, fileMode))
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
      pImpl_->socketFile_.remove();
   }
   catch (...)
   {}
}

Error LocalStreamAsyncServer::init(const FilePath& localStreamPath)
{
   return pImpl_->initLocalStreamAcceptor(localStreamPath);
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
   pImpl_->scheduledCommandInterval_ = std::chrono::microseconds(interval.total_microseconds());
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

void LocalStreamAsyncServer::setConnectionDeadline(SteadyDuration deadline)
{
   BOOST_ASSERT(!pImpl_->running_);
   pImpl_->connectionDeadline_ = deadline;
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

} // namespace http
} // namespace core
} // namespace vexmoor
