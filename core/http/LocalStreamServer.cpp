#include <core/http/LocalStreamServer.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/LocalStreamSocketFile.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/ProcessLimits.hpp>
#include <core/system/User.hpp>

#include "ReadinessWatch.hpp"
#include "ReplyWire.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// One read takes at most this much of a request's head; bodies are read
// straight into the request, at most a chunk at a time so that a body that
// never comes costs no memory.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
constexpr std::size_t kBodyReadChunkBytes = 256 * 1024;
// Events taken from the set of waiting connections per call, and peers
// accepted before any of them is read.
constexpr int kPollBatch = 64;
constexpr std::size_t kAcceptBatch = 64;
// A connection whose request or reply grew beyond this is not reused, so
// that its memory goes back at once.
constexpr std::size_t kReusedCapacityBytes = 64 * 1024;

enum class Phase
{
   Free,     // in the pool
   Head,     // reading the request line and headers
   Body,     // reading the announced body
   Handling, // the handler has the request; the answer is due
   Writing,  // the reply waits for the peer to take it
   Answered, // written without closing; held open by the handler
   Closed    // descriptor closed, still held by a deferred handler
};

boost::system::error_code systemCode(int value)
{
   return boost::system::error_code(value, boost::system::system_category());
}

} // anonymous namespace

// One accepted connection. Pooled by the server and reused, so a request
// costs no allocation of its own beyond what the peer sends.
struct LocalStreamConnection
{
   std::uint32_t index = 0;
   // Changes when the connection ends: events and deferred replies of an
   // earlier use find it stale.
   std::uint32_t generation = 0;
   int fd = -1;
   Phase phase = Phase::Free;
   bool uidKnown = false;
   // Events registered in the set of waiting connections; 0 while not in it.
   std::uint32_t polledFor = 0;
   bool closeAfterWrite = true;
   // Deferred replies that a handler still holds.
   std::size_t holds = 0;

   RequestParser parser;
   Request request;
   Response response;
   const Route* pRoute = nullptr;
   std::int64_t budgetHeld = 0;

   std::string head;
   std::size_t written = 0;

   // Waiting connections in deadline order, which is the order they began
   // to wait in, since every wait is as long.
   Clock::time_point deadline;
   bool onDeadlineList = false;
   LocalStreamConnection* pPrev = nullptr;
   LocalStreamConnection* pNext = nullptr;

   std::uint64_t key() const { return (std::uint64_t(generation) << 32) | index; }
   std::string& body() { return request.body_; }
};

struct LocalStreamServer::Impl : std::enable_shared_from_this<Impl>
{
   Impl(boost::asio::io_context& ioContext, const std::string& serverName,
        system::FileMode fileMode)
       : ioContext(ioContext), serverName(serverName), fileMode(fileMode),
         refusalLog(kRefusalLogInterval)
   {}

   Error init(const FilePath& socketPath);
   void start();
   void shutdown();

   // Accepting.
   void acceptPending();
   void handleShortage(int error);
   void takeSpare();
   void giveUpSpare();
   void resumeAccepting();
   void startConnection(int fd);

   // One connection's request and reply.
   void readRequest(LocalStreamConnection* c);
   ssize_t receiveHead(LocalStreamConnection* c);
   ssize_t receiveBody(LocalStreamConnection* c);
   bool takeHead(LocalStreamConnection* c, std::size_t bytes);
   bool takeHeaderBlock(LocalStreamConnection* c, const char* pRest, std::size_t restBytes);
   bool takeBody(LocalStreamConnection* c, const char* pBytes, std::size_t bytes);
   void learnPeerUid(LocalStreamConnection* c, const msghdr& message);
   const Route* routeFor(const std::string& uri) const;
   void refuse(LocalStreamConnection* c, int status);
   void logRefusal(const LocalStreamConnection& c, int status);
   void dispatch(LocalStreamConnection* c);
   void writeReply(LocalStreamConnection* c, bool close);
   void continueWrite(LocalStreamConnection* c);
   // After a read or write failed: true to try again at once; otherwise
   // the connection now waits for the events, or has ended.
   bool retryAfterFailure(LocalStreamConnection* c, std::uint32_t events);
   void waitFor(LocalStreamConnection* c, std::uint32_t events);
   void finish(LocalStreamConnection* c);
   void release(LocalStreamConnection* c);
   void recycle(LocalStreamConnection* c);
   LocalStreamConnection* acquire();

   // The set of waiting connections.
   void serveInnerPoll();

   // Deadlines.
   void armDeadline(LocalStreamConnection* c);
   void disarmDeadline(LocalStreamConnection* c);
   void waitForDeadline(Clock::time_point when);
   void expireDeadlines();

   boost::asio::io_context& ioContext;
   std::string serverName;
   system::FileMode fileMode;
   LocalStreamSocketFile socketFile;

   std::vector<Route> routes;
   RequestGuard guard;
   Clock::duration connectionDeadline = std::chrono::seconds(kDefaultConnectionDeadlineSeconds);
   std::size_t maxConnections = kDefaultMaxConnections;
   std::int64_t bodyBudget = kRequestBodyBudgetBytes;

   ScopedDescriptor listenFd;
   // Connections that wait for their peer; closing one takes it out.
   ScopedDescriptor innerPollFd;
   // Reset by shutdown(), so that none of them outlives the io_context even
   // when a deferred reply keeps this object.
   std::unique_ptr<ReadinessWatch> pListenerWatch;
   std::unique_ptr<ReadinessWatch> pInnerPollWatch;
   std::unique_ptr<boost::asio::steady_timer> pDeadlineTimer;
   std::unique_ptr<boost::asio::steady_timer> pAcceptRetryTimer;
   // Two descriptors (a pipe) held in reserve and given up while
   // descriptors run out: the excess peer can then be accepted and closed
   // instead of waiting unanswered, and the process keeps two free through
   // the back-off, which is what the test build's sanitizers take at any
   // moment for their own checks.
   ScopedDescriptor spareRead;
   ScopedDescriptor spareWrite;

   bool running = false;
   bool acceptPaused = false;
   Clock::duration acceptBackoff = Clock::duration::zero();
   std::size_t connectionCap = kDefaultMaxConnections;
   std::size_t openConnections = 0;
   std::int64_t bodyBytesHeld = 0;

   std::vector<std::unique_ptr<LocalStreamConnection>> connections;
   std::vector<LocalStreamConnection*> freeConnections;

   LocalStreamConnection* pFirstWaiting = nullptr;
   LocalStreamConnection* pLastWaiting = nullptr;
   bool deadlineTimerArmed = false;

   LogThrottle refusalLog;
   std::array<char, kHeadReadBytes> readBuffer;
};

namespace {

// What a deferred handler answers through. It keeps the connection (and the
// server's state) until the handler lets go; calls after the connection has
// ended go nowhere.
class DeferredReply : public AsyncConnection
{
public:
   DeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                 LocalStreamConnection* pConnection)
       : pServer_(std::move(pServer)), pConnection_(pConnection),
         generation_(pConnection->generation)
   {
      ++pConnection_->holds;
   }

   ~DeferredReply() override
   {
      try
      {
         pServer_->release(pConnection_);
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
      }
   }

   // No handler here takes the socket over: the server reads and writes it.
   void asyncReadSome(boost::asio::mutable_buffer, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void asyncWrite(const std::vector<boost::asio::const_buffer>&, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void close() override
   {
      if (current())
         pServer_->finish(pConnection_);
   }

   boost::asio::io_context& ioService() override { return pServer_->ioContext; }
   const Request& request() const override { return pConnection_->request; }
   Response& response() override { return pConnection_->response; }

   void writeResponse(bool close) override
   {
      if (current())
         pServer_->writeReply(pConnection_, close);
   }
   void writeResponse(const Response& response, bool close) override
   {
      pConnection_->response.assign(response);
      writeResponse(close);
   }
   void writeError(const Error& error) override
   {
      pConnection_->response.setError(error);
      writeResponse(true);
   }

private:
   bool current() const { return pConnection_->generation == generation_; }

   void notSupported(Socket::Handler handler)
   {
      boost::asio::post(pServer_->ioContext, [handler = std::move(handler)] {
         handler(boost::asio::error::operation_not_supported, 0);
      });
   }

   std::shared_ptr<LocalStreamServer::Impl> pServer_;
   LocalStreamConnection* pConnection_;
   std::uint32_t generation_;
};

} // anonymous namespace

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

void LocalStreamServer::Impl::start()
{
   listenFd.reset(socketFile.releaseDescriptor());
   if (listenFd.get() < 0)
   {
      LOG_ERROR(systemError(EBADF, "The server was not initialised", ERROR_LOCATION));
      return;
   }
   innerPollFd.reset(::epoll_create1(EPOLL_CLOEXEC));
   if (innerPollFd.get() < 0)
   {
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
      return;
   }

   std::weak_ptr<Impl> pWeak = shared_from_this();
   // Each wake-up takes every connection that waits, so that the next one
   // comes with the next peer.
   pListenerWatch = std::make_unique<ReadinessWatch>(ioContext, [pWeak] {
      if (std::shared_ptr<Impl> pThis = pWeak.lock())
         pThis->acceptPending();
   });
   pInnerPollWatch = std::make_unique<ReadinessWatch>(ioContext, [pWeak] {
      if (std::shared_ptr<Impl> pThis = pWeak.lock())
         pThis->serveInnerPoll();
   });
   Error error = pListenerWatch->watch(listenFd.get());
   if (!error)
      error = pInnerPollWatch->watch(innerPollFd.get());
   if (error)
   {
      LOG_ERROR(error);
      return;
   }
   pDeadlineTimer = std::make_unique<boost::asio::steady_timer>(ioContext);
   pAcceptRetryTimer = std::make_unique<boost::asio::steady_timer>(ioContext);
   takeSpare();

   // Every connection takes a descriptor: those the process may still open,
   // less the reserve, bound how many may be open at once.
   connectionCap = std::max<std::size_t>(maxConnections, 1);
   system::RLimitType soft = 0;
   system::RLimitType hard = 0;
   if (!system::getResourceLimit(system::OpenFilesLimit, &soft, &hard) &&
       !system::resourceIsUnlimited(soft))
   {
      const std::size_t inUse = system::openDescriptorCount();
      const std::size_t taken = inUse + kDescriptorReserve;
      const std::size_t room = soft > taken ? static_cast<std::size_t>(soft - taken) : 1;
      connectionCap = std::max<std::size_t>(1, std::min(connectionCap, room));
   }

   running = true;
   // Peers that came before the watch began gave their edge to nobody.
   acceptPending();
}

void LocalStreamServer::Impl::shutdown()
{
   running = false;
   for (const std::unique_ptr<LocalStreamConnection>& pConnection : connections)
   {
      if (pConnection->fd >= 0)
         finish(pConnection.get());
   }
   pListenerWatch.reset();
   pInnerPollWatch.reset();
   listenFd.reset(-1);
   innerPollFd.reset(-1);
   pDeadlineTimer.reset();
   pAcceptRetryTimer.reset();
   giveUpSpare();
}

void LocalStreamServer::Impl::acceptPending()
{
   // A resumption posted before a stop comes after it: the descriptors that
   // the stop gave back stay given back.
   if (!running)
      return;
   // Given up in the last shortage: taken back before anything else.
   if (spareRead.get() < 0)
      takeSpare();

   std::array<int, kAcceptBatch> accepted;
   while (running)
   {
      // The queue is emptied before any peer is read: the last peer's
      // request, written just after its connect, has then had the longest
      // time to arrive, and is read at once instead of waited for.
      std::size_t count = 0;
      bool emptied = false;
      int failure = 0;
      while (count < accepted.size() && openConnections + count < connectionCap)
      {
         const int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
         if (fd >= 0)
         {
            accepted[count++] = fd;
            continue;
         }
         const int error = errno;
         if (error == EINTR || error == ECONNABORTED)
            continue;
         emptied = true;
         if (error != EAGAIN && error != EWOULDBLOCK)
            failure = error;
         break;
      }

      if (count > 0)
         acceptBackoff = Clock::duration::zero();
      for (std::size_t i = 0; i < count; ++i)
         startConnection(accepted[i]);

      if (failure != 0)
      {
         if (isResourceExhaustion(systemCode(failure)))
            handleShortage(failure);
         else
            LOG_ERROR(systemError(failure, ERROR_LOCATION));
         return;
      }
      if (emptied)
         return;
      if (openConnections >= connectionCap)
      {
         // The next release resumes; until then peers wait in the backlog.
         acceptPaused = true;
         return;
      }
   }
}

void LocalStreamServer::Impl::handleShortage(int error)
{
   // First of all, the descriptors that logging and the sanitizers may need.
   if ((error == EMFILE || error == ENFILE) && spareRead.get() >= 0)
   {
      giveUpSpare();
      const int excess = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (excess >= 0)
         ::close(excess);
   }

   // Accepting again at once would fail again at once: wait, and say so
   // once per shortage rather than once per attempt.
   if (acceptBackoff == Clock::duration::zero())
   {
      LOG_ERROR(systemError(error, ERROR_LOCATION));
      LOG_WARNING_MESSAGE(kResourceExhaustionWarning);
   }

   acceptBackoff = nextAcceptBackoff(acceptBackoff);
   std::weak_ptr<Impl> pWeak = shared_from_this();
   pAcceptRetryTimer->expires_after(acceptBackoff);
   pAcceptRetryTimer->async_wait([pWeak](const boost::system::error_code& ec) {
      std::shared_ptr<Impl> pThis = pWeak.lock();
      if (!ec && pThis)
         pThis->acceptPending();
   });
}

void LocalStreamServer::Impl::takeSpare()
{
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
   spareRead.reset(fds[0]);
   spareWrite.reset(fds[1]);
}

void LocalStreamServer::Impl::giveUpSpare()
{
   spareRead.reset(-1);
   spareWrite.reset(-1);
}

void LocalStreamServer::Impl::resumeAccepting()
{
   if (!acceptPaused || !running || openConnections >= connectionCap)
      return;
   // The listener's readiness came while nobody waited for it and will not
   // come again: accept from the loop, after the connection that let go.
   std::weak_ptr<Impl> pWeak = shared_from_this();
   try
   {
      boost::asio::post(ioContext, [pWeak] {
         if (std::shared_ptr<Impl> pThis = pWeak.lock())
            pThis->acceptPending();
      });
      acceptPaused = false;
   }
   catch (...)
   {
      // Paused still: the next release tries again.
      log::logCurrentException(ERROR_LOCATION);
   }
}

LocalStreamConnection* LocalStreamServer::Impl::acquire()
{
   if (!freeConnections.empty())
   {
      LocalStreamConnection* c = freeConnections.back();
      freeConnections.pop_back();
      return c;
   }
   connections.push_back(std::make_unique<LocalStreamConnection>());
   LocalStreamConnection* c = connections.back().get();
   c->index = static_cast<std::uint32_t>(connections.size() - 1);
   return c;
}

void LocalStreamServer::Impl::startConnection(int fd)
{
   LocalStreamConnection* c = nullptr;
   try
   {
      c = acquire();
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      ::close(fd);
      return;
   }
   c->fd = fd;
   c->phase = Phase::Head;
   ++openConnections;
   // A local peer has mostly written its request by the time it is
   // accepted: read it now, and wait only when it is not all there.
   readRequest(c);
}

void LocalStreamServer::Impl::readRequest(LocalStreamConnection* c)
{
   try
   {
      for (;;)
      {
         const bool inHead = c->phase == Phase::Head;
         const ssize_t received = inHead ? receiveHead(c) : receiveBody(c);
         if (received > 0)
         {
            const bool done =
                inHead ? takeHead(c, static_cast<std::size_t>(received)) : takeBody(c, nullptr, 0);
            if (done)
               return;
            continue;
         }
         if (received == 0)
         {
            // The peer gave up before its request was complete.
            finish(c);
            return;
         }

         if (retryAfterFailure(c, EPOLLIN))
            continue;
         return;
      }
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      if (c->phase == Phase::Head || c->phase == Phase::Body)
         finish(c);
   }
}

ssize_t LocalStreamServer::Impl::receiveHead(LocalStreamConnection* c)
{
   if (c->uidKnown)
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
      learnPeerUid(c, message);
   return received;
}

void LocalStreamServer::Impl::learnPeerUid(LocalStreamConnection* c, const msghdr& message)
{
   c->uidKnown = true;
   for (cmsghdr* pHeader = CMSG_FIRSTHDR(&message); pHeader;
        pHeader = CMSG_NXTHDR(const_cast<msghdr*>(&message), pHeader))
   {
      if (pHeader->cmsg_level == SOL_SOCKET && pHeader->cmsg_type == SCM_CREDENTIALS &&
          pHeader->cmsg_len >= CMSG_LEN(sizeof(ucred)))
      {
         ucred credentials;
         std::memcpy(&credentials, CMSG_DATA(pHeader), sizeof(credentials));
         c->request.setRemoteUid(static_cast<int>(credentials.uid));
         return;
      }
   }

   // No credentials came with the bytes (the option did not reach this
   // socket): ask for those of the peer's connect.
   system::user::UserIdentity identity;
   Error error = system::user::socketPeerIdentity(c->fd, &identity);
   if (error)
      LOG_ERROR(error);
   else
      c->request.setRemoteUid(static_cast<int>(identity.userId));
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
   if (c->pRoute->guarded && guard && !guard(c->request))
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
   if (length == 0)
   {
      dispatch(c);
      return true;
   }
   if (length > bodyBudget - bodyBytesHeld)
   {
      refuse(c, status::kServiceUnavailable);
      return true;
   }
   c->budgetHeld = length;
   bodyBytesHeld += length;
   // Reserved now, so that the body never moves while it grows; untouched
   // pages cost nothing until bytes arrive.
   c->body().reserve(static_cast<std::size_t>(length));
   c->phase = Phase::Body;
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
   c->response.setStatusCode(status);
   logRefusal(*c, status);
   c->phase = Phase::Handling;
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
   // From here until the handler answers the time is the handler's.
   disarmDeadline(c);
   c->phase = Phase::Handling;
   const Route& route = *c->pRoute;
   if (route.immediate)
   {
      try
      {
         route.immediate(c->request, &c->response);
      }
      catch (...)
      {
         // No answer: a half-filled response is not sent.
         log::logCurrentException(ERROR_LOCATION);
         finish(c);
         return;
      }
      writeReply(c, true);
      return;
   }

   try
   {
      route.deferred(std::make_shared<DeferredReply>(shared_from_this(), c));
   }
   catch (...)
   {
      // The connection is left to whoever still holds it: when the last
      // holder lets go unanswered, it is closed without an answer.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamServer::Impl::writeReply(LocalStreamConnection* c, bool close)
{
   if (c->phase != Phase::Handling)
      return;
   try
   {
      c->closeAfterWrite = close;
      c->head.clear();
      ReplyHeaders replyHeaders;
      replyHeaders.date = &cachedHttpDate();
      replyHeaders.connectionClose = close;
      replyHeaders.server = &serverName;
      appendReplyHead(c->response, replyHeaders, &c->head);
      c->written = 0;
      c->phase = Phase::Writing;
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      finish(c);
      return;
   }
   continueWrite(c);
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
         if (c->closeAfterWrite || c->holds == 0)
         {
            finish(c);
         }
         else
         {
            disarmDeadline(c);
            c->phase = Phase::Answered;
         }
         return;
      }

      if (retryAfterFailure(c, EPOLLOUT))
         continue;
      return;
   }
}

bool LocalStreamServer::Impl::retryAfterFailure(LocalStreamConnection* c, std::uint32_t events)
{
   const int error = errno;
   if (error == EINTR)
      return true;
   if (error == EAGAIN || error == EWOULDBLOCK)
   {
      waitFor(c, events);
      return false;
   }
   // A peer that went away is its own business.
   Error failure = systemError(error, ERROR_LOCATION);
   if (!isConnectionTerminatedError(failure))
      LOG_ERROR(failure);
   finish(c);
   return false;
}

void LocalStreamServer::Impl::waitFor(LocalStreamConnection* c, std::uint32_t events)
{
   // Edge-triggered: whoever is woken reads or writes until the kernel says
   // it would block, and closing the descriptor takes it out of the set.
   const std::uint32_t wanted = events | EPOLLRDHUP | EPOLLET;
   if (c->polledFor != wanted)
   {
      epoll_event event = {};
      event.events = wanted;
      event.data.u64 = c->key();
      const int operation = c->polledFor == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (::epoll_ctl(innerPollFd.get(), operation, c->fd, &event) != 0)
      {
         LOG_ERROR(systemError(errno, ERROR_LOCATION));
         finish(c);
         return;
      }
      c->polledFor = wanted;
   }
   armDeadline(c);
}

void LocalStreamServer::Impl::finish(LocalStreamConnection* c)
{
   disarmDeadline(c);
   if (c->fd >= 0)
   {
      ::close(c->fd);
      c->fd = -1;
      --openConnections;
   }
   c->polledFor = 0;
   bodyBytesHeld -= c->budgetHeld;
   c->budgetHeld = 0;
   ++c->generation;
   c->phase = Phase::Closed;
   if (c->holds == 0)
      recycle(c);
   resumeAccepting();
}

void LocalStreamServer::Impl::release(LocalStreamConnection* c)
{
   --c->holds;
   if (c->holds > 0)
      return;
   switch (c->phase)
   {
   case Phase::Handling:
      // Let go without an answer: the peer learns it from the close.
   case Phase::Answered:
      finish(c);
      break;
   case Phase::Closed:
      recycle(c);
      break;
   default:
      // Still writing: the write's end finishes it.
      break;
   }
}

void LocalStreamServer::Impl::recycle(LocalStreamConnection* c)
{
   const std::uint32_t generation = c->generation;
   std::unique_ptr<LocalStreamConnection> pFresh;
   if (c->request.body().capacity() > kReusedCapacityBytes ||
       c->response.body().capacity() > kReusedCapacityBytes ||
       c->head.capacity() > kReusedCapacityBytes)
   {
      try
      {
         pFresh = std::make_unique<LocalStreamConnection>();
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
      pFresh->index = index;
      connections[index] = std::move(pFresh);
      c = connections[index].get();
   }
   else
   {
      c->request.reset();
      c->request.setRemoteUid(-1);
      c->response.reset();
      c->parser.reset();
      c->uidKnown = false;
      c->pRoute = nullptr;
      c->head.clear();
      c->written = 0;
      c->closeAfterWrite = true;
   }
   c->generation = generation;
   c->phase = Phase::Free;
   freeConnections.push_back(c);
}

void LocalStreamServer::Impl::serveInnerPoll()
{
   std::array<epoll_event, kPollBatch> events;
   // A handler may stop the server while the set is being served.
   while (running)
   {
      const int ready = ::epoll_wait(innerPollFd.get(), events.data(), kPollBatch, 0);
      if (ready < 0)
      {
         if (errno == EINTR)
            continue;
         LOG_ERROR(systemError(errno, ERROR_LOCATION));
         break;
      }
      for (int i = 0; i < ready && running; ++i)
      {
         const std::uint64_t key = events[i].data.u64;
         const std::size_t index = static_cast<std::size_t>(key & 0xffffffffu);
         if (index >= connections.size())
            continue;
         LocalStreamConnection* c = connections[index].get();
         // A descriptor that a child forked meanwhile still holds stays in
         // the set after it was closed here: its events are stale.
         if (c->key() != key || c->fd < 0)
            continue;
         if (c->phase == Phase::Head || c->phase == Phase::Body)
            readRequest(c);
         else if (c->phase == Phase::Writing)
            continueWrite(c);
      }
      // The set is watched edge-triggered too: it must be empty before
      // the loop waits again.
      if (ready < kPollBatch)
         break;
   }
}

void LocalStreamServer::Impl::armDeadline(LocalStreamConnection* c)
{
   if (c->onDeadlineList)
      return;
   c->deadline = Clock::now() + connectionDeadline;
   c->onDeadlineList = true;
   c->pPrev = pLastWaiting;
   c->pNext = nullptr;
   if (pLastWaiting)
      pLastWaiting->pNext = c;
   else
      pFirstWaiting = c;
   pLastWaiting = c;
   if (!deadlineTimerArmed)
      waitForDeadline(c->deadline);
}

void LocalStreamServer::Impl::disarmDeadline(LocalStreamConnection* c)
{
   if (!c->onDeadlineList)
      return;
   // The timer stays as it is: when it fires early it finds nothing due and
   // waits for the new first connection.
   if (c->pPrev)
      c->pPrev->pNext = c->pNext;
   else
      pFirstWaiting = c->pNext;
   if (c->pNext)
      c->pNext->pPrev = c->pPrev;
   else
      pLastWaiting = c->pPrev;
   c->pPrev = nullptr;
   c->pNext = nullptr;
   c->onDeadlineList = false;
}

void LocalStreamServer::Impl::waitForDeadline(Clock::time_point when)
{
   if (!running)
      return;
   deadlineTimerArmed = true;
   std::weak_ptr<Impl> pWeak = shared_from_this();
   pDeadlineTimer->expires_at(when);
   pDeadlineTimer->async_wait([pWeak](const boost::system::error_code& ec) {
      std::shared_ptr<Impl> pThis = pWeak.lock();
      if (!pThis)
         return;
      pThis->deadlineTimerArmed = false;
      if (!ec)
         pThis->expireDeadlines();
   });
}

void LocalStreamServer::Impl::expireDeadlines()
{
   const Clock::time_point now = Clock::now();
   // A peer that is too slow is the peer's business: closed, not logged.
   while (pFirstWaiting && pFirstWaiting->deadline <= now)
      finish(pFirstWaiting);
   if (pFirstWaiting)
      waitForDeadline(pFirstWaiting->deadline);
}

LocalStreamServer::LocalStreamServer(boost::asio::io_context& ioContext,
                                     const std::string& serverName, system::FileMode fileMode)
    : pImpl_(std::make_shared<Impl>(ioContext, serverName, fileMode))
{}

LocalStreamServer::~LocalStreamServer()
{
   try
   {
      pImpl_->shutdown();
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

void LocalStreamServer::start()
{
   pImpl_->start();
}

void LocalStreamServer::stop()
{
   pImpl_->shutdown();
}

} // namespace http
} // namespace core
} // namespace vexmoor
