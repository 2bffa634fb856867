/*
 * Drives one server connection in a fixed order. start arms the deadline and reads, and handleRead
 * feeds each read to consume. consume passes header bytes to the RequestParser and then collects
 * the body, and completeRequest hands the request to the request filter or the handler. Whoever
 * answers calls writeResponse, which moves onto the strand, where startWrite stamps headers,
 * re-arms the deadline and writes. handleWrite then closes the socket if asked. Every pending
 * operation captures a shared pointer, so the connection stays alive while any completion, filter
 * or handler holds it.
 */
#include "AsyncConnectionImpl.hpp"

#include <algorithm>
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
   // A socket already closed, for example by the deadline, counts as success.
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
      deadlineTimer_(ioContext), deadline_(deadline), timedOut_(false), started_(false),
      onRelease_(onRelease), handler_(handler), requestFilter_(requestFilter),
      responseFilter_(responseFilter)
{}

template <typename ProtocolType> AsyncConnectionImpl<ProtocolType>::~AsyncConnectionImpl()
{
   // A connection that was never started never calls onRelease.
   if (started_ && onRelease_)
   {
      // An exception leaving a destructor would end the program, so it is only logged.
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
   // Set on the caller's thread. shared_from_this requires that a shared_ptr already owns the
   // connection.
   started_ = true;
   boost::asio::dispatch(strand_, [pThis = this->shared_from_this()] {
      pThis->armDeadline();
      pThis->readSome();
   });
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::readSome()
{
   // Each read refills the fixed buffer from its start, so consume must handle every byte before
   // the next read is issued.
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
         // Any read error ends the connection without a response. Errors caused by the deadline's
         // close, or by the peer going away, are expected and not logged.
         if (!timedOut_ && !isConnectionTerminatedError(error))
            LOG_ERROR(error);
         Error closeError = closeSocket(socket_);
         if (closeError)
            LOG_ERROR(closeError);
         return;
      }

      // A new read is issued only while the request is incomplete; after that, the refusal, filter
      // or handler holds the connection.
      if (!consume(bytesRead))
         readSome();
   }
   catch (...)
   {
      // Swallowed after logging, so no further read starts and the connection ends when its last
      // holder lets go.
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
         // For example, with a length of 10, 6 bytes already held and 8 bytes left in the read, 4
         // bytes are taken and the body completes. The other 4 bytes are dropped.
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

      // A kComplete that expects a body sets the flag, so the rest of the same read enters the
      // body branch on the next turn of the loop.
      switch (requestParser_.consume(request_, *pNext++))
      {
      case RequestParser::kMalformed:
         refuse(status::kBadRequest);
         return true;
      case RequestParser::kComplete:
         // A non-zero result is used directly as the refusal's status code.
         if (const int refusal = framingRefusal(requestParser_))
         {
            refuse(refusal);
            return true;
         }
         // Without a body the request completes at once, and any bytes after the headers in this
         // read are ignored.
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
   // Refusals always close after the write; startWrite arms the deadline again.
   cancelDeadline();
   response_.setStatusCode(statusCode);
   writeResponse(true);
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::completeRequest()
{
   // From here until the handler answers the time is the handler's, not the peer's.
   cancelDeadline();
   // Kept for the response filter in startWrite and taken before the filter or handler can change
   // the request.
   requestUri_ = request_.absoluteUri();
   if (!requestFilter_)
   {
      callHandler();
      return;
   }
   // The continuation keeps the connection alive until the filter calls it.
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
      // A response from the filter replaces the handler and always closes the connection.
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
   // The handler gets a shared pointer, so the connection lives until the handler has written and
   // dropped it.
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
   // Copied into response_ on the caller's thread, before the write moves onto the strand.
   response_.assign(response);
   writeResponse(close);
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::writeError(const Error& error)
{
   // An error response always closes the connection after it is written.
   response_.setError(error);
   writeResponse(true);
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::startWrite(bool close)
{
   try
   {
      // Set on every write; the response filter runs after both headers are set, so it sees them
      // and may change them.
      response_.setHeader("Date", cachedHttpDate());
      if (close)
         response_.setHeader("Connection", "close");
      if (responseFilter_)
         responseFilter_(requestUri_, &response_);

      // The write gets a fresh deadline of its own, so a peer that stops reading is cut off just
      // like one that stops sending.
      armDeadline();
      // The captured pointer keeps the connection, and with it response_, alive until the write
      // completes.
      boost::asio::async_write(
          socket_, response_.toBuffers(),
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
      // Cancelling first keeps a late expiry from closing the socket after the write has finished.
      cancelDeadline();
      if (ec)
      {
         Error error(ec, ERROR_LOCATION);
         if (!timedOut_ && !isConnectionTerminatedError(error))
            LOG_ERROR(error);
      }
      // Without close, the socket stays open but no further read starts here, so the connection
      // ends once its last holder drops it.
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
   // Renewing first makes any earlier wait stale, even one that expires_after has already
   // cancelled and queued.
   deadlineTickets_.renew();
   deadlineTimer_.expires_after(deadline_);
   // A weak hold: a pending deadline alone does not keep the connection.
   // Closing aborts the pending read or write; its completion then releases
   // the connection without an answer.
   deadlineTimer_.async_wait(boost::asio::bind_executor(
       strand_,
       ticketedCompletion(this->shared_from_this(), &AsyncConnectionImpl::deadlineTickets_,
                          [](AsyncConnectionImpl& self, const boost::system::error_code& ec) {
                             // A non-zero code means the wait was cancelled; only a real expiry
                             // closes the socket.
                             if (ec)
                                return;
                             self.timedOut_ = true;
                             (void)closeSocket(self.socket_);
                          })));
}

template <typename ProtocolType> void AsyncConnectionImpl<ProtocolType>::cancelDeadline()
{
   // A cancel cannot withdraw an expiry that is already queued, so the ticket is renewed first and
   // that completion then counts as stale.
   deadlineTickets_.renew();
   deadlineTimer_.cancel();
}

template <typename ProtocolType>
void AsyncConnectionImpl<ProtocolType>::asyncReadSome(boost::asio::mutable_buffer buffer,
                                                      Socket::Handler handler)
{
   // The handler is not bound to the strand, so it runs on its own associated executor; asyncWrite
   // is the same.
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
   // Termination errors mean the peer is already gone, so they are not logged.
   if (error && !isConnectionTerminatedError(error))
      LOG_ERROR(error);
}

// Instantiated here only for local stream sockets; other protocols need their own instantiation.
template class AsyncConnectionImpl<boost::asio::local::stream_protocol>;
template Error closeSocket(boost::asio::local::stream_protocol::socket& socket);

} // namespace http
} // namespace core
} // namespace vexmoor
