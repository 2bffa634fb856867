// The state of the lean server and the steps of its work, shared by the
// files that hold them, one concern each: LocalStreamServer.cpp (the
// server's own lifecycle: start, drain, stop), LocalStreamAccept.cpp (the
// listener and the places), LocalStreamExchange.cpp (one connection's
// request and reply), LocalStreamDeferredReply.cpp, LocalStreamDeadlines.cpp
// and LocalStreamPeerUser.cpp.
// One thread, the loop's.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_SERVER_IMPL_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_SERVER_IMPL_HPP

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/LogThrottle.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/http/LocalStreamServer.hpp>
#include <core/http/LocalStreamSocketFile.hpp>

#include "LocalStreamConnection.hpp"
#include "LocalStreamDeadlines.hpp"
#include "PlaceAdmission.hpp"

struct msghdr;

namespace vexmoor {
namespace core {
namespace http {

class AsyncConnection;

// One read takes at most this much of a request's head.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// Peers accepted before any of them is read.
constexpr std::size_t kAcceptBatch = 64;
// The kinds under which connections closed for want of places or of room in
// the replies' budget are logged, beside the statuses of refused requests.
enum ClosedForWant : int
{
   kPeerTurnedAway = 0,
   kPlaceReclaimed = 1,
   kReplyReclaimed = 2
};

// The server's own lifecycle.
enum class ServerPhase : std::uint8_t
{
   Configuring, // before start()
   Serving,     // accepting peers, and serving those accepted
   Draining,    // accepting no more; what is begun is finished
   Drained,     // drained: no connection is left, and onIdle is posted
   Stopped      // every connection closed without an answer
};

// What accepting waits for while it is not under way. acceptPending()
// begins at Nothing and ends in one of the others, or backs off; while the
// listener is waited for, nothing else resumes accepting (the wait reports
// any peer that comes), so that it is never waited for twice.
enum class AcceptWait : std::uint8_t
{
   // Nothing: accepting is under way, or has not begun, or has ended, or
   // backs off after descriptors or memory ran short (only the retry timer
   // resumes it then).
   Nothing,
   // The listener's wait: a peer coming resumes it.
   Peers,
   // Every place is taken: the next connection that closes resumes it, or
   // the retry timer when a place can become overdue first.
   Place
};

// How many peers one wake-up of the listener accepts: while they come in
// bursts, until the queue is empty; while they come one at a time, one,
// since finding the queue empty costs a call, with a look for a second one
// every few wake-ups to learn that they come faster now.
class AcceptRhythm
{
public:
   // How many this turn of accepting takes.
   std::size_t batch();
   // After a turn took accepted of batch, or found the queue empty: true
   // when the wake-up is done and the listener is to be waited for.
   bool turnDone(std::size_t accepted, std::size_t batch, bool emptied);

private:
   enum class Pace : std::uint8_t
   {
      Bursts,
      OneAtATime
   };
   Pace pace_ = Pace::Bursts;
   unsigned singleWakeups_ = 0;
};

// The peers that one turn of accepting took, and how it ended.
struct AcceptedPeers
{
   std::array<int, kAcceptBatch> fds;
   std::size_t count = 0;
   // The queue was found empty, or accepting failed with failure (an errno).
   bool emptied = false;
   int failure = 0;
};

// The user of the process at the other end of the connected socket fd:
// from the credentials that came with the bytes that recvmsg read into
// pMessage, or, when none came (or pMessage is null), as it was at its
// connect, which costs a call of its own. kUnknownUser when the system does
// not tell (logged).
int peerUser(int fd, const msghdr* pMessage);

// What a deferred handler answers through (LocalStreamDeferredReply.cpp): it
// holds the connection, and the server, until the handler lets go of it.
std::shared_ptr<AsyncConnection> makeDeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                                                   LocalStreamConnection* pConnection);

struct LocalStreamServer::Impl : std::enable_shared_from_this<Impl>
{
   using Clock = std::chrono::steady_clock;
   using Listener = boost::asio::local::stream_protocol::acceptor;
   using WaitType = LocalStreamConnection::WaitType;

   Impl(boost::asio::io_context& ioContext, const std::string& serverName,
        system::FileMode fileMode);

   // The server's lifecycle (LocalStreamServer.cpp).
   Error init(const FilePath& socketPath);
   Error start();
   Error fitConnectionCap();
   void drain(std::function<void()> onIdleFunction);
   void stop();
   void noticeIfIdle() noexcept;
   void callOnIdle();
   // From drain() on: deferred handlers have the connection deadline too,
   // and a connection that has sent nothing is closed.
   bool draining() const { return phase == ServerPhase::Draining || phase == ServerPhase::Drained; }

   // Accepting (LocalStreamAccept.cpp).
   void acceptPending();
   // Accepts up to batch peers, no more than the places left.
   AcceptedPeers acceptTurn(std::size_t batch);
   void acceptFailed(int error);
   void waitForPeers();
   void handleShortage(int error);
   // acceptWait stays as the caller set it: Place while a place can become
   // overdue, Nothing while backing off.
   void acceptAfter(Clock::duration pause);
   void resumeAccepting() noexcept;
   // A place began to wait for its peer at since: while accepting waits for
   // a place, it looks again once this one can be overdue.
   void placeWaitsForPeer(Clock::time_point since);
   void closeListener();
   int takeSpare();
   void giveUpSpare();
   LocalStreamConnection* acquire();
   void startConnection(int fd, Clock::time_point now, int user = kUnknownUser);
   // While every place is taken.
   bool acceptAtCap();
   void admitAtCap(int fd, Clock::time_point now);
   void learnOverdueUsers(Clock::time_point now);
   void logClosedForWant(ClosedForWant kind, int user, Clock::time_point now) noexcept;

   // One connection's request and reply (LocalStreamExchange.cpp).
   void readRequest(LocalStreamConnection* c);
   ssize_t receiveHead(LocalStreamConnection* c);
   ssize_t receiveBody(LocalStreamConnection* c);
   bool takeHead(LocalStreamConnection* c, std::size_t bytes);
   bool takeHeaderBlock(LocalStreamConnection* c, const char* pRest, std::size_t restBytes);
   bool takeBody(LocalStreamConnection* c, const char* pBytes, std::size_t bytes);
   void learnUser(LocalStreamConnection* c, int user);
   const Route* routeFor(const std::string& uri) const;
   void refuse(LocalStreamConnection* c, int status);
   void logRefusal(const LocalStreamConnection& c, int status);
   void dispatch(LocalStreamConnection* c);
   void handOver(LocalStreamConnection* c, const AsyncUriHandlerFunction& handler);
   void writeReply(LocalStreamConnection* c, bool close);
   // Closes overdue replies, as PlaceAdmission decides, so that c's reply
   // of bytes fits the replies' budget; false when none is closed.
   bool reclaimReplyBudget(const LocalStreamConnection& c, std::int64_t bytes);
   void continueWrite(LocalStreamConnection* c);
   // After a read or write failed: true to try again at once; otherwise
   // the connection now waits, or has ended.
   bool retryAfterFailure(LocalStreamConnection* c, WaitType wait);
   void waitFor(LocalStreamConnection* c, WaitType wait);
   void handleReady(LocalStreamConnection* c, WaitType wait, const boost::system::error_code& ec);
   // Closes the connection and gives it back to the pool unless something
   // still holds it. It throws nothing, so that no caller's catch ever sees
   // a connection that has gone back already.
   void close(LocalStreamConnection* c) noexcept;
   // A deferred handler let go of its hold.
   void release(LocalStreamConnection* c) noexcept;
   // A deferred handler waits its turn, and its turn comes
   // (LocalStreamDeferredReply.cpp).
   bool beginWaiting(LocalStreamConnection* c, const std::string& key,
                     std::function<void()> onDisplaced);
   void endWaiting(LocalStreamConnection* c) noexcept;
   void recycleIfUnused(LocalStreamConnection* c) noexcept;

   // Deadlines (LocalStreamDeadlines.cpp).
   void startDeadline(LocalStreamConnection* c);
   void endDeadline(LocalStreamConnection* c);
   void waitForDeadline(Clock::time_point when);
   void expireDeadlines();

   // The edge of each completion of the loop that reaches the server (the
   // loop may outlive it): nothing runs once the server is gone, and nothing
   // escapes to the loop.
   template <typename Function> auto guarded(Function function)
   {
      return guardedCompletion(weak_from_this().lock(), std::move(function));
   }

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

   ServerPhase phase = ServerPhase::Configuring;
   std::function<void()> onIdle;

   // Every object registered with the loop is let go by stop(), so that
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
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
       workGuard;
   // Two descriptors (a pipe) held in reserve and given up while
   // descriptors run out: the excess peer can then be accepted and closed
   // instead of waiting unanswered, and the process keeps two free through
   // the back-off, which is what the test build's sanitizers take at any
   // moment for their own checks.
   ScopedDescriptor spareRead;
   ScopedDescriptor spareWrite;

   AcceptWait acceptWait = AcceptWait::Nothing;
   AcceptRhythm acceptRhythm;
   Clock::duration acceptBackoff = Clock::duration::zero();
   std::size_t connectionCap = kDefaultMaxConnections;
   std::size_t openConnections = 0;
   std::int64_t bodyBytesHeld = 0;

   std::vector<std::unique_ptr<LocalStreamConnection>> connections;
   // Has room for every connection, taken when one is made: giving one back
   // allocates nothing, and so cannot fail.
   std::vector<LocalStreamConnection*> freeConnections;

   // What each connection's place waits for, and for whom, and what its
   // reply holds of the replies' budget.
   PlaceAdmission places;

   ConnectionDeadlines deadlines;
   // Whether the deadline timer has a wait, which ends at or before the
   // first deadline: every deadline is as long (set while configuring), so
   // one that starts later never ends sooner. Asio does not tell whether a
   // wait is outstanding, and a wait made anew for every connection that
   // begins to wait would cost a system call each.
   bool deadlineWaiting = false;

   LogThrottle refusalLog;
   std::array<char, kHeadReadBytes> readBuffer;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
