// The lean server's listener: accepting peers in turns, pausing while every
// place is taken (and giving an overdue place to a waiting peer, as
// PlaceAdmission decides), and backing off while descriptors or memory run
// short.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include <core/Log.hpp>

#include "LocalStreamServerImpl.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

// While peers come one at a time, every this many wake-ups of the listener
// look for a second queued peer, to learn that they come faster now.
constexpr unsigned kAcceptProbeInterval = 8;

bool isShortage(int error)
{
   return isResourceExhaustion(boost::system::error_code(error, boost::system::system_category()));
}

int acceptPeer(int listenFd)
{
   return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The next queued peer, past interruptions and peers that left while queued;
// -1 with errno set when there is none (EAGAIN or EWOULDBLOCK) or accepting
// failed.
int acceptNext(int listenFd)
{
   for (;;)
   {
      const int fd = acceptPeer(listenFd);
      if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED))
         return fd;
   }
}

std::string userText(int user)
{
   return user == kUnknownUser ? std::string("an unknown uid") : "uid " + std::to_string(user);
}

} // anonymous namespace

std::size_t AcceptRhythm::batch()
{
   if (pace_ == Pace::Bursts)
      return kAcceptBatch;
   return ++singleWakeups_ % kAcceptProbeInterval == 0 ? 2 : 1;
}

bool AcceptRhythm::turnDone(std::size_t accepted, std::size_t batch, bool emptied)
{
   if (accepted > 1)
      pace_ = Pace::Bursts;
   else if (emptied)
      pace_ = Pace::OneAtATime;
   return emptied || (pace_ == Pace::OneAtATime && accepted == batch);
}

void LocalStreamServer::Impl::acceptPending()
{
   // A resumption posted before a stop or a drain comes after it: nothing
   // more is accepted. While the listener is waited for, its wait reports
   // the peers that come.
   if (!listener || acceptWait == AcceptWait::Peers)
      return;
   // Given up in the last shortage: taken back before anything else.
   if (spareRead.get() < 0)
      takeSpare();
   // Whatever paused accepting is looked at anew.
   acceptWait = AcceptWait::Nothing;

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
      const std::size_t batch = acceptRhythm.batch();
      const AcceptedPeers accepted = acceptTurn(batch);
      const bool done = acceptRhythm.turnDone(accepted.count, batch, accepted.emptied);
      if (accepted.count > 0)
      {
         acceptBackoff = Clock::duration::zero();
         // One reading of the clock (no system call) for the turn: when
         // each peer's grace began.
         const Clock::time_point now = Clock::now();
         for (std::size_t i = 0; i < accepted.count; ++i)
            startConnection(accepted.fds[i], now);
      }
      // A handler may have drained or stopped the server meanwhile.
      if (!listener)
         return;
      if (accepted.failure != 0)
      {
         acceptFailed(accepted.failure);
         return;
      }
      if (done)
      {
         waitForPeers();
         return;
      }
   }
}

AcceptedPeers LocalStreamServer::Impl::acceptTurn(std::size_t batch)
{
   AcceptedPeers accepted;
   const int listenFd = listener->native_handle();
   while (accepted.count < batch && openConnections + accepted.count < connectionCap)
   {
      const int fd = acceptNext(listenFd);
      if (fd >= 0)
      {
         accepted.fds[accepted.count++] = fd;
         continue;
      }
      const int error = errno;
      accepted.emptied = true;
      if (error != EAGAIN && error != EWOULDBLOCK)
         accepted.failure = error;
      break;
   }
   return accepted;
}

void LocalStreamServer::Impl::acceptFailed(int error)
{
   if (isShortage(error))
   {
      handleShortage(error);
      return;
   }
   LOG_ERROR(systemError(error, ERROR_LOCATION));
   waitForPeers();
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
         acceptWait = AcceptWait::Place;
         if (overdueFrom != Clock::time_point::max())
            acceptAfter(overdueFrom - now);
         return false;
      }
      const int fd = acceptNext(listener->native_handle());
      if (fd < 0)
      {
         const int error = errno;
         // Nobody waits: the places are not short yet.
         if (error == EAGAIN || error == EWOULDBLOCK)
            waitForPeers();
         else
            acceptFailed(error);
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
      user = peerUser(fd, nullptr);
      learnOverdueUsers(now);
      decision = places.decide(user, now);
   }
   catch (...)
   {
      // Undoes the accept: the peer has no connection yet to end it.
      log::logCurrentException(ERROR_LOCATION);
      ::close(fd);
      return;
   }
   // A place was overdue when this peer was accepted, and still is: the
   // decision never waits here.
   if (decision.kind != PlaceDecision::Reclaim)
   {
      ::close(fd);
      logClosedForWant(kPeerTurnedAway, user, now);
      return;
   }
   logClosedForWant(kPlaceReclaimed, decision.placeUser, now);
   close(connections[decision.place].get());
   startConnection(fd, now, user);
}

void LocalStreamServer::Impl::learnOverdueUsers(Clock::time_point now)
{
   // Those whose first bytes have not come yet: the rest are known.
   std::vector<std::uint32_t> overdueOfUnknownUser;
   places.overdueOfUnknownUser(now, &overdueOfUnknownUser);
   for (const std::uint32_t index : overdueOfUnknownUser)
   {
      LocalStreamConnection* c = connections[index].get();
      learnUser(c, peerUser(c->fd, nullptr));
   }
}

void LocalStreamServer::Impl::logClosedForWant(ClosedForWant kind, int user,
                                               Clock::time_point now) noexcept
{
   try
   {
      std::size_t heldBack = 0;
      if (!refusalLog.admit(kind, now, &heldBack))
         return;
      const std::string grace = " within " + std::to_string(kPeerGrace.count()) + " s";
      const std::string overdue =
          "connections whose peers did not send their request or take their reply" + grace;
      std::string message;
      switch (kind)
      {
      case kPeerTurnedAway:
         message = "Connection closed at once for want of places: " + userText(user) +
                   " already holds its share (" + std::to_string(places.userShare()) + ") of " +
                   overdue;
         break;
      case kPlaceReclaimed:
         message = "Connection closed for want of places: the oldest of the " + overdue + ", of " +
                   userText(user) + ", which holds the most";
         break;
      case kReplyReclaimed:
         message = "Connection closed for want of room in the replies' budget: the oldest of the "
                   "replies that their peers did not take" +
                   grace + ", of " + userText(user) + ", which holds the most of it";
         break;
      }
      LOG_WARNING_MESSAGE(withHeldBackCount(message, heldBack));
   }
   catch (...)
   {
      // Short of memory: the entry is lost, and the peers are closed or
      // admitted all the same.
   }
}

void LocalStreamServer::Impl::waitForPeers()
{
   if (acceptWait == AcceptWait::Peers || !listener)
      return;
   try
   {
      // Asio arms the descriptor again for each wait (one epoll_ctl), which
      // also reports a peer that came after the last accept found none.
      listener->async_wait(Listener::wait_read,
                           guarded([](Impl& self, const boost::system::error_code& ec) {
                              self.acceptWait = AcceptWait::Nothing;
                              if (!ec)
                                 self.acceptPending();
                           }));
      acceptWait = AcceptWait::Peers;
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
      const int excess = acceptPeer(listener->native_handle());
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
      acceptRetryTimer->async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
         if (!ec)
            self.acceptPending();
      }));
   }
   catch (...)
   {
      // Not even the timer: paused, so that the next release resumes.
      log::logCurrentException(ERROR_LOCATION);
      acceptWait = AcceptWait::Place;
   }
}

void LocalStreamServer::Impl::resumeAccepting() noexcept
{
   if (acceptWait != AcceptWait::Place || !listener || openConnections >= connectionCap)
      return;
   // The listener is not waited for while paused: accept from the loop,
   // after the connection that let go.
   try
   {
      boost::asio::post(ioContext, guarded([](Impl& self) { self.acceptPending(); }));
      acceptWait = AcceptWait::Nothing;
   }
   catch (...)
   {
      // Paused still: the next release tries again.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void LocalStreamServer::Impl::placeWaitsForPeer(Clock::time_point since)
{
   // Every place was with its handler, or became overdue later than this
   // one can: nothing would look again before a place is freed.
   if (acceptWait != AcceptWait::Place || !acceptRetryTimer)
      return;
   const Clock::time_point due = since + kPeerGrace;
   const Clock::time_point armed = acceptRetryTimer->expiry();
   if (armed > since && armed <= due)
      return;
   acceptAfter(due - since);
}

void LocalStreamServer::Impl::closeListener()
{
   // Its wait ends with operation_aborted.
   listener.reset();
   acceptWait = AcceptWait::Nothing;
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
   const auto index = static_cast<std::uint32_t>(connections.size());
   connections.push_back(std::make_unique<LocalStreamConnection>(index));
   return connections.back().get();
}

void LocalStreamServer::Impl::startConnection(int fd, Clock::time_point now, int user)
{
   LocalStreamConnection* c = nullptr;
   try
   {
      c = acquire();
      c->accepted(fd);
      ++openConnections;
      places.accepted(c->index, now);
      if (user != kUnknownUser)
         learnUser(c, user);
   }
   catch (...)
   {
      // Undoes the half-made start: the descriptor is closed either way.
      log::logCurrentException(ERROR_LOCATION);
      if (c)
         close(c);
      else
         ::close(fd);
      return;
   }
   // A local peer has mostly written its request by the time it is
   // accepted: read it now, and wait only when it is not all there.
   readRequest(c);
}

} // namespace http
} // namespace core
} // namespace vexmoor
