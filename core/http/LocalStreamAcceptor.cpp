#include "LocalStreamAcceptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PhaseSteps.hpp>
#include <core/http/Status.hpp>

#include "LocalStreamConnection.hpp"
#include "PeerCredentials.hpp"
#include "ServerPolicy.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

using AcceptWait = PeerAcceptor::AcceptWait;

// What accepting may wait for next: it is resumed (Nothing) before it waits
// for anything else.
constexpr PhaseStep<AcceptWait> kAcceptSteps[] = {
    {AcceptWait::Nothing, AcceptWait::Peers},      {AcceptWait::Peers, AcceptWait::Nothing},
    {AcceptWait::Nothing, AcceptWait::Place},      {AcceptWait::Place, AcceptWait::Nothing},
    {AcceptWait::Nothing, AcceptWait::SecondLook}, {AcceptWait::SecondLook, AcceptWait::Nothing},
};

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

// The peers that one turn of accepting took, and how it ended.
struct AcceptedPeers
{
   std::array<int, kAcceptBatch> fds;
   std::size_t count = 0;
   // The queue was found empty, or accepting failed with failure (an errno).
   bool emptied = false;
   int failure = 0;
};

// Accepts up to batch peers, no more than the places left.
AcceptedPeers acceptTurn(int listenFd, std::size_t batch, std::size_t placesLeft)
{
   AcceptedPeers accepted;
   while (accepted.count < batch && accepted.count < placesLeft)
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

} // anonymous namespace

std::size_t AcceptRhythm::batch()
{
   if (pace_ == Pace::Bursts)
      return kAcceptBatch;
   return ++singleWakeups_ % kAcceptProbeInterval == 0 ? 2 : 1;
}

void AcceptRhythm::turnDone(std::size_t accepted, bool emptied)
{
   if (accepted > 1)
      pace_ = Pace::Bursts;
   else if (emptied)
      pace_ = Pace::OneAtATime;
}

Error PeerAcceptor::open(int fd)
{
   boost::system::error_code ec;
   listener_.emplace(context_.ioContext);
   listener_->assign(boost::asio::local::stream_protocol(), fd, ec);
   if (ec)
   {
      ::close(fd);
      listener_.reset();
      return Error(ec, ERROR_LOCATION);
   }
   if (const int error = takeSpare())
   {
      listener_.reset();
      return systemError(error, "No descriptors can be set aside for a shortage", ERROR_LOCATION);
   }
   acceptRetryTimer_.emplace(context_.ioContext);
   return Success();
}

void PeerAcceptor::stop()
{
   // Its wait ends with operation_aborted.
   listener_.reset();
   for (std::size_t i = 0; i < secondLookCount_; ++i)
   {
      context_.atOnce.send(secondLook_[i].fd, AtOnceReplies::kUnavailable);
      ::close(secondLook_[i].fd);
   }
   secondLookCount_ = 0;
   moveTo(AcceptWait::Nothing);
   acceptRetryTimer_.reset();
   giveUpSpare();
}

void PeerAcceptor::acceptPending()
{
   // A resumption posted before a stop or a drain comes after it: nothing
   // more is accepted. While the listener is waited for, its wait reports
   // the peers that come.
   if (!listener_ || acceptWait_ == AcceptWait::Peers)
      return;
   // Given up in the last shortage: taken back before anything else.
   if (spareRead_.get() < 0)
      takeSpare();
   // Whatever paused accepting is looked at anew.
   moveTo(AcceptWait::Nothing);
   // One reading of the clock (no system call) for the turn: when each
   // peer's grace began.
   const Clock::time_point now = Clock::now();
   lookAgain(now);
   if (!listener_)
      return;
   const Clock::time_point overdueFrom = context_.places.overdueFrom();
   if (overdueFrom <= now)
   {
      acceptWhileShort(now);
      return;
   }
   if (host_.placesLeft() == 0)
   {
      pauseForPlace(overdueFrom, now);
      return;
   }
   // The queue is emptied before any peer is read: the last peer's request,
   // written just after its connect, has then had the longest time to
   // arrive, and is read at once instead of waited for. Finding it empty
   // costs a call, though, and while peers come one at a time one accept is
   // enough: the wait, armed again, reports at once a peer that is queued
   // already.
   const std::size_t batch = acceptRhythm_.batch();
   const AcceptedPeers accepted = acceptTurn(listener_->native_handle(), batch, host_.placesLeft());
   acceptRhythm_.turnDone(accepted.count, accepted.emptied);
   if (accepted.count > 0)
   {
      acceptBackoff_ = Clock::duration::zero();
      for (std::size_t i = 0; i < accepted.count; ++i)
         host_.startConnection(accepted.fds[i], now, kUnknownUser);
   }
   // A handler may have drained or stopped the server meanwhile.
   if (!listener_)
      return;
   if (accepted.failure != 0)
   {
      acceptFailed(accepted.failure);
      return;
   }
   // One turn of accepting at a time: peers that come as fast as they are
   // answered would otherwise keep the loop here for good, and nothing else
   // would run (children's pipes, timers, other connections, the queued
   // completions that let a closed connection go). The listener's wait,
   // armed again, reports the peers that still wait once that work is done.
   waitForPeersOrSecondLook();
}

void PeerAcceptor::moveTo(AcceptWait next)
{
   // Told again what it waits for already (a stop, a second pause): no step.
   if (next == acceptWait_)
      return;
   checkStep(kAcceptSteps, acceptWait_, next, "The listener");
   acceptWait_ = next;
}

void PeerAcceptor::acceptFailed(int error)
{
   if (isShortage(error))
   {
      handleShortage(error);
      return;
   }
   LOG_ERROR(systemError(error, ERROR_LOCATION));
   waitForPeersOrSecondLook();
}

void PeerAcceptor::pauseForPlace(Clock::time_point overdueFrom, Clock::time_point now)
{
   // The places are looked at again after the second look.
   if (secondLookCount_ > 0)
   {
      waitForPeersOrSecondLook();
      return;
   }
   // No place may be given to another peer yet: peers wait in the backlog,
   // where the listener would report them again at once, until a place is
   // freed or can become overdue.
   moveTo(AcceptWait::Place);
   if (overdueFrom != Clock::time_point::max())
      acceptAfter(overdueFrom - now);
}

void PeerAcceptor::acceptWhileShort(Clock::time_point now)
{
   for (std::size_t taken = 0; taken < kAcceptBatch; ++taken)
   {
      if (host_.placesLeft() == 0)
      {
         const Clock::time_point overdueFrom = context_.places.overdueFrom();
         if (overdueFrom > now)
         {
            pauseForPlace(overdueFrom, now);
            return;
         }
      }
      const int fd = acceptNext(listener_->native_handle());
      if (fd < 0)
      {
         const int error = errno;
         if (error == EAGAIN || error == EWOULDBLOCK)
            waitForPeersOrSecondLook();
         else
            acceptFailed(error);
         return;
      }
      acceptBackoff_ = Clock::duration::zero();
      admitWhileShort(fd, now, false);
      if (!listener_)
         return;
   }
   // The work of one turn is bounded here too.
   waitForPeersOrSecondLook();
}

void PeerAcceptor::lookAgain(Clock::time_point now)
{
   std::size_t waiting = 0;
   for (std::size_t i = 0; i < secondLookCount_; ++i)
   {
      const Newcomer newcomer = secondLook_[i];
      if (newcomer.weighed + kSecondLook > now)
         secondLook_[waiting++] = newcomer;
      else
         admitWhileShort(newcomer.fd, now, true);
   }
   secondLookCount_ = waiting;
}

void PeerAcceptor::waitForPeersOrSecondLook()
{
   if (secondLookCount_ == 0)
   {
      waitForPeers();
      return;
   }
   moveTo(AcceptWait::SecondLook);
   acceptAfter(secondLook_[0].weighed + kSecondLook - Clock::now());
}

void PeerAcceptor::admitWhileShort(int fd, Clock::time_point now, bool lookedBefore)
{
   int user = kUnknownUser;
   PlaceDecision decision;
   try
   {
      // Only while places run short is a peer's user asked for, and whether
      // its first bytes came, before it is read.
      bool sentBytes = false;
      user = peekPeer(fd, &sentBytes);
      learnOverdueUsers(now);
      decision = context_.places.decide(user, sentBytes, host_.placesLeft() > 0, now);
   }
   catch (...)
   {
      // Undoes the accept: the peer has no connection yet to end it.
      log::logCurrentException(ERROR_LOCATION);
   }
   switch (decision.kind)
   {
   case PlaceDecision::Admit:
      host_.startConnection(fd, now, user);
      return;
   case PlaceDecision::Reclaim:
   case PlaceDecision::ReclaimOwn:
      logClosedForWant(context_.refusalLog,
                       decision.kind == PlaceDecision::ReclaimOwn ? kOwnPlaceReclaimed
                                                                  : kPlaceReclaimed,
                       decision.placeUser, context_.places.userShare(), now);
      context_.host.connection(decision.place).giveUpPlace();
      host_.startConnection(fd, now, user);
      return;
   case PlaceDecision::Refuse:
      // Looked at again once: a peer that means well writes its request as
      // it connects, and may have been accepted in between. Not when so many
      // wait for that already: its user floods the backlog with silent peers.
      if (!lookedBefore && secondLookCount_ < kSecondLookPeers)
      {
         secondLook_[secondLookCount_++] = {fd, user, now};
         return;
      }
      logClosedForWant(context_.refusalLog, kNewcomerRefused, user, context_.places.userShare(),
                       now);
      break;
   case PlaceDecision::Wait:
      // A place was overdue when this peer was accepted, and still is: the
      // decision never waits here, unless it failed.
      break;
   }
   context_.atOnce.send(fd, AtOnceReplies::kUnavailable);
   ::close(fd);
}

void PeerAcceptor::learnOverdueUsers(Clock::time_point now)
{
   // Those whose first bytes have not come yet: the rest are known.
   std::vector<std::uint32_t> overdueOfUnknownUser;
   context_.places.overdueOfUnknownUser(now, &overdueOfUnknownUser);
   for (const std::uint32_t index : overdueOfUnknownUser)
      context_.host.connection(index).learnUserNow();
}

void PeerAcceptor::waitForPeers()
{
   if (acceptWait_ == AcceptWait::Peers || !listener_)
      return;
   try
   {
      // Asio arms the descriptor again for each wait (one epoll_ctl), which
      // also reports a peer that came after the last accept found none.
      listener_->async_wait(
          Listener::wait_read,
          guardedCompletion(context_.pHost.lock(),
                            [this](ConnectionHost&, const boost::system::error_code& ec) {
                               moveTo(AcceptWait::Nothing);
                               if (!ec)
                                  acceptPending();
                            }));
      moveTo(AcceptWait::Peers);
   }
   catch (...)
   {
      // Short of memory: nothing would ever accept again, unless asked to.
      log::logCurrentException(ERROR_LOCATION);
      acceptAfter(kFirstAcceptBackoff);
   }
}

void PeerAcceptor::handleShortage(int error)
{
   // First of all, the descriptors that logging and the sanitizers may need.
   if ((error == EMFILE || error == ENFILE) && spareRead_.get() >= 0)
   {
      giveUpSpare();
      const int excess = acceptPeer(listener_->native_handle());
      if (excess >= 0)
      {
         context_.atOnce.send(excess, AtOnceReplies::kUnavailable);
         ::close(excess);
      }
   }

   // Accepting again at once would fail again at once: wait, and say so
   // once per shortage rather than once per attempt.
   if (acceptBackoff_ == Clock::duration::zero())
   {
      LOG_ERROR(systemError(error, ERROR_LOCATION));
      LOG_WARNING_MESSAGE(kResourceExhaustionWarning);
   }

   acceptBackoff_ = nextAcceptBackoff(acceptBackoff_);
   acceptAfter(acceptBackoff_);
}

void PeerAcceptor::acceptAfter(Clock::duration pause)
{
   try
   {
      acceptRetryTimer_->expires_after(pause);
      acceptRetryTimer_->async_wait(guardedCompletion(
          context_.pHost.lock(), [this](ConnectionHost&, const boost::system::error_code& ec) {
             if (!ec)
                acceptPending();
          }));
   }
   catch (...)
   {
      // Not even the timer: paused, so that the next release resumes.
      log::logCurrentException(ERROR_LOCATION);
      moveTo(AcceptWait::Place);
   }
}

void PeerAcceptor::resumeAccepting() noexcept
{
   if (acceptWait_ != AcceptWait::Place || !listener_ || host_.placesLeft() == 0)
      return;
   // The listener_ is not waited for while paused: accept from the loop,
   // after the connection that let go.
   try
   {
      boost::asio::post(
          context_.ioContext,
          guardedCompletion(context_.pHost.lock(), [this](ConnectionHost&) { acceptPending(); }));
      moveTo(AcceptWait::Nothing);
   }
   catch (...)
   {
      // Paused still: the next release tries again.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void PeerAcceptor::placeWaitsForPeer(Clock::time_point since)
{
   // Every place was with its handler, or became overdue later than this
   // one can: nothing would look again before a place is freed.
   if (acceptWait_ != AcceptWait::Place || !acceptRetryTimer_)
      return;
   const Clock::time_point due = since + kPeerGrace;
   const Clock::time_point armed = acceptRetryTimer_->expiry();
   if (armed > since && armed <= due)
      return;
   acceptAfter(due - since);
}

int PeerAcceptor::takeSpare()
{
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0)
      return errno;
   spareRead_.reset(fds[0]);
   spareWrite_.reset(fds[1]);
   return 0;
}

void PeerAcceptor::giveUpSpare()
{
   spareRead_.reset(-1);
   spareWrite_.reset(-1);
}

} // namespace http
} // namespace core
} // namespace vexmoor
