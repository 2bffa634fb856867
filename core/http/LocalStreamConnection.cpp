#include "LocalStreamConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/PeerText.hpp>
#include <core/PhaseSteps.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Status.hpp>

#include "PeerCredentials.hpp"
#include "ReplyWire.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Phase = ConnectionPhase;
using Watch = LocalStreamConnection::Watch;

// Bodies are read straight into the request, at most a chunk at a time, so
// that a body that never comes costs no memory.
constexpr std::size_t kBodyReadChunkBytes = 256 * 1024;

// The steps a connection may take, in the order of the phases. A refused
// request goes from Head or Body to Handling as an answered one does; any
// open phase may close.
constexpr PhaseStep<Phase> kSteps[] = {
    {Phase::Free, Phase::Silent},        {Phase::Silent, Phase::Head},
    {Phase::Silent, Phase::Closed},      {Phase::Head, Phase::Body},
    {Phase::Head, Phase::Handling},      {Phase::Head, Phase::Closed},
    {Phase::Body, Phase::Handling},      {Phase::Body, Phase::Closed},
    {Phase::Handling, Phase::Writing},   {Phase::Handling, Phase::Closed},
    {Phase::Writing, Phase::Delivering}, {Phase::Writing, Phase::Answered},
    {Phase::Writing, Phase::Closed},     {Phase::Delivering, Phase::Answered},
    {Phase::Delivering, Phase::Closed},  {Phase::Answered, Phase::Closed},
    {Phase::Closed, Phase::Free},
};

// It keeps the connection (and the server's state) until the handler lets
// go, so the connection is not reused meanwhile.
class DeferredReply : public AsyncConnection
{
public:
   DeferredReply(std::shared_ptr<ConnectionHost> pServer, LocalStreamConnection& connection)
       : pServer_(std::move(pServer)), connection_(connection)
   {
      connection_.hold();
   }

   ~DeferredReply() override { connection_.release(); }

   // No handler here takes the socket over: the server reads and writes it.
   void asyncReadSome(boost::asio::mutable_buffer, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void asyncWrite(const std::vector<boost::asio::const_buffer>&, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void close() override { connection_.close(); }

   boost::asio::io_context& ioService() override { return connection_.ioContext(); }
   const Request& request() const override { return connection_.request(); }
   Response& response() override { return connection_.response(); }

   void writeResponse(bool close) override
   {
      // An answer ends the wait: the place is the handler's until written.
      connection_.endWaiting();
      connection_.writeReply(close);
   }
   void writeResponse(const Response& response, bool close) override
   {
      connection_.response().assign(response);
      writeResponse(close);
   }
   void writeError(const Error& error) override
   {
      connection_.response().setError(error);
      writeResponse(true);
   }

   void endsWith(std::function<void(bool peerLeft)> end) override
   {
      connection_.endsWith(std::move(end));
   }
   bool beginWaiting(const std::string& key) override { return connection_.beginWaiting(key); }
   void endWaiting() override { connection_.endWaiting(); }

private:
   void notSupported(Socket::Handler handler)
   {
      boost::asio::post(connection_.ioContext(), guardedCompletion([handler = std::move(handler)] {
                           handler(boost::asio::error::operation_not_supported, 0);
                        }));
   }

   std::shared_ptr<ConnectionHost> pServer_;
   LocalStreamConnection& connection_;
};

} // anonymous namespace

void LocalStreamConnection::moveTo(Phase next, Clock::time_point now)
{
   checkStep(kSteps, phase_, next, "A connection");
   // Set first: a record that cannot be made leaves a phase that closes.
   phase_ = next;
   PlaceAdmission& places = context_.places;
   switch (next)
   {
   case Phase::Silent:
      // From its accept, and from the first wait of its reply, the peer's
      // grace runs.
      places.follow(index, PlaceWait::Peer, now, kFirstBytesGrace);
      context_.host.waitsForPeer();
      break;
   case Phase::Delivering:
      places.follow(index, PlaceWait::Peer, now, kPeerGrace);
      context_.host.waitsForPeer();
      break;
   case Phase::Handling:
   case Phase::Answered:
      places.follow(index, PlaceWait::Handler);
      break;
   case Phase::Closed:
      places.follow(index, PlaceWait::Free);
      break;
   default:
      // The place waits for what it waited for.
      break;
   }
}

void LocalStreamConnection::start(int fd, Clock::time_point now, int user)
{
   fd_ = fd;
   try
   {
      moveTo(Phase::Silent, now);
      if (user != kUnknownUser)
         learnUser(user);
   }
   catch (...)
   {
      // Undoes the half-made start.
      failed();
      return;
   }
   // A local peer has mostly written its request by the time it is
   // accepted: read it now, and wait only when it is not all there.
   read();
}

void LocalStreamConnection::drain()
{
   // A peer whose request has come, though nothing of it was read yet (its
   // wait's report may be queued behind the stop's), has begun it: it is
   // read now, and a peer with nothing there has begun no request.
   if (phase_ == Phase::Silent)
   {
      read();
      if (phase_ == Phase::Silent)
         close();
   }
   else if (phase_ == Phase::Handling || phase_ == Phase::Answered)
      context_.deadlines.join(*this);
}

boost::asio::io_context& LocalStreamConnection::ioContext() const
{
   return context_.ioContext;
}

void LocalStreamConnection::read()
{
   try
   {
      for (;;)
      {
         const bool inHead = phase_ != Phase::Body;
         const ssize_t received = inHead ? receiveHead() : receiveBody();
         if (received > 0)
         {
            if (phase_ == Phase::Silent)
               moveTo(Phase::Head);
            context_.places.progressed(index, received, Clock::now());
            const bool done =
                inHead ? takeHead(static_cast<std::size_t>(received)) : takeBody(nullptr, 0);
            if (done)
               return;
            continue;
         }
         if (received == 0)
         {
            // The peer gave up before its request was complete.
            close();
            return;
         }
         if (!retryAfterFailure(Watch::wait_read))
            return;
      }
   }
   catch (...)
   {
      // A request left half read would never be answered: its connection
      // ends. One that reached its handler is the handler's.
      if (reading())
         failed();
      else
         log::logCurrentException(ERROR_LOCATION);
   }
}

ssize_t LocalStreamConnection::receiveHead()
{
   std::array<char, kHeadReadBytes>& buffer = context_.readBuffer;
   if (context_.places.userKnown(index))
      return ::recv(fd_, buffer.data(), buffer.size(), 0);
   int user = kUnknownUser;
   const ssize_t received = receiveWithUser(fd_, buffer.data(), buffer.size(), 0, &user);
   if (received > 0)
      learnUser(user);
   return received;
}

void LocalStreamConnection::learnUser(int user)
{
   request_.setRemoteUid(user);
   context_.places.userLearned(index, user);
}

void LocalStreamConnection::learnUserNow()
{
   learnUser(connectedUser(fd_));
}

ssize_t LocalStreamConnection::receiveBody()
{
   std::string& body = request_.arrivingBody();
   const std::size_t missing = static_cast<std::size_t>(parser_.contentLength()) - body.size();
   const std::size_t chunk = std::min(missing, kBodyReadChunkBytes);
   // Within the capacity reserved for the announced length: no copy and no
   // reallocation. Pages are touched (zero-filled) one chunk at a time, as
   // bytes arrive, so a peer that announces much and sends little costs at
   // most a chunk more than it sent.
   const std::size_t before = body.size();
   body.resize(before + chunk);
   const ssize_t received = ::recv(fd_, &body[before], chunk, 0);
   body.resize(before + (received > 0 ? static_cast<std::size_t>(received) : 0));
   return received;
}

bool LocalStreamConnection::takeHead(std::size_t bytes)
{
   const char* pNext = context_.readBuffer.data();
   const char* const pEnd = pNext + bytes;
   while (pNext != pEnd)
   {
      switch (parser_.consume(request_, *pNext++))
      {
      case RequestParser::kMalformed:
         refuse(status::kBadRequest);
         return true;
      case RequestParser::kComplete:
         return takeHeaderBlock(pNext, static_cast<std::size_t>(pEnd - pNext));
      case RequestParser::kMore:
         break;
      }
   }
   return false;
}

bool LocalStreamConnection::takeHeaderBlock(const char* pRest, std::size_t restBytes)
{
   // Everything that decides a refusal is in the header block: nothing of
   // the body is read, nor memory taken for it, before these pass.
   int refusal = 0;
   pRoute_ = context_.host.route(request_, &refusal);
   if (refusal == 0)
      refusal = framingRefusal(parser_);
   const std::int64_t length = parser_.contentLength();
   BudgetAdmission admission;
   if (refusal == 0)
   {
      admission = context_.host.admitBody(*pRoute_, length);
      refusal = admission.refusal;
   }
   if (refusal != 0)
   {
      refuse(refusal);
      return true;
   }
   if (length == 0)
   {
      dispatch();
      return true;
   }
   bodyBudgetHeld_ = admission.budgetDrawn;
   // Reserved now, so that the body never moves while it grows; untouched
   // pages cost nothing until bytes arrive.
   request_.arrivingBody().reserve(static_cast<std::size_t>(length));
   moveTo(Phase::Body);
   return takeBody(pRest, restBytes);
}

bool LocalStreamConnection::takeBody(const char* pBytes, std::size_t bytes)
{
   std::string& body = request_.arrivingBody();
   const std::size_t length = static_cast<std::size_t>(parser_.contentLength());
   // Bytes beyond the announced length are not part of this request.
   if (bytes > 0)
      body.append(pBytes, std::min(bytes, length - body.size()));
   if (body.size() < length)
      return false;
   dispatch();
   return true;
}

void LocalStreamConnection::refuse(int status)
{
   context_.deadlines.leave(*this);
   response_.setStatusCode(status);
   logRefusal(status);
   moveTo(Phase::Handling);
   writeReply(true);
}

void LocalStreamConnection::logRefusal(int status)
{
   std::size_t heldBack = 0;
   if (!context_.refusalLog.admit(status, Clock::now(), &heldBack))
      return;

   const std::string uri = peer_text::forLogLine(request_.uri());
   if (status == status::kNotFound)
   {
      LOG_ERROR_MESSAGE(withHeldBackCount("Handler not found for uri: " + uri, heldBack));
      return;
   }
   std::string message = "Request refused with status " + std::to_string(status) + " (" +
                         response_.statusMessage() + ") for uri: " + uri;
   if (request_.remoteUid() >= 0)
      message += " from uid " + std::to_string(request_.remoteUid());
   LOG_WARNING_MESSAGE(withHeldBackCount(message, heldBack));
}

void LocalStreamConnection::dispatch()
{
   // From here until the handler answers the time is the handler's, unless
   // the server is draining.
   context_.deadlines.leave(*this);
   const Route& route = *pRoute_;
   // A deferred handler that keeps its place long (a console action behind
   // a locked log, an export waiting for a slot) says so and waits within
   // the handlers' bound (beginWaiting); one that answers at once is never
   // refused for the others' waiting.
   moveTo(Phase::Handling);
   if (!route.immediate)
   {
      handOver(route.deferred);
      return;
   }
   try
   {
      route.immediate(request_, &response_);
   }
   catch (...)
   {
      // A half-filled response is not sent, and the connection ends.
      failed();
      return;
   }
   writeReply(true);
}

void LocalStreamConnection::handOver(const AsyncUriHandlerFunction& handler)
{
   std::shared_ptr<AsyncConnection> pReply;
   try
   {
      if (context_.host.draining())
         context_.deadlines.join(*this);
      pReply = std::make_shared<DeferredReply>(context_.pHost.lock(), *this);
   }
   catch (...)
   {
      // Undoes the hand-over: nothing holds the connection, and nothing
      // would ever end it.
      failed();
      return;
   }
   // What the handler throws is logged, and the connection left to whoever
   // still holds it (it may be gone already): when the last holder lets go
   // unanswered, it is closed without an answer.
   guardedCompletion(std::ref(handler))(std::move(pReply));
}

void LocalStreamConnection::writeReply(bool closeAfter)
{
   if (phase_ != Phase::Handling)
      return;
   end_ = nullptr;
   try
   {
      // A large reply holds its share of the replies' budget until its
      // connection ends, however long its peer takes it; one that does not
      // fit takes the room of replies whose peers made no progress, or goes
      // without its body.
      const auto length = static_cast<std::int64_t>(response_.body().size());
      const BudgetAdmission admission = context_.host.admitReply(*this, length);
      if (admission.refusal != 0)
      {
         response_.reset();
         response_.setStatusCode(admission.refusal);
         logRefusal(admission.refusal);
         closeAfter = true;
      }
      head_.clear();
      ReplyHeaders replyHeaders;
      replyHeaders.date = &cachedHttpDate();
      replyHeaders.connectionClose = closeAfter;
      replyHeaders.server = &context_.serverName;
      appendReplyHead(response_, replyHeaders, &head_);
      written_ = 0;
      closeAfter_ = closeAfter;
      moveTo(Phase::Writing);
      continueWrite();
   }
   catch (...)
   {
      // A reply left half made would never be sent: the connection ends.
      failed();
   }
}

void LocalStreamConnection::continueWrite()
{
   const std::string& body = response_.body();
   const std::size_t total = head_.size() + body.size();
   for (;;)
   {
      const ssize_t sent = sendReply(fd_, head_, body, written_, MSG_NOSIGNAL);
      if (sent >= 0)
      {
         written_ += static_cast<std::size_t>(sent);
         // What its peer takes of a reply that waited for it is progress.
         if (phase_ == Phase::Delivering)
            context_.places.progressed(index, sent, Clock::now());
         if (written_ < total)
            continue;
         // Kept open only while a deferred handler holds it and its reply
         // left it open.
         if (closeAfter_ || holds_ == 0)
         {
            close();
            return;
         }
         // The handler has the place again.
         if (!context_.host.draining())
            context_.deadlines.leave(*this);
         moveTo(Phase::Answered);
         return;
      }
      if (!retryAfterFailure(Watch::wait_write))
         return;
   }
}

bool LocalStreamConnection::retryAfterFailure(WaitType wait)
{
   const int error = errno;
   if (error == EINTR)
      return true;
   if (error == EAGAIN || error == EWOULDBLOCK)
   {
      if (wait == Watch::wait_write && phase_ == Phase::Writing)
         moveTo(Phase::Delivering, Clock::now());
      waitFor(wait);
      return false;
   }
   // A peer that went away is its own business.
   Error failure = systemError(error, ERROR_LOCATION);
   if (!isConnectionTerminatedError(failure))
      LOG_ERROR(failure);
   close();
   return false;
}

void LocalStreamConnection::waitFor(WaitType wait)
{
   if (await(wait))
      context_.deadlines.join(*this);
}

bool LocalStreamConnection::await(WaitType wait)
{
   if (!watch_)
   {
      // Registered once; the watch owns the descriptor from now on.
      boost::system::error_code ec;
      watch_.emplace(context_.ioContext);
      watch_->assign(fd_, ec);
      if (ec)
      {
         watch_.reset();
         LOG_ERROR(Error(ec, ERROR_LOCATION));
         close();
         return false;
      }
   }
   // A drain reads a connection whose wait may be outstanding still: that
   // wait reports what comes next.
   if (!awaited(wait))
   {
      // Once the server is gone, so is the connection.
      watch_->async_wait(wait, guardedCompletion(context_.pHost.lock(),
                                                 [this, wait](ConnectionHost&,
                                                              const boost::system::error_code& ec) {
                                                    handleReady(wait, ec);
                                                 }));
      awaited(wait) = true;
   }
   return true;
}

void LocalStreamConnection::handleReady(WaitType wait, const boost::system::error_code& ec)
{
   awaited(wait) = false;
   if (phase_ == Phase::Closed)
   {
      // Ended while its wait was outstanding (a deadline, a drain or a
      // stop): the connection may go back to the pool now.
      recycleIfUnused();
      return;
   }
   if (ec)
   {
      // Only the close of its descriptor cancels a wait, and that ends the
      // connection first: anything else is the reactor's own failure.
      LOG_ERROR(Error(ec, ERROR_LOCATION));
      close();
      return;
   }
   // A read wait that a drain overtook (it read the whole request) has
   // nothing left to report; a hang-up after the answer began is the
   // write's to find.
   if (wait == Watch::wait_read && reading())
      read();
   else if (wait == Watch::wait_write && writing())
      continueWrite();
   else if (wait == Watch::wait_error && phase_ == Phase::Handling)
      hungUpOrNot();
}

void LocalStreamConnection::hungUpOrNot()
{
   // Only what the socket bears out: epoll ties its registrations to open
   // files, and a socket or pipe closed here while a child forked meanwhile
   // has not yet reached its exec can still pass events on, under the
   // record that the loop has given to the next descriptor registered.
   pollfd hangUp = {fd_, 0, 0};
   if (::poll(&hangUp, 1, 0) > 0)
      peerLeft();
   else
      await(Watch::wait_error);
}

void LocalStreamConnection::endsWith(Ending end)
{
   // Answered (or ended) already: nothing is left to end.
   if (phase_ != Phase::Handling)
      return;
   end_ = std::move(end);
   // The loop's wait for an error condition reports a hang-up (POLLHUP: the
   // peer closed its end; a peer that only shut down its writing still waits
   // for its reply), one that came before the wait began included.
   if (!errorAwaited_)
      await(Watch::wait_error);
}

void LocalStreamConnection::peerLeft()
{
   // Taken first: what the handler does when told may answer, or let go of,
   // this connection.
   Ending end;
   end.swap(end_);
   close();
   if (end)
      guardedCompletion(std::move(end))(true);
}

void LocalStreamConnection::recycleIfUnused() noexcept
{
   if (unused())
      context_.host.unused(*this);
}

void LocalStreamConnection::failed() noexcept
{
   bool outOfMemory = false;
   try
   {
      throw;
   }
   catch (const std::bad_alloc&)
   {
      outOfMemory = true;
   }
   catch (...)
   {}
   try
   {
      if (outOfMemory)
         LOG_ERROR_MESSAGE("Memory ran out while a request was read or handed over: answered 500");
      else
         log::logCurrentException(ERROR_LOCATION);
   }
   catch (...)
   {
      // Not even the log entry: the peer is answered all the same.
   }
   // The daemon's failure, not the peer's, when nothing of a reply has gone
   // out yet: a status line that needs no memory says so.
   if (outOfMemory && open() && !writing() && phase_ != Phase::Answered)
      context_.atOnce.send(fd_, AtOnceReplies::kOutOfMemory);
   close();
}

void LocalStreamConnection::close() noexcept
{
   if (!open())
      return;
   moveTo(Phase::Closed);
   context_.deadlines.leave(*this);
   // Through the watch once made: that cancels its waits too.
   if (watch_)
      watch_.reset();
   else
      ::close(fd_);
   fd_ = -1;
   context_.host.closed(*this);
   // Last: the connection may be back in the pool, or gone, after it.
   recycleIfUnused();
}

void LocalStreamConnection::release() noexcept
{
   --holds_;
   if (holds_ > 0)
      return;
   switch (phase_)
   {
   case Phase::Handling:
      // Let go without an answer: the peer learns it from the close.
   case Phase::Answered:
      close();
      break;
   case Phase::Closed:
      recycleIfUnused();
      break;
   default:
      // Still writing: the write's end closes it.
      break;
   }
}

void LocalStreamConnection::giveUpPlace() noexcept
{
   if (reading())
      context_.atOnce.send(fd_, AtOnceReplies::kUnavailable);
   close();
}

bool LocalStreamConnection::beginWaiting(const std::string& key)
{
   // Answered (or ended) already: nothing is left to wait for.
   if (phase_ != Phase::Handling)
      return false;
   const WaitDecision decision = context_.places.handlerWaits(index, key);
   if (decision.kind == WaitDecision::Refuse)
      return false;
   // Its place is back with its handler already.
   if (decision.kind == WaitDecision::Displace)
      context_.host.connection(decision.place).giveWay();
   return true;
}

void LocalStreamConnection::endWaiting() noexcept
{
   context_.places.handlerGoesOn(index);
}

void LocalStreamConnection::giveWay()
{
   // The owner answers it, and what it throws costs neither the handler
   // that takes the turn nor that answer.
   Ending end;
   end.swap(end_);
   if (end)
      guardedCompletion(std::move(end))(false);
}

void LocalStreamConnection::freed() noexcept
{
   request_.reset();
   request_.setRemoteUid(kUnknownUser);
   response_.reset();
   parser_.reset();
   pRoute_ = nullptr;
   end_ = nullptr;
   head_.clear();
   bodyBudgetHeld_ = 0;
   written_ = 0;
   closeAfter_ = true;
   moveTo(Phase::Free);
}

} // namespace http
} // namespace core
} // namespace vexmoor
