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

// Accepting waits for the listener, and is resumed before it waits again.
constexpr PhaseStep<AcceptWait> kAcceptSteps[] = {
    {AcceptWait::Nothing, AcceptWait::Peers},
    {AcceptWait::Peers, AcceptWait::Nothing},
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

// Accepts up to count peers.
AcceptedPeers acceptTurn(int listenFd, std::size_t count)
{
   AcceptedPeers accepted;
   while (accepted.count < count)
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
   if (!oneAtATime_)
      return kAcceptBatch;
   return ++singleWakeups_ % kAcceptProbeInterval == 0 ? 2 : 1;
}

void AcceptRhythm::turnDone(std::size_t accepted, bool emptied)
{
   if (accepted > 1)
      oneAtATime_ = false;
   else if (emptied)
      oneAtATime_ = true;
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
   lobbyTimer_.emplace(context_.ioContext);
   return Success();
}

void PeerAcceptor::setLobbySize(std::size_t newcomers)
{
   lobbySize_ = newcomers;
   lobby_.reserve(newcomers);
}

void PeerAcceptor::stop()
{
   // Its wait ends with operation_aborted.
   listener_.reset();
   for (const Newcomer& newcomer : lobby_)
      refuse(newcomer.fd);
   lobby_.clear();
   moveTo(AcceptWait::Nothing);
   acceptRetryTimer_.reset();
   lobbyTimer_.reset();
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
   moveTo(AcceptWait::Nothing);
   // Places free go to the newcomers that waited for one before newer ones.
   if (!lobby_.empty() && host_.placesLeft() > 0)
      weighLobby();
   // One reading of the clock (no system call) for the turn: when each
   // peer's grace began.
   const Clock::time_point now = Clock::now();
   // While places are free and nobody waits for one, the queue is emptied
   // before any peer is read: the last peer's request, written just after
   // its connect, has then had the longest time to arrive, and is read at
   // once instead of waited for. Finding it empty costs a call, though, and
   // while peers come one at a time one accept is enough: the wait, armed
   // again, reports at once a peer that is queued already. While no place is
   // free, each newcomer is weighed as it is accepted, so that at most one
   // descriptor beyond the places and the lobby is taken. One turn of
   // accepting at a time: peers that come as fast as they are answered would
   // otherwise keep the loop here for good, and nothing else would run.
   std::size_t left = acceptRhythm_.batch();
   std::size_t taken = 0;
   AcceptedPeers accepted;
   while (left > 0 && !accepted.emptied && listener_)
   {
      const std::size_t free = lobby_.empty() ? host_.placesLeft() : 0;
      accepted = acceptTurn(listener_->native_handle(), free > 0 ? std::min(left, free) : 1);
      left -= accepted.count;
      taken += accepted.count;
      for (std::size_t i = 0; i < accepted.count; ++i)
      {
         if (free > 0)
            host_.startConnection(accepted.fds[i], now, kUnknownUser);
         else
            weigh(accepted.fds[i], now);
      }
   }
   acceptRhythm_.turnDone(taken, accepted.emptied);
   if (taken > 0)
      acceptBackoff_ = Clock::duration::zero();
   // A handler may have drained or stopped the server meanwhile.
   if (!listener_)
      return;
   if (accepted.failure != 0)
      acceptFailed(accepted.failure);
   else
      waitForPeers();
}

void PeerAcceptor::moveTo(AcceptWait next)
{
   // Told again what it waits for already (a stop): no step.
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
   waitForPeers();
}

void PeerAcceptor::weigh(int fd, Clock::time_point now)
{
   try
   {
      // Only while no place is free is a peer's user asked for before it is
      // read, and so are those of the places whose first bytes have not come.
      const Newcomer newcomer{fd, connectedUser(fd)};
      learnUnknownUsers();
      if (!place(newcomer, now))
         joinLobby(newcomer, now);
   }
   catch (...)
   {
      // Undoes the accept: the peer has no connection yet to end it.
      log::logCurrentException(ERROR_LOCATION);
      refuse(fd);
   }
}

bool PeerAcceptor::place(const Newcomer& newcomer, Clock::time_point now)
{
   if (host_.placesLeft() == 0)
   {
      const std::optional<GivenUp> given = context_.places.decide(newcomer.user, lobbyUsers(), now);
      if (!given)
         return false;
      logClosedForWant(context_.refusalLog, given->own ? kOwnPlaceReclaimed : kPlaceReclaimed,
                       given->user, newcomer.user, given->share, now);
      context_.host.connection(given->place).giveUpPlace();
   }
   host_.startConnection(newcomer.fd, now, newcomer.user);
   return true;
}

void PeerAcceptor::joinLobby(const Newcomer& newcomer, Clock::time_point now)
{
   if (lobby_.size() >= lobbySize_)
   {
      // The lobby is shared as the places are: the newest of the user who
      // gives way goes, the newcomer itself when that is its own user.
      PlaceAdmission::Tally held;
      for (const Newcomer& waiting : lobby_)
         ++held[waiting.user];
      const GiveWay<int> giver =
          givesWay(held, newcomer.user, 1, static_cast<std::int64_t>(lobbySize_));
      logClosedForWant(context_.refusalLog, kNewcomerRefused, giver.key, newcomer.user, giver.share,
                       now);
      if (giver.key == newcomer.user)
      {
         refuse(newcomer.fd);
         return;
      }
      const auto newest = std::find_if(lobby_.rbegin(), lobby_.rend(),
                                       [&](const Newcomer& one) { return one.user == giver.key; });
      refuse(newest->fd);
      lobby_.erase(std::next(newest).base());
   }
   lobby_.push_back(newcomer);
   armLobbyTimer();
}

void PeerAcceptor::placesChanged() noexcept
{
   if (lobby_.empty() || lobbyPosted_)
      return;
   try
   {
      // From the loop, after the connection that changed.
      boost::asio::post(
          context_.ioContext,
          guardedCompletion(context_.pHost.lock(), [this](ConnectionHost&) { weighLobby(); }));
      lobbyPosted_ = true;
   }
   catch (...)
   {
      // The lobby's timer weighs it all the same.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void PeerAcceptor::armLobbyTimer()
{
   const Clock::time_point due = context_.places.overdueFrom();
   if (lobby_.empty() || due == Clock::time_point::max() || !lobbyTimer_)
      return;
   try
   {
      // Asio cancels the wait it replaces.
      lobbyTimer_->expires_at(due);
      lobbyTimer_->async_wait(guardedCompletion(
          context_.pHost.lock(), [this](ConnectionHost&, const boost::system::error_code& ec) {
             if (!ec)
                weighLobby();
          }));
   }
   catch (...)
   {
      // The next place that changes weighs the lobby.
      log::logCurrentException(ERROR_LOCATION);
   }
}

void PeerAcceptor::weighLobby()
{
   lobbyPosted_ = false;
   if (!listener_ || lobby_.empty())
      return;
   const Clock::time_point now = Clock::now();
   try
   {
      learnUnknownUsers();
      // The newcomers of the users who hold the fewest places first, each
      // user's oldest first; once one of a user must wait, so do its others.
      const PlaceAdmission::Tally held = context_.places.placesHeld(lobbyUsers());
      std::stable_sort(lobby_.begin(), lobby_.end(), [&](const Newcomer& a, const Newcomer& b) {
         return held.at(a.user) < held.at(b.user);
      });
      std::vector<int> waiting;
      for (std::size_t i = 0; i < lobby_.size();)
      {
         const Newcomer newcomer = lobby_[i];
         if (std::find(waiting.begin(), waiting.end(), newcomer.user) != waiting.end())
         {
            ++i;
            continue;
         }
         // Out of the lobby first: what a handler does as the newcomer is
         // served may stop the server, and empty it.
         lobby_.erase(lobby_.begin() + static_cast<std::ptrdiff_t>(i));
         if (!place(newcomer, now))
         {
            lobby_.insert(lobby_.begin() + static_cast<std::ptrdiff_t>(i++), newcomer);
            waiting.push_back(newcomer.user);
         }
         else if (!listener_)
            return;
      }
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
   armLobbyTimer();
}

std::vector<int> PeerAcceptor::lobbyUsers() const
{
   std::vector<int> users;
   users.reserve(lobby_.size());
   for (const Newcomer& newcomer : lobby_)
      users.push_back(newcomer.user);
   return users;
}

void PeerAcceptor::learnUnknownUsers()
{
   std::vector<std::uint32_t> unknown;
   context_.places.unknownUsers(&unknown);
   for (const std::uint32_t index : unknown)
      context_.host.connection(index).learnUserNow();
}

void PeerAcceptor::refuse(int fd) const noexcept
{
   context_.atOnce.send(fd, AtOnceReplies::kUnavailable);
   ::close(fd);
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
         refuse(excess);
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
      // Not even the timer: memory has run out so far that nothing could be
      // served, and the log says so.
      log::logCurrentException(ERROR_LOCATION);
   }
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
