// One connection of the lean server, from its first read to its close:
// reading the request (decided from its header block before a byte of the
// body is read), handing it to its handler, writing the reply, waiting for
// the peer through the loop while it is slow, and giving the connection
// back to the pool.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <core/Log.hpp>
#include <core/PeerText.hpp>
#include <core/http/Status.hpp>

#include "LocalStreamServerImpl.hpp"
#include "ReplyWire.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Phase = ConnectionPhase;
using Watch = LocalStreamConnection::Watch;

// Bodies are read straight into the request, at most a chunk at a time, so
// that a body that never comes costs no memory.
constexpr std::size_t kBodyReadChunkBytes = 256 * 1024;
// A connection whose request or reply grew beyond this is not reused, so
// that its memory goes back at once.
constexpr std::size_t kReusedCapacityBytes = 64 * 1024;

} // anonymous namespace

void LocalStreamServer::Impl::readRequest(LocalStreamConnection* c)
{
   try
   {
      for (;;)
      {
         const bool inHead = c->phase() != Phase::Body;
         const ssize_t received = inHead ? receiveHead(c) : receiveBody(c);
         if (received > 0)
         {
            c->heard();
            const bool done =
                inHead ? takeHead(c, static_cast<std::size_t>(received)) : takeBody(c, nullptr, 0);
            if (done)
               return;
            continue;
         }
         if (received == 0)
         {
            // The peer gave up before its request was complete.
            close(c);
            return;
         }

         if (retryAfterFailure(c, Watch::wait_read))
            continue;
         return;
      }
   }
   catch (...)
   {
      // A request left half read would never be answered: its connection
      // ends. One that reached its handler is the handler's.
      log::logCurrentException(ERROR_LOCATION);
      if (c->reading())
         close(c);
   }
}

ssize_t LocalStreamServer::Impl::receiveHead(LocalStreamConnection* c)
{
   if (places.userKnown(c->index))
      return ::recv(c->fd, readBuffer.data(), readBuffer.size(), 0);

   iovec vector = {readBuffer.data(), readBuffer.size()};
   // Room for the credentials and nothing else: descriptors that a peer
   // passes along do not fit and are dropped by the kernel.
   alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
   msghdr message = {};
   message.msg_iov = &vector;
   message.msg_iovlen = 1;
   message.msg_control = control;
   message.msg_controllen = sizeof(control);
   const ssize_t received = ::recvmsg(c->fd, &message, MSG_CMSG_CLOEXEC);
   if (received > 0)
      learnUser(c, peerUser(c->fd, &message));
   return received;
}

void LocalStreamServer::Impl::learnUser(LocalStreamConnection* c, int user)
{
   c->request.setRemoteUid(user);
   places.userLearned(c->index, user);
}

ssize_t LocalStreamServer::Impl::receiveBody(LocalStreamConnection* c)
{
   std::string& body = c->body();
   const std::size_t missing = static_cast<std::size_t>(c->parser.contentLength()) - body.size();
   const std::size_t chunk = std::min(missing, kBodyReadChunkBytes);
   // Within the capacity reserved for the announced length: no copy and no
   // reallocation. Pages are touched (zero-filled) one chunk at a time, as
   // bytes arrive, so a peer that announces much and sends little costs at
   // most a chunk more than it sent.
   const std::size_t before = body.size();
   body.resize(before + chunk);
   const ssize_t received = ::recv(c->fd, &body[before], chunk, 0);
   body.resize(before + (received > 0 ? static_cast<std::size_t>(received) : 0));
   return received;
}

bool LocalStreamServer::Impl::takeHead(LocalStreamConnection* c, std::size_t bytes)
{
   const char* pNext = readBuffer.data();
   const char* const pEnd = pNext + bytes;
   while (pNext != pEnd)
   {
      switch (c->parser.consume(c->request, *pNext++))
      {
      case RequestParser::kMalformed:
         refuse(c, status::kBadRequest);
         return true;
      case RequestParser::kComplete:
         return takeHeaderBlock(c, pNext, static_cast<std::size_t>(pEnd - pNext));
      case RequestParser::kMore:
         break;
      }
   }
   return false;
}

bool LocalStreamServer::Impl::takeHeaderBlock(LocalStreamConnection* c, const char* pRest,
                                              std::size_t restBytes)
{
   // Everything that decides a refusal is in the header block: nothing of
   // the body is read, nor memory taken for it, before these pass.
   c->pRoute = routeFor(c->request.uri());
   if (!c->pRoute)
   {
      refuse(c, status::kNotFound);
      return true;
   }
   const Route& route = *c->pRoute;
   if (route.guarded && guard && !guard(c->request))
   {
      refuse(c, status::kUnauthorized);
      return true;
   }
   if (const int refusal = framingRefusal(c->parser))
   {
      refuse(c, refusal);
      return true;
   }

   const std::int64_t length = c->parser.contentLength();
   const BudgetAdmission admission =
       admitBody(length, route.takesBody, route.guarded, bodyBudget - bodyBytesHeld);
   if (admission.refusal != 0)
   {
      refuse(c, admission.refusal);
      return true;
   }
   if (length == 0)
   {
      dispatch(c);
      return true;
   }
   c->bodyBudgetHeld = admission.budgetDrawn;
   bodyBytesHeld += admission.budgetDrawn;
   // Reserved now, so that the body never moves while it grows; untouched
   // pages cost nothing until bytes arrive.
   c->body().reserve(static_cast<std::size_t>(length));
   c->bodyFollows();
   return takeBody(c, pRest, restBytes);
}

bool LocalStreamServer::Impl::takeBody(LocalStreamConnection* c, const char* pBytes,
                                       std::size_t bytes)
{
   std::string& body = c->body();
   const std::size_t length = static_cast<std::size_t>(c->parser.contentLength());
   // Bytes beyond the announced length are not part of this request.
   if (bytes > 0)
      body.append(pBytes, std::min(bytes, length - body.size()));
   if (body.size() < length)
      return false;
   dispatch(c);
   return true;
}

const Route* LocalStreamServer::Impl::routeFor(const std::string& uri) const
{
   for (const Route& route : routes)
   {
      if (uri.compare(0, route.prefix.size(), route.prefix) == 0)
         return route.immediate || route.deferred ? &route : nullptr;
   }
   return nullptr;
}

void LocalStreamServer::Impl::refuse(LocalStreamConnection* c, int status)
{
   endDeadline(c);
   c->response.setStatusCode(status);
   logRefusal(*c, status);
   c->handled();
   writeReply(c, true);
}

void LocalStreamServer::Impl::logRefusal(const LocalStreamConnection& c, int status)
{
   std::size_t heldBack = 0;
   if (!refusalLog.admit(status, Clock::now(), &heldBack))
      return;

   const std::string uri = peer_text::forLogLine(c.request.uri());
   if (status == status::kNotFound)
   {
      LOG_ERROR_MESSAGE(withHeldBackCount("Handler not found for uri: " + uri, heldBack));
      return;
   }
   std::string message = "Request refused with status " + std::to_string(status) + " (" +
                         c.response.statusMessage() + ") for uri: " + uri;
   if (c.request.remoteUid() >= 0)
      message += " from uid " + std::to_string(c.request.remoteUid());
   LOG_WARNING_MESSAGE(withHeldBackCount(message, heldBack));
}

void LocalStreamServer::Impl::dispatch(LocalStreamConnection* c)
{
   // From here until the handler answers the time is the handler's, unless
   // the server is draining.
   endDeadline(c);
   const Route& route = *c->pRoute;
   // A deferred handler that keeps its place long (a console action behind
   // a locked log, an export waiting for a slot) says so and waits within
   // the handlers' bound (beginWaiting); one that answers at once is never
   // refused for the others' waiting.
   c->handled();
   places.handlerHas(c->index);
   if (!route.immediate)
   {
      handOver(c, route.deferred);
      return;
   }
   try
   {
      route.immediate(c->request, &c->response);
   }
   catch (...)
   {
      // No answer: a half-filled response is not sent, and the connection
      // ends.
      log::logCurrentException(ERROR_LOCATION);
      close(c);
      return;
   }
   writeReply(c, true);
}

void LocalStreamServer::Impl::handOver(LocalStreamConnection* c,
                                       const AsyncUriHandlerFunction& handler)
{
   std::shared_ptr<AsyncConnection> pReply;
   try
   {
      if (draining())
         startDeadline(c);
      pReply = makeDeferredReply(shared_from_this(), c);
   }
   catch (...)
   {
      // Undoes the hand-over: nothing holds the connection, and nothing
      // would ever end it.
      log::logCurrentException(ERROR_LOCATION);
      close(c);
      return;
   }
   // What the handler throws is logged, and the connection left to whoever
   // still holds it (it may be gone already): when the last holder lets go
   // unanswered, it is closed without an answer.
   guardedCompletion(std::ref(handler))(std::move(pReply));
}

void LocalStreamServer::Impl::writeReply(LocalStreamConnection* c, bool closeAfter)
{
   if (c->phase() != Phase::Handling)
      return;
   try
   {
      // A large reply holds its share of the replies' budget until its
      // connection ends, however long its peer takes it; one that does not
      // fit takes the room of replies whose peers made no progress, or goes
      // without its body.
      const auto length = static_cast<std::int64_t>(c->response.body().size());
      BudgetAdmission admission = admitReply(length, replyBudget - places.replyBytesHeld());
      if (admission.refusal != 0 && reclaimReplyBudget(*c, length))
         admission = admitReply(length, replyBudget - places.replyBytesHeld());
      if (admission.refusal != 0)
      {
         c->response.reset();
         c->response.setStatusCode(admission.refusal);
         logRefusal(*c, admission.refusal);
         closeAfter = true;
      }
      if (admission.budgetDrawn != 0)
         places.replyDraws(c->index, admission.budgetDrawn);
      c->head.clear();
      ReplyHeaders replyHeaders;
      replyHeaders.date = &cachedHttpDate();
      replyHeaders.connectionClose = closeAfter;
      replyHeaders.server = &serverName;
      appendReplyHead(c->response, replyHeaders, &c->head);
      c->written = 0;
      c->replying(closeAfter);
      continueWrite(c);
   }
   catch (...)
   {
      // A reply left half made would never be sent: the connection ends.
      log::logCurrentException(ERROR_LOCATION);
      close(c);
   }
}

bool LocalStreamServer::Impl::reclaimReplyBudget(const LocalStreamConnection& c, std::int64_t bytes)
{
   const Clock::time_point now = Clock::now();
   std::vector<ReplyReclaim> reclaims;
   places.replyReclaims(c.request.remoteUid(), bytes, replyBudget, now, &reclaims);
   for (const ReplyReclaim& reclaim : reclaims)
   {
      logClosedForWant(kReplyReclaimed, reclaim.user, now);
      // Its budget is back at once.
      close(connections[reclaim.place].get());
   }
   return !reclaims.empty();
}

void LocalStreamServer::Impl::continueWrite(LocalStreamConnection* c)
{
   const std::string& body = c->response.body();
   const std::size_t total = c->head.size() + body.size();
   for (;;)
   {
      // The head and the body in one call; after a partial write, what is
      // left of them.
      std::array<iovec, 2> vectors;
      std::size_t count = 0;
      if (c->written < c->head.size())
      {
         vectors[count++] = {const_cast<char*>(c->head.data()) + c->written,
                             c->head.size() - c->written};
      }
      const std::size_t bodyDone = c->written > c->head.size() ? c->written - c->head.size() : 0;
      if (bodyDone < body.size())
         vectors[count++] = {const_cast<char*>(body.data()) + bodyDone, body.size() - bodyDone};

      msghdr message = {};
      message.msg_iov = vectors.data();
      message.msg_iovlen = count;
      const ssize_t sent = count == 0 ? 0 : ::sendmsg(c->fd, &message, MSG_NOSIGNAL);
      if (sent >= 0)
      {
         c->written += static_cast<std::size_t>(sent);
         if (c->written < total)
            continue;
         if (!c->answered())
         {
            close(c);
            return;
         }
         // Kept open by its handler, which has the place again.
         if (!draining())
            endDeadline(c);
         places.handlerHas(c->index);
         return;
      }

      if (retryAfterFailure(c, Watch::wait_write))
         continue;
      return;
   }
}

bool LocalStreamServer::Impl::retryAfterFailure(LocalStreamConnection* c, WaitType wait)
{
   const int error = errno;
   if (error == EINTR)
      return true;
   if (error == EAGAIN || error == EWOULDBLOCK)
   {
      // Silent up to the drain, or accepted after it began: it began
      // nothing.
      if (draining() && c->phase() == Phase::Silent)
      {
         close(c);
         return false;
      }
      // From the first wait of the reply, its peer's grace runs.
      if (wait == Watch::wait_write)
      {
         const Clock::time_point now = Clock::now();
         places.replyWaits(c->index, now);
         placeWaitsForPeer(now);
      }
      waitFor(c, wait);
      return false;
   }
   // A peer that went away is its own business.
   Error failure = systemError(error, ERROR_LOCATION);
   if (!isConnectionTerminatedError(failure))
      LOG_ERROR(failure);
   close(c);
   return false;
}

void LocalStreamServer::Impl::waitFor(LocalStreamConnection* c, WaitType wait)
{
   if (!c->watch)
   {
      // Registered once; the watch owns the descriptor from now on.
      boost::system::error_code ec;
      c->watch.emplace(ioContext);
      c->watch->assign(c->fd, ec);
      if (ec)
      {
         c->watch.reset();
         LOG_ERROR(Error(ec, ERROR_LOCATION));
         close(c);
         return;
      }
   }
   // A drain reads a connection whose wait may be outstanding still: that
   // wait reports what comes next.
   if (!c->awaits(wait))
   {
      // Once the server is gone, so is the connection.
      c->watch->async_wait(wait,
                           guarded([c, wait](Impl& self, const boost::system::error_code& ec) {
                              self.handleReady(c, wait, ec);
                           }));
      c->awaitBegins(wait);
   }
   startDeadline(c);
}

void LocalStreamServer::Impl::handleReady(LocalStreamConnection* c, WaitType wait,
                                          const boost::system::error_code& ec)
{
   c->awaitEnds(wait);
   if (c->phase() == Phase::Closed)
   {
      // Ended while its wait was outstanding (a deadline, a drain or a
      // stop): the connection may go back to the pool now.
      recycleIfUnused(c);
      return;
   }
   if (ec)
   {
      // Only the close of its descriptor cancels a wait, and that ends the
      // connection first: anything else is the reactor's own failure.
      LOG_ERROR(Error(ec, ERROR_LOCATION));
      close(c);
      return;
   }
   // A read wait that a drain overtook (it read the whole request) has
   // nothing left to report.
   if (wait == Watch::wait_read && c->reading())
      readRequest(c);
   else if (wait == Watch::wait_write && c->writing())
      continueWrite(c);
}

void LocalStreamServer::Impl::close(LocalStreamConnection* c) noexcept
{
   endDeadline(c);
   places.closed(c->index);
   if (c->close())
      --openConnections;
   bodyBytesHeld -= c->bodyBudgetHeld;
   c->bodyBudgetHeld = 0;
   recycleIfUnused(c);
   resumeAccepting();
   noticeIfIdle();
}

void LocalStreamServer::Impl::release(LocalStreamConnection* c) noexcept
{
   --c->holds;
   if (c->holds > 0)
      return;
   switch (c->phase())
   {
   case Phase::Handling:
      // Let go without an answer: the peer learns it from the close.
   case Phase::Answered:
      close(c);
      break;
   case Phase::Closed:
      recycleIfUnused(c);
      break;
   default:
      // Still writing: the write's end closes it.
      break;
   }
}

void LocalStreamServer::Impl::recycleIfUnused(LocalStreamConnection* c) noexcept
{
   if (!c->unused())
      return;
   std::unique_ptr<LocalStreamConnection> pFresh;
   if (c->request.body().capacity() > kReusedCapacityBytes ||
       c->response.body().capacity() > kReusedCapacityBytes ||
       c->head.capacity() > kReusedCapacityBytes)
   {
      try
      {
         pFresh = std::make_unique<LocalStreamConnection>(c->index);
      }
      catch (...)
      {
         // Short of memory: the old one is reused, buffers and all.
      }
   }
   if (pFresh)
   {
      // A fresh one, so that the large buffers go back at once.
      const std::uint32_t index = c->index;
      connections[index] = std::move(pFresh);
      c = connections[index].get();
   }
   else
      c->freed();
   // Within the room taken when the connection was made.
   freeConnections.push_back(c);
}

} // namespace http
} // namespace core
} // namespace vexmoor
