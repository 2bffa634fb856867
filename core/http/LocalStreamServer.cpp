// The lean server and its own lifecycle: configured, serving from start(),
// draining from drain() until no connection is left, or stopped at once. It
// keeps the pool of connections, the listener (PeerAcceptor), what the
// connections share (their deadlines among it), the budgets and its own
// phase; each connection reads, hands over and answers its own request, and
// keeps its own deadline (LocalStreamConnection).
#include <core/http/LocalStreamServer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/PhaseSteps.hpp>
#include <core/http/LocalStreamSocketFile.hpp>
#include <core/http/Status.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/ProcessLimits.hpp>

#include "LocalStreamAcceptor.hpp"
#include "LocalStreamConnection.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

// The server's own lifecycle.
enum class ServerPhase : std::uint8_t
{
   Configuring, // before start()
   Serving,     // accepting peers, and serving those accepted
   Draining,    // accepting no more; what is begun is finished
   Drained,     // drained: no connection is left, and onIdle is posted
   Stopped      // every connection closed without an answer
};

// The steps the server may take: a drain or a stop may come before it ever
// served, and a stop at any time.
constexpr PhaseStep<ServerPhase> kServerSteps[] = {
    {ServerPhase::Configuring, ServerPhase::Serving},
    {ServerPhase::Configuring, ServerPhase::Draining},
    {ServerPhase::Configuring, ServerPhase::Stopped},
    {ServerPhase::Serving, ServerPhase::Draining},
    {ServerPhase::Serving, ServerPhase::Stopped},
    {ServerPhase::Draining, ServerPhase::Drained},
    {ServerPhase::Draining, ServerPhase::Stopped},
    {ServerPhase::Drained, ServerPhase::Stopped},
};

} // anonymous namespace

struct LocalStreamServer::Impl final : ConnectionHost,
                                       AcceptorHost,
                                       std::enable_shared_from_this<LocalStreamServer::Impl>
{
   using Clock = std::chrono::steady_clock;

   Impl(boost::asio::io_context& ioContext, const std::string& serverName,
        system::FileMode fileMode)
       : fileMode(fileMode), context(*this, ioContext, serverName), acceptor(context, *this)
   {}

   Error init(const FilePath& socketPath)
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

   Error start()
   {
      const int fd = socketFile.releaseDescriptor();
      if (fd < 0)
         return systemError(EBADF, "The server was not initialised", ERROR_LOCATION);

      context.pHost = weak_from_this();
      Error error = acceptor.open(fd);
      if (error)
         return error;
      error = fitConnectionCap();
      if (error)
      {
         acceptor.stop();
         return error;
      }
      context.places.setCap(connectionCap);
      acceptor.setLobbySize(lobbySize);
      context.deadlines.start(context.ioContext, weak_from_this());
      workGuard.emplace(context.ioContext.get_executor());
      moveTo(ServerPhase::Serving);

      // Peers that came before the wait began are taken now.
      acceptor.acceptPending();
      return Success();
   }

   Error fitConnectionCap()
   {
      // Every connection takes a descriptor: those the process may still open,
      // less the reserve, bound how many may be open at once.
      connectionCap = std::max<std::size_t>(maxConnections, 1);
      lobbySize = std::max(connectionCap, kMinLobby);
      system::RLimitType soft = 0;
      system::RLimitType hard = 0;
      if (system::getResourceLimit(system::OpenFilesLimit, &soft, &hard) ||
          system::resourceIsUnlimited(soft))
         return Success();

      const std::size_t inUse = system::openDescriptorCount();
      const std::size_t taken = inUse + kDescriptorReserve;
      // Newcomers that wait for a place take the descriptors left beyond
      // the places, as many as the places at the most; the reserve lends
      // them a few when none is left.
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
      lobbySize = std::clamp<std::size_t>(static_cast<std::size_t>(soft - taken) - connectionCap,
                                          kMinLobby, std::max(connectionCap, kMinLobby));
      return Success();
   }

   void drain(std::function<void()> onIdleFunction)
   {
      onIdle = std::move(onIdleFunction);
      moveTo(ServerPhase::Draining);
      acceptor.stop();
      // Not started yet: the listening descriptor is still the socket file's.
      ScopedDescriptor notStarted(socketFile.releaseDescriptor());
      socketFile.remove();

      // Deferred handlers get the connection deadline from now on, like reads
      // and writes (draining()); a peer that has begun no request is closed.
      forEachConnection([](LocalStreamConnection& c) { c.drain(); });
      noticeIfIdle();
   }

   void stop()
   {
      if (phase == ServerPhase::Stopped)
         return;
      moveTo(ServerPhase::Stopped);
      onIdle = nullptr;
      acceptor.stop();
      forEachConnection([](LocalStreamConnection& c) { c.close(); });
      context.deadlines.stop();
      workGuard.reset();
   }

   void noticeIfIdle() noexcept
   {
      if (phase != ServerPhase::Draining || openConnections > 0)
         return;
      try
      {
         // From the loop, never from inside the call that closed the last
         // connection: onIdle may well destroy this server.
         boost::asio::post(
             context.ioContext,
             guardedCompletion(weak_from_this().lock(), [](Impl& self) { self.callOnIdle(); }));
         moveTo(ServerPhase::Drained);
         // Nothing of the server is left for the loop to wait for.
         workGuard.reset();
         context.deadlines.stop();
      }
      catch (...)
      {
         // Short of memory: the stop's own deadline ends the wait for idle.
         log::logCurrentException(ERROR_LOCATION);
      }
   }

   // By index: closing a connection may destroy it and shorten the list.
   template <typename Visit> void forEachConnection(Visit visit)
   {
      for (std::size_t i = 0; i < connections.size(); ++i)
      {
         if (connections[i])
            visit(*connections[i]);
      }
   }

   // Posted once, as the server is drained; a stop meanwhile forgets it.
   void callOnIdle()
   {
      if (phase != ServerPhase::Drained)
         return;
      std::function<void()> function;
      function.swap(onIdle);
      function();
   }

   // The one way the phase changes, checked against the table of its steps.
   void moveTo(ServerPhase next)
   {
      checkStep(kServerSteps, phase, next, "The lean server");
      phase = next;
   }

   // What a connection asks of the server.
   const Route* route(const Request& request, int* pRefusal) override
   {
      const std::string& uri = request.uri();
      for (const Route& route : routes)
      {
         if (uri.compare(0, route.prefix.size(), route.prefix) != 0)
            continue;
         if (!route.immediate && !route.deferred)
            break;
         if (route.guarded && guard && !guard(request))
         {
            *pRefusal = status::kUnauthorized;
            return nullptr;
         }
         return &route;
      }
      *pRefusal = status::kNotFound;
      return nullptr;
   }

   BudgetAdmission admitBody(const Route& route, std::int64_t length) override
   {
      const BudgetAdmission admission =
          http::admitBody(length, route.takesBody, route.guarded, bodyBudget - bodyBytesHeld);
      bodyBytesHeld += admission.budgetDrawn;
      return admission;
   }

   BudgetAdmission admitReply(const LocalStreamConnection& c, std::int64_t length) override
   {
      PlaceAdmission& places = context.places;
      BudgetAdmission admission = http::admitReply(length, replyBudget - places.replyBytesHeld());
      if (admission.refusal != 0 && reclaimReplyBudget(c, length))
         admission = http::admitReply(length, replyBudget - places.replyBytesHeld());
      if (admission.budgetDrawn != 0)
         places.replyDraws(c.index, admission.budgetDrawn);
      return admission;
   }

   void waitsForPeer() override { acceptor.placesChanged(); }
   bool draining() const override
   {
      return phase == ServerPhase::Draining || phase == ServerPhase::Drained;
   }
   void closed(LocalStreamConnection& c) noexcept override
   {
      --openConnections;
      bodyBytesHeld -= c.bodyBudgetHeld();
      acceptor.placesChanged();
      noticeIfIdle();
   }

   void unused(LocalStreamConnection& c) noexcept override
   {
      c.freed();
      // Kept for the next peer only while the cap needs it: connections
      // closed with completions of the loop still queued for them can
      // outnumber the places for a while, and a flood of peers would
      // otherwise leave every one of them behind. One whose buffers grew
      // large is made afresh too, so that their memory goes back at once.
      if (liveConnections <= connectionCap && !c.grewLarge())
      {
         // Within the room taken when the connection was made.
         freeConnections.push_back(&c);
         return;
      }
      connections[c.index].reset();
      --liveConnections;
      // Their indices are used again first; the tail of vacant ones goes,
      // with the places' records.
      while (!connections.empty() && !connections.back())
         connections.pop_back();
      context.places.trim(connections.size());
   }

   // What the listener asks of the server.
   std::size_t placesLeft() const override
   {
      return openConnections < connectionCap ? connectionCap - openConnections : 0;
   }

   void startConnection(int fd, Clock::time_point now, int user) override
   {
      LocalStreamConnection* c = nullptr;
      try
      {
         c = acquire();
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
         context.atOnce.send(fd, AtOnceReplies::kUnavailable);
         ::close(fd);
         return;
      }
      ++openConnections;
      c->start(fd, now, user);
   }

   LocalStreamConnection& connection(std::uint32_t place) override { return *connections[place]; }

   // Closes overdue replies, as PlaceAdmission decides, so that c's reply
   // of bytes fits the replies' budget; false when none is closed.
   bool reclaimReplyBudget(const LocalStreamConnection& c, std::int64_t bytes)
   {
      const Clock::time_point now = Clock::now();
      const std::vector<GivenUp> reclaims =
          context.places.replyReclaims(c.request().remoteUid(), bytes, replyBudget, now);
      for (const GivenUp& reclaim : reclaims)
      {
         logClosedForWant(context.refusalLog, reclaim.own ? kOwnReplyReclaimed : kReplyReclaimed,
                          reclaim.user, c.request().remoteUid(), reclaim.share, now);
         // Its budget is back at once.
         connections[reclaim.place]->close();
      }
      return !reclaims.empty();
   }

   LocalStreamConnection* acquire()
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
      const auto vacant = std::find(connections.begin(), connections.end(), nullptr);
      const auto index = static_cast<std::uint32_t>(vacant - connections.begin());
      auto pConnection = std::make_unique<LocalStreamConnection>(index, context);
      LocalStreamConnection* c = pConnection.get();
      if (vacant == connections.end())
         connections.push_back(std::move(pConnection));
      else
         *vacant = std::move(pConnection);
      ++liveConnections;
      return c;
   }

   system::FileMode fileMode;
   LocalStreamSocketFile socketFile;

   std::vector<Route> routes;
   RequestGuard guard;
   std::size_t maxConnections = kDefaultMaxConnections;
   std::int64_t bodyBudget = kRequestBodyBudgetBytes;
   std::int64_t replyBudget = kReplyBudgetBytes;

   ServerPhase phase = ServerPhase::Configuring;
   std::function<void()> onIdle;

   // While serving, the loop does not run out of work, not even while no
   // operation of the server is outstanding (accepting paused at the cap,
   // every connection with its handler).
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
       workGuard;

   std::size_t connectionCap = kDefaultMaxConnections;
   std::size_t lobbySize = kMinLobby;
   std::size_t openConnections = 0;
   std::int64_t bodyBytesHeld = 0;

   // Every object of it registered with the loop (the deadlines' timer) is
   // let go by stop(), so that none of them outlives the io_context even
   // when a deferred reply keeps this object.
   ConnectionContext context;
   PeerAcceptor acceptor;

   // By index; null where one was destroyed once unused.
   std::vector<std::unique_ptr<LocalStreamConnection>> connections;
   std::size_t liveConnections = 0;
   // Has room for every connection, taken when one is made: giving one back
   // allocates nothing, and so cannot fail.
   std::vector<LocalStreamConnection*> freeConnections;
};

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
   pImpl_->context.deadlines.setLength(deadline);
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
