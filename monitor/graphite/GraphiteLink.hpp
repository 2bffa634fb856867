// Graphite's link: one TCP connection to the server at a time, made when a
// line waits, fed from the queue of waiting lines in large writes, each
// started when the one before has completed, and made again after a
// back-off when it fails or breaks. It knows nothing of why its owner may
// end it: the owner drives it through the calls below and learns through
// Owner what became of it. The owner keeps the queue and itself alive for as
// long as the link; every call and every step runs on the loop's thread.
#ifndef VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_LINK_HPP
#define VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_LINK_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include <core/Error.hpp>
#include <core/GuardedCompletion.hpp>
#include <monitor/graphite/GraphiteLinkSettings.hpp>
#include <monitor/graphite/PendingLines.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

class GraphiteLink : public std::enable_shared_from_this<GraphiteLink>
{
public:
   // The link's lifecycle; moveTo makes every change, with the work of
   // entering the new phase, against the table in the .cpp file.
   //
   //   Idle --> Connecting --> Connected --> Idle (the server closed it while
   //                |              |  |            nothing was on its way)
   //                +--> BackingOff <-+  +--> Closing (stream ended) --> Idle
   //                        |                    (closed, given up or failed)
   //                        +--> Connecting, or Idle with no line waiting
   //
   // and any phase --> Idle when the owner closes the link.
   enum class Phase
   {
      Idle,       // no connection, no line waiting
      Connecting, // look-up and connection under way
      Connected,  // lines are written as they come
      Closing,    // stream ended: waiting for the server's close
      BackingOff, // waiting for the next attempt after a failure
   };

   // What the link tells its owner. A step tells that it has settled as the
   // last thing it does, so that the owner may drive the link from there.
   class Owner
   {
   public:
      // A batch given back to the queue pushed this many of its oldest lines
      // out.
      virtual void linesDropped(std::size_t lines) = 0;
      // Nothing is under way: the connection has caught up, or a connection
      // or an attempt has ended (the link is Idle or BackingOff).
      virtual void linkSettled() = 0;

   protected:
      ~Owner() = default;
   };

   GraphiteLink(boost::asio::io_context& ioContext, std::string host, std::string port,
                const LinkSettings& settings, PendingLines& pending, Owner& owner);

   // An attempt or a connection is current (Connecting, Connected or
   // Closing): until it ends, lines may still leave the queue.
   bool connectionUnderWay() const { return phase_ != Phase::Idle && phase_ != Phase::BackingOff; }
   // The stream has been ended and the server's close is awaited.
   bool awaitingServerClose() const { return phase_ == Phase::Closing; }

   // A line was appended to the queue: an idle link connects; on an idle
   // connection the write starts once the current completion has appended
   // the rest (the hundred metrics of a request, say), so that they go out
   // in one write. Network work, whose failure belongs to the link, not to
   // the caller: it passes the steps' edge.
   void linesWaiting();
   // Ends a back-off at once with a new attempt.
   void connectNow();
   // On a connection that has caught up (no write under way, no line
   // waiting; otherwise nothing happens): ends the stream and waits for the
   // server's close, which tells that it has read every line; a server that
   // keeps the connection has them once its host acknowledged every byte,
   // and one that does neither within the send deadline has those lines
   // given up. Either way the link is Idle then.
   void endStream();
   // Gives the batch under way back to the queue and closes the connection,
   // with a reset when its socket holds lines the server's host has not
   // acknowledged (the kernel would otherwise go on offering them after
   // their count has been logged); returns how many lines that was.
   std::size_t abandon();
   // Idle: every step still pending finds the link's connection and back-off
   // no longer current.
   void close();

   // Lines lost since the link was made: written on a connection that broke,
   // or left unacknowledged at the end of a drained stream.
   std::uint64_t lostLines() const { return lostLines_; }
   std::string server() const { return host_ + ":" + port_; }

private:
   struct Connection;
   // What the server has done as the kernel knows it, whether or not the
   // loop has run the completion that tells it yet: the connection made,
   // and the bytes written that its host has not acknowledged.
   struct Progress
   {
      bool connected = false;
      int unacknowledged = 0;
   };

   template <typename Function> auto step(Function function);
   void moveTo(Phase next);
   void startAttempt();
   void connected();
   void readFromServer();
   void serverClosed(const boost::system::error_code& ec);
   void sendMore();
   void writeSome();
   void wrote(const boost::system::error_code& ec, std::size_t bytes);
   void connectionBroke(core::Error error);
   void connectionFailed(const core::Error& error);
   void backOff();
   void shutDownSending();
   void logConnectionError(core::Error error) const;
   void armDeadline();
   void cancelDeadline();
   void deadlinePassed();
   Progress progress() const;
   std::size_t unacknowledgedLines() const;
   int unacknowledgedBytes() const;
   void giveBackBatch();
   void resetAtClose();
   // Ends the current connection, and makes every step of it stale.
   void closeConnection();

   boost::asio::io_context& ioContext_;
   const std::string host_;
   const std::string port_;
   const LinkSettings settings_;
   PendingLines& pending_;
   Owner& owner_;

   Phase phase_ = Phase::Idle;
   // The current attempt or connection; none while idle or backing off.
   std::shared_ptr<Connection> pConnection_;
   // Renewed when a connection ends or a back-off begins or ends: the steps
   // of a connection, from its attempt to its close, share a ticket, and so
   // does the wait of a back-off.
   core::CompletionTickets tickets_;
   boost::asio::steady_timer reconnectTimer_;
   std::chrono::milliseconds reconnectDelay_;
   // Each progress sets it again, with what the server had done then.
   boost::asio::steady_timer deadline_;
   core::CompletionTickets deadlineTickets_;
   Progress deadlineMark_;
   std::uint64_t lostLines_ = 0;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
