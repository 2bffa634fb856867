#include "AsyncConnectionImpl.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <core/Log.hpp>
#include <core/http/Status.hpp>

#include "../ReplyWire.hpp"
#include "../ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

template <typename StreamSocket> Error closeSocket(StreamSocket& socket)
{
   if (!socket.is_open())
      return Success();

   boost::system::error_code ec;
   socket.shutdown(StreamSocket::shutdown_both, ec);
   socket.close(ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   return Success();
}

template <typename ProtocolType>
AsyncConnectionImpl<ProtocolType>::AsyncConnectionImpl(boost::asio::io_context& ioContext,
                                                       const Handler& handler,
                                                       const RequestFilter& requestFilter,
                                                       const ResponseFilter& responseFilter,
                                                       std::chrono::steady_clock::duration deadline,
                                                       const std::function<void()>& onRelease)
    : ioContext_(ioContext), strand_(ioContext.get_executor()), socket_(ioContext),
      deadlineTimer_(ioContext), deadline_(deadline), deadlineGeneration_(0), timedOut_(false),
      started_(false), onRelease_(onRelease), handler_(handler), requestFilter_(requestFilter),
      responseFilter_(responseFilter)
{}

template <typename ProtocolType> AsyncConnectionImpl<ProtocolType>::~AsyncConnectionImpl()
{
   if (started_ && onRelease_)
   {
      try
      {
         onRelease_();
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
      }
   }
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::start()
{
   started_ = true;
   boost::asio::dispatch(strand_, [pThis = this->shared_from_this()] {
      pThis->armDeadline();
      pThis->readSome();
   });
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::readSome()
{
   // A peer has mostly sent its whole request by the time it is accepted:
   // taking what is there at once spares a round through the reactor (and
   // switching the socket to non-blocking mode). Only when nothing is there
   // yet does the read wait for the reactor.
   for (;;)
   {
      const ssize_t received =
          ::recv(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (received < 0 && errno == EINTR)
         continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
         break;
      if (received <= 0)
      {
         handleRead(received == 0
                        ? boost::system::error_code(boost::asio::error::eof)
                        : boost::system::error_code(errno, boost::system::system_category()),
                    0);
         return;
      }
      try
      {
         if (consume(static_cast<std::size_t>(received)))
            return;
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
         return;
      }
   }

   socket_.async_read_some(
       boost::asio::buffer(buffer_),
       boost::asio::bind_executor(
           strand_, [pThis = this->shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t bytesRead) {
              pThis->handleRead(ec, bytesRead);
           }));
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::handleRead(const boost::system::error_code& ec,
                                                   std::size_t bytesRead)
{
   try
   {
      if (ec)
      {
         Error error(ec, ERROR_LOCATION);
         if (!timedOut_ && !isConnectionTerminatedError(error))
            LOG_ERROR(error);
         Error closeError = closeSocket(socket_);
         if (closeError)
            LOG_ERROR(closeError);
         return;
      }

      if (!consume(bytesRead))
         readSome();
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
}

template <typename ProtocolType>
bool AsyncConnectionImpl<ProtocolType>::consume(std::size_t bytesRead)
{
   const char* pNext = buffer_.data();
   const char* const pEnd = buffer_.data() + bytesRead;
   while (pNext != pEnd)
   {
      if (requestParser_.bodyFlag())
      {
         // The announced length is bounded, so the body never outgrows it.
         std::string& body = request_.arrivingBody();
         const std::size_t missing =
             static_cast<std::size_t>(requestParser_.contentLength()) - body.size();
         const std::size_t taken = std::min(missing, static_cast<std::size_t>(pEnd - pNext));
         body.append(pNext, taken);
         pNext += taken;
         if (body.size() == static_cast<std::size_t>(requestParser_.contentLength()))
         {
            completeRequest();
            return true;
         }
         continue;
      }

      switch (requestParser_.consume(request_, *pNext++))
      {
      case RequestParser::kMalformed:
         refuse(status::kBadRequest);
         return true;
      case RequestParser::kComplete:
         if (const int refusal = framingRefusal(requestParser_))
         {
            refuse(refusal);
            return true;
         }
         if (requestParser_.contentLength() == 0)
         {
            completeRequest();
            return true;
         }
         requestParser_.setBodyFlag(true);
         break;
      case RequestParser::kMore:
         break;
      }
   }
   return false;
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::refuse(int statusCode)
{
   cancelDeadline();
   response_.setStatusCode(statusCode);
   writeResponse(true);
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::completeRequest()
{
   // From here until the handler answers the time is the handler's, not the peer's.
   cancelDeadline();
   requestUri_ = request_.absoluteUri();
   if (!requestFilter_)
   {
      callHandler();
      return;
   }
   requestFilter_(ioService(), &request_,
                  [pThis = this->shared_from_this()](const std::shared_ptr<Response>& pResponse) {
                     pThis->requestFilterContinuation(pResponse);
                  });
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::requestFilterContinuation(
    const std::shared_ptr<Response>& pResponse)
{
   if (pResponse)
   {
      response_.assign(*pResponse);
      writeResponse(true);
   }
   else
   {
      callHandler();
   }
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::callHandler()
{
   handler_(this->shared_from_this(), &request_);
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::writeResponse(bool close)
{
   // A handler may answer from any completion; the write joins the
   // connection's strand so that it never races the deadline.
   boost::asio::dispatch(strand_,
                         [pThis = this->shared_from_this(), close] { pThis->startWrite(close); });
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::writeResponse(const Response& response, bool close)
{
   response_.assign(response);
   writeResponse(close);
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::writeError(const Error& error)
{
   response_.setError(error);
   writeResponse(true);
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::startWrite(bool close)
{
   try
   {
      response_.setHeader("Date", cachedHttpDate());
      if (close)
         response_.setHeader("Connection", "close");
      if (responseFilter_)
         responseFilter_(requestUri_, &response_);

      // Gathered into one block, the status line and headers usually leave
      // in a single send with the body, which is not copied; most often the
      // socket takes all of it at once, and only a remainder goes through
      // the reactor.
      head_.clear();
      appendReplyHead(response_, ReplyHeaders(), &head_);
      const std::string& body = response_.body();
      ssize_t sent;
      do
         sent = sendReply(socket_.native_handle(), head_, body, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      {
         handleWrite(boost::system::error_code(errno, boost::system::system_category()), close);
         return;
      }
      const std::size_t written = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (written == head_.size() + body.size())
      {
         handleWrite(boost::system::error_code(), close);
         return;
      }
      const std::size_t headDone = std::min(written, head_.size());
      const std::array<boost::asio::const_buffer, 2> rest = {
          boost::asio::buffer(head_) + headDone, boost::asio::buffer(body) + (written - headDone)};

      armDeadline();
      boost::asio::async_write(
          socket_, rest,
          boost::asio::bind_executor(strand_, [pThis = this->shared_from_this(), close](
                                                  const boost::system::error_code& ec,
                                                  std::size_t) { pThis->handleWrite(ec, close); }));
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::handleWrite(const boost::system::error_code& ec, bool close)
{
   try
   {
      cancelDeadline();
      if (ec)
      {
         Error error(ec, ERROR_LOCATION);
         if (!timedOut_ && !isConnectionTerminatedError(error))
            LOG_ERROR(error);
      }
      if (close)
      {
         Error closeError = closeSocket(socket_);
         if (closeError)
            LOG_ERROR(closeError);
      }
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::armDeadline()
{
   const unsigned generation = ++deadlineGeneration_;
   deadlineTimer_.expires_after(deadline_);
   // A weak hold: a pending deadline alone does not keep the connection.
   std::weak_ptr<AsyncConnectionImpl> pWeak = this->shared_from_this();
   deadlineTimer_.async_wait(boost::asio::bind_executor(
       strand_, [pWeak, generation](const boost::system::error_code& ec) {
          if (std::shared_ptr<AsyncConnectionImpl> pThis = pWeak.lock())
             pThis->handleDeadline(ec, generation);
       }));
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::cancelDeadline()
{
   ++deadlineGeneration_;
   deadlineTimer_.cancel();
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::handleDeadline(const boost::system::error_code& ec,
                                                       unsigned generation)
{
   if (ec || generation != deadlineGeneration_)
      return;

   // Closing aborts the pending read or write; its completion then releases
   // the connection without an answer.
   timedOut_ = true;
   Error error = closeSocket(socket_);
   (void)error;
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::asyncReadSome(boost::asio::mutable_buffer buffer,
                                                      Socket::Handler handler)
{
   socket_.async_read_some(buffer, std::move(handler));
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::asyncWrite(
    const std::vector<boost::asio::const_buffer>& buffers, Socket::Handler handler)
{
   boost::asio::async_write(socket_, buffers, std::move(handler));
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::close()
{
   Error error = closeSocket(socket_);
   if (error && !isConnectionTerminatedError(error))
      LOG_ERROR(error);
}

template class AsyncConnectionImpl<boost::asio::local::stream_protocol>;
template Error closeSocket(boost::asio::local::stream_protocol::socket& socket);

} // namespace http
} // namespace core
} // namespace vexmoor
