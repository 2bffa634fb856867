#include <core/http/LocalStreamServer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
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

#include "PlaceAdmission.hpp"
#include "ReplyWire.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using Listener = boost::asio::local::stream_protocol::acceptor;
using Watch = boost::asio::posix::stream_descriptor;
using WaitType = boost::asio::posix::descriptor_base::wait_type;

// One read takes at most this much of a request's head; bodies are read
// straight into the request, at most a chunk at a time so that a body that
// never comes costs no memory.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
constexpr std::size_t kBodyReadChunkBytes = 256 * 1024;
// Peers accepted before any of them is read.
constexpr std::size_t kAcceptBatch = 64;
// While peers come one at a time, every this many wake-ups of the listener
// look for a second queued peer, to learn that they come faster now.
constexpr unsigned kAcceptProbeInterval = 8;
// A connection whose request or reply grew beyond this is not reused, so
// that its memory goes back at once.
constexpr std::size_t kReusedCapacityBytes = 64 * 1024;
// The kinds under which connections closed for want of places are logged,
// beside the statuses of refused requests.
constexpr int kPeerTurnedAway = 0;
constexpr int kPlaceReclaimed = 1;

enum class Phase
{
   Free,     // in the pool
   Head,     // reading the request line and headers
   Body,     // reading the announced body
   Handling, // the handler has the request; the answer is due
   Writing,  // the reply waits for the peer to take it
   Answered, // written without closing; held open by the handler
   Closed    // descriptor closed, still held by a deferred handler or a wait
};

boost::system::error_code systemCode(int value)
{
   return boost::system::error_code(value, boost::system::system_category());
}

// The user of the process at the other end, as it was at its connect.
int askPeerUser(int fd)
{
   system::user::UserIdentity identity;
   Error error = system::user::socketPeerIdentity(fd, &identity);
   if (!error)
      return static_cast<int>(identity.userId);
   LOG_ERROR(error);
   return kUnknownUser;
}

std::string userText(int user)
{
   return user == kUnknownUser ? std::string("an unknown uid") : "uid " + std::to_string(user);
}

} // anonymous namespace

// One accepted connection. Pooled by the server and reused, so a request
// costs no allocation of its own beyond what the peer sends.
struct LocalStreamConnection
{
   std::uint32_t index = 0;
   int fd = -1;
   Phase phase = Phase::Free;
   // Some byte of the request has been read: a drain lets it finish.
   bool heardFrom = false;
   bool closeAfterWrite = true;
   // Deferred replies that a handler still holds.
   std::size_t holds = 0;
   // Registered with the loop once the connection first had to wait; it
   // owns the descriptor from then on, and closing it cancels its waits.
   std::optional<Watch> watch;
   // Waits whose handlers are still to run, at most one of each kind: the
   // connection goes back to the pool only after they have, so that none
   // finds a later use of the connection.
   bool readWaitPending = false;
   bool writeWaitPending = false;

   RequestParser parser;
   Request request;
   Response response;
   const Route* pRoute = nullptr;
   // What the request's body and the reply's hold of their budgets.
   std::int64_t bodyBudgetHeld = 0;
   std::int64_t replyBudgetHeld = 0;

   std::string head;
   std::size_t written = 0;

   // Waiting connections in deadline order, which is the order they began
   // to wait in, since every wait is as long.
   Clock::time_point deadline;
   bool onDeadlineList = false;
   LocalStreamConnection* pPrev = nullptr;
   LocalStreamConnection* pNext = nullptr;

   std::string& body() { return request.body_; }
   bool unfinished() const { return phase == Phase::Head || phase == Phase::Body; }
   // Has begun no request yet: nothing of it has come.
   bool silent() const { return phase == Phase::Head && !heardFrom; }
   bool& waitPending(WaitType wait)
   {
      return wait == Watch::wait_read ? readWaitPending : writeWaitPending;
   }
};

struct LocalStreamServer::Impl : std::enable_shared_from_this<Impl>
{
   Impl(boost::asio::io_context& ioContext, const std::string& serverName,
        system::FileMode fileMode)
       : ioContext(ioContext), serverName(serverName), fileMode(fileMode),
         // Refusals of one kind: at most one entry per interval, with the count
         // of those held back since.
         refusalLog(kLogThrottleInterval)
   {}

   Error init(const FilePath& socketPath);
   Error start();
   Error fitConnectionCap();
   void drain(std::function<void()> onIdleFunction);
   void shutdown();
   void closeListener();

   // Accepting.
   void acceptPending();
   void waitForPeers();
   void handleShortage(int error);
   void acceptAfter(Clock::duration pause);
   int takeSpare();
   void giveUpSpare();
   void resumeAccepting() noexcept;
   void startConnection(int fd, Clock::time_point now, int user = kUnknownUser);

   // While every place is taken.
   bool acceptAtCap();
   void admitAtCap(int fd, Clock::time_point now);
   void learnOverdueUsers(Clock::time_point now);
   void logClosedForPlaces(int kind, int user, Clock::time_point now) noexcept;

   // One connection's request and reply.
   void readRequest(LocalStreamConnection* c);
   ssize_t receiveHead(LocalStreamConnection* c);
   ssize_t receiveBody(LocalStreamConnection* c);
   bool takeHead(LocalStreamConnection* c, std::size_t bytes);
   bool takeHeaderBlock(LocalStreamConnection* c, const char* pRest, std::size_t restBytes);
   bool takeBody(LocalStreamConnection* c, const char* pBytes, std::size_t bytes);
   void learnPeerUid(LocalStreamConnection* c, const msghdr& message);
   void learnUser(LocalStreamConnection* c, int user);
   const Route* routeFor(const std::string& uri) const;
   void refuse(LocalStreamConnection* c, int status);
   void logRefusal(const LocalStreamConnection& c, int status);
   void dispatch(LocalStreamConnection* c);
   void writeReply(LocalStreamConnection* c, bool close);
   void continueWrite(LocalStreamConnection* c);
   // After a read or write failed: true to try again at once; otherwise
   // the connection now waits, or has ended.
   bool retryAfterFailure(LocalStreamConnection* c, WaitType wait);
   void waitFor(LocalStreamConnection* c, WaitType wait);
   void handleReady(LocalStreamConnection* c, WaitType wait, const boost::system::error_code& ec);
   // Closes the connection and gives it back to the pool unless something
   // still holds it. It throws nothing, so that no caller's catch ever sees
   // a connection that has gone back already.
   void finish(LocalStreamConnection* c) noexcept;
   void release(LocalStreamConnection* c) noexcept;
   void recycleIfUnused(LocalStreamConnection* c) noexcept;
   void recycle(LocalStreamConnection* c) noexcept;
   LocalStreamConnection* acquire();

   // Draining.
   void noticeIfIdle() noexcept;
   void callOnIdle();

   // The edge of each completion of the loop that reaches the server (the
   // loop may outlive it): nothing runs once the server is gone, and nothing
   // escapes to the loop.
   template <typename Function> auto guarded(Function function)
   {
      return guardedCompletion(weak_from_this().lock(), std::move(function));
   }
   // The completion of every wait and post that leads to accepting again;
   // the listener's own wait has ended whatever its outcome.
   auto acceptAgain(bool endsListenerWait = false)
   {
      return guarded([endsListenerWait](Impl& self, const boost::system::error_code& ec = {}) {
         if (endsListenerWait)
            self.listenerWaiting = false;
         if (!ec)
            self.acceptPending();
      });
   }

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
   std::int64_t replyBudget = kReplyBudgetBytes;

   // Every object registered with the loop is let go by shutdown(), so that
   // none of them outlives the io_context even when a deferred reply keeps
   // this object.
   // There from start() to drain() or stop(): peers are accepted while it is.
   std::optional<Listener> listener;
   // There from start() to stop().
   std::optional<boost::asio::steady_timer> deadlineTimer;
   std::optional<boost::asio::steady_timer> acceptRetryTimer;
   // While serving, the loop does not run out of work, not even while no
   // operation of the server is outstanding (accepting paused at the cap,
   // every connection with its handler).
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> serving;
   // Two descriptors (a pipe) held in reserve and given up while
   // descriptors run out: the excess peer can then be accepted and closed
   // instead of waiting unanswered, and the process keeps two free through
   // the back-off, which is what the test build's sanitizers take at any
   // moment for their own checks.
   ScopedDescriptor spareRead;
   ScopedDescriptor spareWrite;

   bool listenerWaiting = false;
   bool acceptPaused = false;
   // Whether a wake-up of the listener accepts until the queue is empty.
   bool acceptUntilEmpty = true;
   unsigned singleAcceptWakeups = 0;
   Clock::duration acceptBackoff = Clock::duration::zero();
   std::size_t connectionCap = kDefaultMaxConnections;
   std::size_t openConnections = 0;
   std::int64_t bodyBytesHeld = 0;
   std::int64_t replyBytesHeld = 0;

   std::vector<std::unique_ptr<LocalStreamConnection>> connections;
   // Has room for every connection, taken when one is made: giving one back
   // allocates nothing, and so cannot fail.
   std::vector<LocalStreamConnection*> freeConnections;

   // What each connection's place waits for, and for whom.
   PlaceAdmission places;
   std::vector<std::uint32_t> overdueOfUnknownUser;

   bool draining = false;
   bool idleNoticePosted = false;
   std::function<void()> onIdle;

   LocalStreamConnection* pFirstWaiting = nullptr;
   LocalStreamConnection* pLastWaiting = nullptr;
   bool deadlineTimerArmed = false;

   LogThrottle refusalLog;
   std::array<char, kHeadReadBytes> readBuffer;
};

namespace {

// What a deferred handler answers through. It keeps the connection (and the
// server's state) until the handler lets go, so the connection is not reused
// meanwhile; calls after the connection has ended go nowhere.
class DeferredReply : public AsyncConnection
{
public:
   DeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                 LocalStreamConnection* pConnection)
       : pServer_(std::move(pServer)), pConnection_(pConnection)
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
      if (pConnection_->fd >= 0)
         pServer_->finish(pConnection_);
   }

   boost::asio::io_context& ioService() override { return pServer_->ioContext; }
   const Request& request() const override { return pConnection_->request; }
   Response& response() override { return pConnection_->response; }

   void writeResponse(bool close) override { pServer_->writeReply(pConnection_, close); }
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
   void notSupported(Socket::Handler handler)
   {
      boost::asio::post(pServer_->ioContext, [handler = std::move(handler)] {
         handler(boost::asio::error::operation_not_supported, 0);
      });
   }

   std::shared_ptr<LocalStreamServer::Impl> pServer_;
   LocalStreamConnection* pConnection_;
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
   serving.emplace(ioContext.get_executor());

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
   draining = true;
   idleNoticePosted = false;
   acceptPaused = false;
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
      if (c->fd >= 0 && c->silent())
         readRequest(c);
      else if (c->fd >= 0 && (c->phase == Phase::Handling || c->phase == Phase::Answered))
         armDeadline(c);
   }
   noticeIfIdle();
}

void LocalStreamServer::Impl::shutdown()
{
   draining = false;
   onIdle = nullptr;
   closeListener();
   for (const std::unique_ptr<LocalStreamConnection>& pConnection : connections)
   {
      if (pConnection->fd >= 0)
         finish(pConnection.get());
   }
   deadlineTimer.reset();
   acceptRetryTimer.reset();
   serving.reset();
   giveUpSpare();
}

void LocalStreamServer::Impl::closeListener()
{
   // Its wait ends with operation_aborted.
   listener.reset();
   listenerWaiting = false;
}

void LocalStreamServer::Impl::acceptPending()
{
   // A resumption posted before a stop or a drain comes after it: nothing
   // more is accepted.
   if (!listener)
      return;
   // Given up in the last shortage: taken back before anything else.
   if (spareRead.get() < 0)
      takeSpare();
   // Whatever paused accepting is looked at anew.
   acceptPaused = false;

   std::array<int, kAcceptBatch> accepted;
   while (listener)
   {
      if (openConnections >= connectionCap && !acceptAtCap())
         return;
      // The queue is emptied before any peer is read: the last peer's
      // request, written just after its connect, has then had the longest
      // time to arrive, and is read at once instead of waited for. Finding
      // it empty costs a call, though, and while peers come one at a time
      // one accept is enough: the wait, armed again, reports at once a peer
      // that is queued already.
      std::size_t batch = kAcceptBatch;
      if (!acceptUntilEmpty)
         batch = ++singleAcceptWakeups % kAcceptProbeInterval == 0 ? 2 : 1;
      const int listenFd = listener->native_handle();
      std::size_t count = 0;
      bool emptied = false;
      int failure = 0;
      while (count < batch && openConnections + count < connectionCap)
      {
         const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
      if (count > 1)
         acceptUntilEmpty = true;
      else if (emptied)
         acceptUntilEmpty = false;

      if (count > 0)
      {
         acceptBackoff = Clock::duration::zero();
         // One reading of the clock (no system call) for the batch: when
         // each peer's grace began.
         const Clock::time_point now = Clock::now();
         for (std::size_t i = 0; i < count; ++i)
            startConnection(accepted[i], now);
      }
      // A handler may have drained or stopped the server meanwhile.
      if (!listener)
         return;

      if (failure != 0)
      {
         if (isResourceExhaustion(systemCode(failure)))
            handleShortage(failure);
         else
         {
            LOG_ERROR(systemError(failure, ERROR_LOCATION));
            waitForPeers();
         }
         return;
      }
      if (emptied || (!acceptUntilEmpty && count == batch))
      {
         waitForPeers();
         return;
      }
   }
}

bool LocalStreamServer::Impl::acceptAtCap()
{
   const Clock::time_point now = Clock::now();
   for (std::size_t taken = 0; taken < kAcceptBatch;)
   {
      if (openConnections < connectionCap)
         return true;
      const Clock::time_point overdueFrom = places.overdueFrom();
      if (overdueFrom > now)
      {
         // No place may be given to another peer yet: peers wait in the
         // backlog, where the listener would report them again at once,
         // until a place is freed or can become overdue.
         acceptPaused = true;
         if (overdueFrom != Clock::time_point::max())
            acceptAfter(overdueFrom - now);
         return false;
      }
      const int fd =
          ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0)
      {
         const int error = errno;
         if (error == EINTR || error == ECONNABORTED)
            continue;
         if (error == EAGAIN || error == EWOULDBLOCK)
         {
            // Nobody waits: the places are not short yet.
            waitForPeers();
         }
         else if (isResourceExhaustion(systemCode(error)))
            handleShortage(error);
         else
         {
            LOG_ERROR(systemError(error, ERROR_LOCATION));
            waitForPeers();
         }
         return false;
      }
      ++taken;
      acceptBackoff = Clock::duration::zero();
      admitAtCap(fd, now);
      if (!listener)
         return false;
   }
   // The work of one wake-up is bounded: the listener reports at once the
   // peers that still wait.
   waitForPeers();
   return false;
}

void LocalStreamServer::Impl::admitAtCap(int fd, Clock::time_point now)
{
   int user = kUnknownUser;
   PlaceDecision decision;
   try
   {
      // Only here, while places run short, is a user asked for before its
      // first bytes come.
      user = askPeerUser(fd);
      learnOverdueUsers(now);
      decision = places.decide(user, now);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      ::close(fd);
      return;
   }
   // A place was overdue when this peer was accepted, and still is: the
   // decision never waits here.
   if (decision.kind != PlaceDecision::Reclaim)
   {
      ::close(fd);
      logClosedForPlaces(kPeerTurnedAway, user, now);
      return;
   }
   logClosedForPlaces(kPlaceReclaimed, decision.placeUser, now);
   finish(connections[decision.place].get());
   startConnection(fd, now, user);
}

void LocalStreamServer::Impl::learnOverdueUsers(Clock::time_point now)
{
   // Those whose first bytes have not come yet: the rest are known.
   overdueOfUnknownUser.clear();
   places.overdueOfUnknownUser(now, &overdueOfUnknownUser);
   for (const std::uint32_t index : overdueOfUnknownUser)
   {
      LocalStreamConnection* c = connections[index].get();
      learnUser(c, askPeerUser(c->fd));
   }
}

void LocalStreamServer::Impl::logClosedForPlaces(int kind, int user, Clock::time_point now) noexcept
{
   try
   {
      std::size_t heldBack = 0;
      if (!refusalLog.admit(kind, now, &heldBack))
         return;
      const std::string overdue =
          "connections whose peers did not send their request or take their reply within " +
          std::to_string(kPeerGrace.count()) + " s";
      const std::string message =
          kind == kPeerTurnedAway
              ? "Connection closed at once for want of places: " + userText(user) +
                    " already holds its share (" + std::to_string(places.userShare()) + ") of " +
                    overdue
              : "Connection closed for want of places: the oldest of the " + overdue + ", of " +
                    userText(user) + ", which holds the most";
      LOG_WARNING_MESSAGE(withHeldBackCount(message, heldBack));
   }
   catch (...)
   {
      // Short of memory: accepting goes on all the same.
   }
}

void LocalStreamServer::Impl::waitForPeers()
{
   if (listenerWaiting || !listener)
      return;
   try
   {
      // Asio arms the descriptor again for each wait (one epoll_ctl), which
      // also reports a peer that came after the last accept found none.
      listener->async_wait(Listener::wait_read, acceptAgain(true));
      listenerWaiting = true;
   }
   catch (...)
   {
      // Short of memory: nothing would ever accept again, unless asked to.
      log::logCurrentException(ERROR_LOCATION);
      acceptAfter(kFirstAcceptBackoff);
   }
}

void LocalStreamServer::Impl::handleShortage(int error)
{
   // First of all, the descriptors that logging and the sanitizers may need.
   if ((error == EMFILE || error == ENFILE) && spareRead.get() >= 0)
   {
      giveUpSpare();
      const int excess =
          ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
   acceptAfter(acceptBackoff);
}

void LocalStreamServer::Impl::acceptAfter(Clock::duration pause)
{
   try
   {
      acceptRetryTimer->expires_after(pause);
      acceptRetryTimer->async_wait(acceptAgain());
   }
   catch (...)
   {
      // Not even the timer: paused, so that the next release resumes.
      log::logCurrentException(ERROR_LOCATION);
      acceptPaused = true;
   }
}

int LocalStreamServer::Impl::takeSpare()
{
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0)
      return errno;
   spareRead.reset(fds[0]);
   spareWrite.reset(fds[1]);
   return 0;
}

void LocalStreamServer::Impl::giveUpSpare()
{
   spareRead.reset(-1);
   spareWrite.reset(-1);
}

void LocalStreamServer::Impl::resumeAccepting() noexcept
{
   if (!acceptPaused || !listener || openConnections >= connectionCap)
      return;
   // The listener is not waited for while paused: accept from the loop,
   // after the connection that let go.
   try
   {
      boost::asio::post(ioContext, acceptAgain());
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
   // Room for the new one among the free ones first: a failure leaves
   // nothing half made.
   freeConnections.reserve(connections.size() + 1);
   connections.push_back(std::make_unique<LocalStreamConnection>());
   LocalStreamConnection* c = connections.back().get();
   c->index = static_cast<std::uint32_t>(connections.size() - 1);
   return c;
}

void LocalStreamServer::Impl::startConnection(int fd, Clock::time_point now, int user)
{
   LocalStreamConnection* c = nullptr;
   try
   {
      c = acquire();
      c->fd = fd;
      c->phase = Phase::Head;
      ++openConnections;
      places.accepted(c->index, now);
      if (user != kUnknownUser)
         learnUser(c, user);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      if (c)
         finish(c);
      else
         ::close(fd);
      return;
   }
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
            c->heardFrom = true;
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

         if (retryAfterFailure(c, Watch::wait_read))
            continue;
         return;
      }
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      if (c->unfinished())
         finish(c);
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
      learnPeerUid(c, message);
   return received;
}

void LocalStreamServer::Impl::learnPeerUid(LocalStreamConnection* c, const msghdr& message)
{
   for (cmsghdr* pHeader = CMSG_FIRSTHDR(&message); pHeader;
        pHeader = CMSG_NXTHDR(const_cast<msghdr*>(&message), pHeader))
   {
      if (pHeader->cmsg_level == SOL_SOCKET && pHeader->cmsg_type == SCM_CREDENTIALS &&
          pHeader->cmsg_len >= CMSG_LEN(sizeof(ucred)))
      {
         ucred credentials;
         std::memcpy(&credentials, CMSG_DATA(pHeader), sizeof(credentials));
         learnUser(c, static_cast<int>(credentials.uid));
         return;
      }
   }
   // No credentials came with the bytes (the option did not reach this
   // socket): ask for those of the peer's connect.
   learnUser(c, askPeerUser(c->fd));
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
   disarmDeadline(c);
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
   // From here until the handler answers the time is the handler's, unless
   // the server is draining.
   disarmDeadline(c);
   const Route& route = *c->pRoute;
   // Deferred handlers may keep their places long (a console action behind
   // a locked log): together they never take more than their bound, so that
   // the others always have places for the peers.
   if (route.deferred && places.handlersAtBound())
   {
      refuse(c, status::kServiceUnavailable);
      return;
   }
   c->phase = Phase::Handling;
   places.handlerHas(c->index);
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

   std::shared_ptr<DeferredReply> pReply;
   try
   {
      if (draining)
         armDeadline(c);
      pReply = std::make_shared<DeferredReply>(shared_from_this(), c);
   }
   catch (...)
   {
      // Nothing holds the connection, and nothing would ever end it.
      log::logCurrentException(ERROR_LOCATION);
      finish(c);
      return;
   }
   try
   {
      route.deferred(std::move(pReply));
   }
   catch (...)
   {
      // The connection is left to whoever still holds it (it may be gone
      // already): when the last holder lets go unanswered, it is closed
      // without an answer.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamServer::Impl::writeReply(LocalStreamConnection* c, bool close)
{
   if (c->phase != Phase::Handling)
      return;
   try
   {
      // A large reply holds its share of the replies' budget until its
      // connection ends, however long its peer takes it; one that does not
      // fit goes without its body.
      const BudgetAdmission admission = admitReply(
          static_cast<std::int64_t>(c->response.body().size()), replyBudget - replyBytesHeld);
      if (admission.refusal != 0)
      {
         c->response.reset();
         c->response.setStatusCode(admission.refusal);
         logRefusal(*c, admission.refusal);
         close = true;
      }
      c->replyBudgetHeld = admission.budgetDrawn;
      replyBytesHeld += admission.budgetDrawn;
      c->closeAfterWrite = close;
      c->head.clear();
      ReplyHeaders replyHeaders;
      replyHeaders.date = &cachedHttpDate();
      replyHeaders.connectionClose = close;
      replyHeaders.server = &serverName;
      appendReplyHead(c->response, replyHeaders, &c->head);
      c->written = 0;
      c->phase = Phase::Writing;
      continueWrite(c);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
      finish(c);
   }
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
            if (!draining)
               disarmDeadline(c);
            c->phase = Phase::Answered;
            // Kept open by its handler, which has the place again.
            places.handlerHas(c->index);
         }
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
      if (draining && c->silent())
      {
         finish(c);
         return false;
      }
      // From the first wait of the reply, its peer's grace runs.
      if (wait == Watch::wait_write)
         places.replyWaits(c->index, Clock::now());
      waitFor(c, wait);
      return false;
   }
   // A peer that went away is its own business.
   Error failure = systemError(error, ERROR_LOCATION);
   if (!isConnectionTerminatedError(failure))
      LOG_ERROR(failure);
   finish(c);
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
         finish(c);
         return;
      }
   }
   // A drain reads a connection whose wait may be outstanding still: that
   // wait reports what comes next.
   bool& pending = c->waitPending(wait);
   if (!pending)
   {
      // Once the server is gone, so is the connection.
      c->watch->async_wait(wait,
                           guarded([c, wait](Impl& self, const boost::system::error_code& ec) {
                              self.handleReady(c, wait, ec);
                           }));
      pending = true;
   }
   armDeadline(c);
}

void LocalStreamServer::Impl::handleReady(LocalStreamConnection* c, WaitType wait,
                                          const boost::system::error_code& ec)
{
   c->waitPending(wait) = false;
   if (c->phase == Phase::Closed)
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
      finish(c);
      return;
   }
   // A read wait that a drain overtook (it read the whole request) has
   // nothing left to report.
   if (wait == Watch::wait_read && c->unfinished())
      readRequest(c);
   else if (wait == Watch::wait_write && c->phase == Phase::Writing)
      continueWrite(c);
}

void LocalStreamServer::Impl::finish(LocalStreamConnection* c) noexcept
{
   disarmDeadline(c);
   places.closed(c->index);
   if (c->fd >= 0)
   {
      // A watch closes the descriptor it owns, and cancels its wait.
      if (c->watch)
         c->watch.reset();
      else
         ::close(c->fd);
      c->fd = -1;
      --openConnections;
   }
   bodyBytesHeld -= c->bodyBudgetHeld;
   c->bodyBudgetHeld = 0;
   replyBytesHeld -= c->replyBudgetHeld;
   c->replyBudgetHeld = 0;
   c->phase = Phase::Closed;
   recycleIfUnused(c);
   resumeAccepting();
   noticeIfIdle();
}

void LocalStreamServer::Impl::release(LocalStreamConnection* c) noexcept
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
      recycleIfUnused(c);
      break;
   default:
      // Still writing: the write's end finishes it.
      break;
   }
}

void LocalStreamServer::Impl::recycleIfUnused(LocalStreamConnection* c) noexcept
{
   if (c->phase == Phase::Closed && c->holds == 0 && !c->readWaitPending && !c->writeWaitPending)
      recycle(c);
}

void LocalStreamServer::Impl::recycle(LocalStreamConnection* c) noexcept
{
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
      c->heardFrom = false;
      c->pRoute = nullptr;
      c->head.clear();
      c->written = 0;
      c->closeAfterWrite = true;
   }
   c->phase = Phase::Free;
   // Within the room taken when the connection was made.
   freeConnections.push_back(c);
}

void LocalStreamServer::Impl::noticeIfIdle() noexcept
{
   if (!draining || openConnections > 0 || idleNoticePosted)
      return;
   try
   {
      // From the loop, never from inside the call that closed the last
      // connection: onIdle may well destroy this server.
      boost::asio::post(ioContext, guarded([](Impl& self) { self.callOnIdle(); }));
      idleNoticePosted = true;
      // Nothing of the server is left for the loop to wait for.
      serving.reset();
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
   if (!deadlineTimer)
      return;
   deadlineTimer->expires_at(when);
   deadlineTimer->async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
      self.deadlineTimerArmed = false;
      if (!ec)
         self.expireDeadlines();
   }));
   // Only once the wait is there: a wait that could not be made leaves the
   // next connection to wait to try again.
   deadlineTimerArmed = true;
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
   pImpl_->shutdown();
}

std::size_t LocalStreamServer::openConnections() const
{
   return pImpl_->openConnections;
}

} // namespace http
} // namespace core
} // namespace vexmoor
