#include <monitor/graphite/GraphiteService.hpp>

#include <array>
#include <cerrno>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>
#include <monitor/graphite/GraphitePlaintext.hpp>
#include <monitor/graphite/PendingLines.hpp>
#include <monitor/graphite/UnacknowledgedLines.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

using core::Error;
using metrics::Metric;
using metrics::MultiMetric;

namespace {

using boost::asio::ip::tcp;
using Clock = boost::asio::steady_timer::clock_type;

// The plaintext protocol has the server send nothing. The connection is read
// all the same, to learn at once when the server closes it; whatever arrives
// is thrown away, this much at a time.
constexpr std::size_t kReadBufferBytes = 512;

// The one key of the drop report in its throttle.
constexpr int kDropReport = 0;

// One attempt to connect and, once it is made, the connection: what its
// pending steps share, and keep alive until the last of them has run. A
// socket of its own for each attempt, as the connector of an attempt given
// up may still be connecting the one it holds.
struct Connection
{
   explicit Connection(boost::asio::io_context& ioContext) : socket(ioContext) {}

   tcp::socket socket;
   // The lines of the write under way (empty when none), and how many of
   // their bytes the socket has taken.
   std::string batch;
   std::size_t written = 0;
   // Where the lines written end, until the server's host has acknowledged
   // them.
   UnacknowledgedLines unacknowledged;
   std::array<char, kReadBufferBytes> readBuffer;
};

// What the server has done as the kernel knows it, whether or not the loop
// has run the completion that tells it yet: the connection made, and the
// bytes written that its host has not acknowledged.
struct Progress
{
   bool connected = false;
   int unacknowledged = 0;
};

} // anonymous namespace

struct GraphiteService::Impl : public std::enable_shared_from_this<Impl>
{
   // The connection's lifecycle; moveTo(Link) makes every change, with the work
   // of entering the new state.
   //
   //   Idle --> Connecting --> Connected --> Idle (the server closed it while
   //                |              |  |            nothing was on its way)
   //                +--> BackingOff <-+  +--> Closing (draining, every line
   //                        |                 written) --> Idle
   //                        +--> Connecting, or Idle with no line waiting
   //
   // and any state --> Idle at the end of the service.
   enum class Link
   {
      Idle,       // no connection, no line waiting
      Connecting, // look-up and connection under way
      Connected,  // lines are written as they come
      Closing,    // every line written, stream ended: waiting for the server's close
      BackingOff, // waiting for the next attempt after a failure
   };

   // The service's end; moveTo(Stop) makes every change. drain(): Serving ->
   // Draining, which makes the connection, writes and backs off as before
   // until no line waits, then ends the stream (Closing) or, with no
   // connection left, is done; Serving -> Stopped when nothing is held.
   // stop(): either -> Stopped.
   enum class Stop
   {
      Serving,
      Draining,
      Stopped,
   };

   // Whether `to` may follow `from`, as drawn above: for each state, one
   // bit for each state it may be entered from.
   static bool isStep(Link from, Link to)
   {
      static constexpr unsigned kFrom[] = {0b11110, 0b10001, 0b00010, 0b00100, 0b00110};
      return ((kFrom[static_cast<int>(to)] >> static_cast<int>(from)) & 1u) != 0;
   }

   Impl(boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
        const std::string& clientId, const std::string& hostName, const GraphiteSettings& settings)
       : ioContext(ioContext), host(host), port(port), clientId(clientId), hostName(hostName),
         settings(settings), pending(kMaxPendingLines), reconnectTimer(ioContext),
         reconnectDelay(settings.firstReconnectDelay), deadline(ioContext),
         dropLog(settings.dropReportInterval), dropTimer(ioContext)
   {}

   // The one wrapper of the service's steps (completions, and the network
   // work that a submit or a drain starts): a step runs only while the
   // service exists and the connection or back-off it belongs to is still
   // the current one; what it throws is logged and ends the connection,
   // never the loop. The step keeps its connection (the socket a connector
   // may still use) alive.
   template <typename Function> auto step(Function function)
   {
      return core::ticketedCompletion(
          shared_from_this(), &Impl::linkTickets,
          [pKept = pConnection, function = std::move(function)](Impl& self,
                                                                auto&&... args) mutable {
             function(self, std::forward<decltype(args)>(args)...);
          },
          [](Impl& self) { self.connectionFailed(Error()); });
   }

   void moveTo(Link next)
   {
      BOOST_ASSERT(isStep(link, next));
      // Connected and Closing go on with the connection; every other state
      // leaves what the one before held.
      if (next != Link::Connected && next != Link::Closing)
         closeConnection();
      link = next;
      if (next == Link::Connecting)
         startAttempt();
      else if (next == Link::Connected)
         connected();
      else if (next == Link::Closing)
         endStream();
      else if (next == Link::BackingOff)
         backOff();
   }

   void moveTo(Stop next)
   {
      BOOST_ASSERT(next > stopState);
      stopState = next;
      if (next != Stop::Stopped)
         return;
      if (link != Link::Idle)
         moveTo(Link::Idle);
      dropTimer.cancel();
      dropTickets.renew();
      reportDropped();
      std::function<void()> done;
      done.swap(drained);
      if (done)
         done();
   }

   // After a line was appended: starting a connection or a write is network
   // work, whose failure belongs to the connection, not to the peer whose
   // metric it was; it passes the steps' edge.
   void linesWaiting()
   {
      if (stopState == Stop::Stopped)
         return;
      if (link == Link::Idle)
      {
         step([](Impl& self) { self.moveTo(Link::Connecting); })();
         return;
      }
      // The first line to wait on an idle connection: its write starts once
      // the current completion has appended the rest (the hundred metrics of
      // a request, say), so that they go out in one write.
      if (link == Link::Connected && pConnection->batch.empty() && pending.lineCount() == 1)
         step([](Impl& self) { self.scheduleWrite(); })();
   }

   void scheduleWrite()
   {
      boost::asio::post(ioContext, step([](Impl& self) { self.sendMore(); }));
   }

   void startAttempt()
   {
      pConnection = std::make_shared<Connection>(ioContext);
      armDeadline();
      auto pConnector =
          std::make_shared<core::http::TcpIpAsyncConnector>(ioContext, &pConnection->socket);
      pConnector->connect(
          host, port, step([](Impl& self) { self.moveTo(Link::Connected); }),
          step([](Impl& self, const Error& error) { self.connectionFailed(error); }));
   }

   void connected()
   {
      cancelDeadline();
      if (settings.onConnected)
         settings.onConnected();
      readFromServer();
      sendMore();
   }

   void readFromServer()
   {
      pConnection->socket.async_read_some(
          boost::asio::buffer(pConnection->readBuffer),
          step([](Impl& self, const boost::system::error_code& ec, std::size_t) {
             if (ec)
                self.serverClosed(ec);
             else
                self.readFromServer();
          }));
   }

   void serverClosed(const boost::system::error_code& ec)
   {
      if (link == Link::Closing)
      {
         // The server read up to our end of stream and closed: every line
         // has been read.
         if (ec != boost::asio::error::eof)
            logConnectionError(Error(ec, ERROR_LOCATION));
         moveTo(Stop::Stopped);
         return;
      }
      // A server may close a connection that has been idle: nothing of ours
      // was on its way, and the next line opens a new one.
      if (pConnection->batch.empty() && pending.empty() && unacknowledgedLines() == 0)
      {
         moveTo(Link::Idle);
         return;
      }
      connectionBroke(Error(ec, ERROR_LOCATION));
   }

   // On a connection that is made: starts the next write when none is under
   // way and a line waits; while draining, once none waits, ends the stream.
   void sendMore()
   {
      Connection& connection = *pConnection;
      if (link != Link::Connected || !connection.batch.empty())
         return;
      if (!pending.empty())
      {
         pending.take(kMaxWriteBytes, &connection.batch);
         connection.written = 0;
         writeSome();
      }
      else if (stopState == Stop::Draining)
      {
         moveTo(Link::Closing);
      }
   }

   void writeSome()
   {
      Connection& connection = *pConnection;
      connection.socket.async_write_some(
          boost::asio::buffer(connection.batch.data() + connection.written,
                              connection.batch.size() - connection.written),
          step([](Impl& self, const boost::system::error_code& ec, std::size_t bytes) {
             self.wrote(ec, bytes);
          }));
      // Once what the socket took at once is counted unacknowledged.
      armDeadline();
   }

   void wrote(const boost::system::error_code& ec, std::size_t bytes)
   {
      Connection& connection = *pConnection;
      connection.unacknowledged.written(connection.batch.data() + connection.written, bytes);
      connection.written += bytes;
      if (ec)
      {
         connectionBroke(Error(ec, ERROR_LOCATION));
         return;
      }
      connection.unacknowledged.acknowledgedAllBut(unacknowledgedBytes());
      if (connection.written < connection.batch.size())
      {
         writeSome();
         return;
      }
      connection.batch.clear();
      cancelDeadline();
      reconnectDelay = settings.firstReconnectDelay;
      sendMore();
   }

   // Broken under us (reset, closed by the server with lines on their way):
   // the lines the socket took and the server's host had not acknowledged
   // are lost, and counted with the error.
   void connectionBroke(Error error)
   {
      const std::size_t lost = unacknowledgedLines();
      givenUpLines += lost;
      if (lost > 0)
         error.addProperty("lines-lost", std::to_string(lost));
      connectionFailed(error);
   }

   // Logs the error (unless empty: the cause is logged already), keeps
   // what was not yet handed to the socket, and tries again after a delay.
   // A connection ended here (a deadline, a fault of ours) is closed in
   // order, and what its socket holds may still reach a server that reads
   // again: the plaintext protocol acknowledges nothing, so whether it
   // arrives cannot be known.
   void connectionFailed(const Error& error)
   {
      // Without a connection (a back-off's step that threw), nothing fails.
      if (link == Link::Idle || link == Link::BackingOff)
         return;
      countDropped(giveBackBatch());
      logConnectionError(error);
      if (link == Link::Closing || (stopState == Stop::Draining && pending.empty()))
         moveTo(Stop::Stopped);
      else
         moveTo(Link::BackingOff);
   }

   void backOff()
   {
      reconnectTimer.expires_after(reconnectDelay);
      reconnectDelay = std::min(reconnectDelay * 2, kLastReconnectDelay);
      reconnectTimer.async_wait(step([](Impl& self, const boost::system::error_code& ec) {
         // Lines never leave the queue while no connection takes them: a
         // drain that waits here has some.
         if (!ec)
            self.moveTo(self.pending.empty() ? Link::Idle : Link::Connecting);
      }));
   }

   void logConnectionError(Error error)
   {
      if (!error)
         return;
      error.addProperty("server", server());
      error.addProperty("waiting-lines", std::to_string(pending.lineCount()));
      core::log::logError(error, ERROR_LOCATION);
   }

   void drain(std::function<void()> done)
   {
      if (stopState != Stop::Serving)
         return;
      drained = std::move(done);
      // With nothing held, done at once.
      if (link == Link::Idle || (link == Link::BackingOff && pending.empty()))
      {
         moveTo(Stop::Stopped);
         return;
      }
      moveTo(Stop::Draining);
      // The server may be back by now: waiting out a back-off of up to a
      // minute could outlast the stop.
      if (link == Link::BackingOff)
         moveTo(Link::Connecting);
      else
         sendMore();
   }

   // Lines handed to the socket are not yet read: the server reads up to
   // our end of stream and closes, and that close tells that it has them
   // all. Closing at once could leave them unread in a slow server's
   // buffers when the process ends.
   void endStream()
   {
      boost::system::error_code ec;
      pConnection->socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec)
      {
         connectionFailed(Error(ec, ERROR_LOCATION));
         return;
      }
      armDeadline();
   }

   // Given up when it passes with no progress: the connection not made,
   // no byte taken by the server, or, with the stream ended, the server's
   // close not come; however long a large backlog takes, a server that
   // keeps taking bytes is waited for. Progress is read from the socket:
   // a loop held up past the deadline (by a slow handler, say) may deliver
   // the deadline before the completion of what the server did meanwhile.
   void armDeadline()
   {
      deadlineMark = progress();
      deadlineTickets.renew();
      deadline.expires_after(settings.sendDeadline);
      deadline.async_wait(core::ticketedCompletion(
          shared_from_this(), &Impl::deadlineTickets,
          [](Impl& self, const boost::system::error_code& ec) {
             if (!ec)
                self.deadlinePassed();
          },
          [](Impl& self) { self.connectionFailed(Error()); }));
   }

   void cancelDeadline()
   {
      deadlineTickets.renew();
      deadline.cancel();
   }

   void deadlinePassed()
   {
      const Progress now = progress();
      // A server that keeps the connection after our end of stream has
      // still received every line once its host acknowledged every byte.
      if (link == Link::Closing && now.unacknowledged == 0)
      {
         moveTo(Stop::Stopped);
         return;
      }
      if (now.connected > deadlineMark.connected ||
          now.unacknowledged < deadlineMark.unacknowledged)
      {
         armDeadline();
         return;
      }
      const std::string within = " within " + std::to_string(settings.sendDeadline.count()) + " ms";
      if (link == Link::Closing)
      {
         const std::size_t lines = unacknowledgedLines();
         givenUpLines += lines;
         LOG_ERROR_MESSAGE("Graphite server " + server() + " neither closed the connection" +
                           within + " of our end of stream nor acknowledged the last " +
                           std::to_string(lines) + " lines (" + std::to_string(now.unacknowledged) +
                           " bytes): they are given up");
         resetAtClose();
         moveTo(Stop::Stopped);
         return;
      }
      const char* what = link == Link::Connecting ? "connection not made" : "server took no data";
      connectionFailed(
          core::systemError(ETIMEDOUT, std::string("Graphite ") + what + within, ERROR_LOCATION));
   }

   Progress progress() const
   {
      // Until the connection is made nothing else counts, and after it
      // only the bytes: one system call for each deadline set.
      if (link != Link::Connecting)
         return Progress{true, unacknowledgedBytes()};
      boost::system::error_code notConnected;
      pConnection->socket.remote_endpoint(notConnected);
      return Progress{!notConnected, 0};
   }

   // The whole lines written on the connection that the server's host has
   // not acknowledged in full.
   std::size_t unacknowledgedLines() const
   {
      if (!pConnection)
         return 0;
      return pConnection->unacknowledged.linesIn(static_cast<std::uint64_t>(unacknowledgedBytes()));
   }

   // The bytes written that the server's host has not acknowledged; 0 when
   // that cannot be told.
   int unacknowledgedBytes() const
   {
      int bytes = 0;
      if (!pConnection || ::ioctl(pConnection->socket.native_handle(), SIOCOUTQ, &bytes) != 0)
         return 0;
      // The kernel counts our end of stream as one byte until it is
      // acknowledged.
      if (link == Link::Closing && bytes > 0)
         --bytes;
      return bytes;
   }

   // What the socket holds unacknowledged is given up with the rest: the
   // connection is reset rather than left to the kernel, which would go on
   // offering it to the server after the process has ended and the count
   // has been logged.
   void stop()
   {
      if (stopState == Stop::Stopped)
         return;
      const std::size_t unacknowledged = unacknowledgedLines();
      // The line that a write under way had cut is not sent either.
      std::size_t unsent = giveBackBatch();
      unsent += pending.lineCount();
      givenUpLines += unsent + unacknowledged;
      const bool closing = link == Link::Closing;
      if (unacknowledged > 0)
         resetAtClose();
      // Ended as a drain is, but without saying it is done.
      drained = nullptr;
      moveTo(Stop::Stopped);
      std::string message =
          std::to_string(unsent + unacknowledged) +
          " Graphite lines given up at the stop's deadline: " + std::to_string(unsent) +
          " not written to " + server() + ", " + std::to_string(unacknowledged) +
          " written and not acknowledged by its host";
      if (closing)
         message += "; the server had not closed the connection";
      LOG_ERROR_MESSAGE(message);
   }

   // Puts what a write under way had taken back in front of the queue, but
   // for the lines the socket took whole; the lines dropped for the queue's
   // bound.
   std::size_t giveBackBatch()
   {
      if (!pConnection || pConnection->batch.empty())
         return 0;
      return pending.giveBack(pConnection->batch, pConnection->written);
   }

   // Closed with a reset: what the socket still holds is thrown away, not
   // sent after the count of what was given up.
   void resetAtClose()
   {
      boost::system::error_code ignored;
      pConnection->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
   }

   // Every step still pending on the connection or the back-off finds it no
   // longer current.
   void closeConnection()
   {
      linkTickets.renew();
      cancelDeadline();
      reconnectTimer.cancel();
      if (!pConnection)
         return;
      boost::system::error_code ignored;
      pConnection->socket.close(ignored);
      pConnection.reset();
   }
   // Through the one bound of repeated entries: the first drop of an
   // interval is logged once the current completion has dropped what it
   // will (a request's metrics, a batch given back), and the lines dropped
   // after it are told once the interval has passed, whether or not more
   // are dropped then, or at the stop.
   void countDropped(std::size_t lines)
   {
      if (lines == 0)
         return;
      droppedLines += lines;
      givenUpLines += lines;
      const Clock::time_point now = Clock::now();
      // Counted in lines, below, rather than in the throttle's entries.
      std::size_t entriesHeldBack = 0;
      if (dropLog.admit(kDropReport, now, &entriesHeldBack))
      {
         lastDropReport = now;
         boost::asio::post(ioContext, core::guardedCompletion(shared_from_this(), [](Impl& self) {
                              self.reportDropped();
                           }));
      }
      else
      {
         awaitDropInterval();
      }
   }

   // The drops held back are told when the interval since the last report
   // has passed, even when no line is dropped then: a server that stays
   // away a minute at a busy time drops thousands of lines after the first.
   void awaitDropInterval()
   {
      // Already set for the end of this interval.
      if (dropTimer.expiry() > Clock::now())
         return;
      dropTimer.expires_at(lastDropReport + settings.dropReportInterval);
      dropTimer.async_wait(
          core::ticketedCompletion(shared_from_this(), &Impl::dropTickets,
                                   [](Impl& self, const boost::system::error_code& ec) {
                                      const Clock::time_point now = Clock::now();
                                      core::LogThrottle::HeldBack heldBack;
                                      // Those of the first entry's completion were told with it.
                                      if (ec || self.droppedLines == 0 ||
                                          !self.dropLog.admitHeldBack(kDropReport, now, &heldBack))
                                         return;
                                      self.lastDropReport = now;
                                      self.reportDropped();
                                   }));
   }

   void reportDropped()
   {
      if (droppedLines == 0)
         return;
      LOG_ERROR_MESSAGE(std::to_string(droppedLines) + " Graphite lines dropped: more than " +
                        std::to_string(kMaxPendingLines) + " lines were waiting for " + server());
      droppedLines = 0;
   }

   std::string server() const { return host + ":" + port; }

   boost::asio::io_context& ioContext;
   const std::string host;
   const std::string port;
   const std::string clientId;
   const std::string hostName;
   const GraphiteSettings settings;

   Link link = Link::Idle;
   Stop stopState = Stop::Serving;
   // Called once the drain is complete.
   std::function<void()> drained;
   // The current attempt or connection; none while idle, backing off or
   // stopped.
   std::shared_ptr<Connection> pConnection;
   PendingLines pending;
   // Renewed when a connection ends or a back-off begins or ends: the steps
   // of a connection, from its attempt to its close, share a ticket, and so
   // does the wait of a back-off.
   core::CompletionTickets linkTickets;

   boost::asio::steady_timer reconnectTimer;
   std::chrono::milliseconds reconnectDelay;
   // Each progress sets it again, with what the server had done then.
   boost::asio::steady_timer deadline;
   core::CompletionTickets deadlineTickets;
   Progress deadlineMark;

   core::LogThrottle dropLog;
   // Set for the end of the drop report's interval while drops wait for it.
   boost::asio::steady_timer dropTimer;
   core::CompletionTickets dropTickets;
   Clock::time_point lastDropReport;
   // Dropped and not yet logged.
   std::size_t droppedLines = 0;
   // Everything given up since the service was made, for the stop's last
   // line: dropped for the bound, lost with a broken connection, left at
   // the stop.
   std::uint64_t givenUpLines = 0;
};

Error GraphiteService::create(boost::asio::io_context& ioContext, const std::string& host,
                              std::uint16_t port, const std::string& clientId,
                              std::unique_ptr<GraphiteService>* pService,
                              const GraphiteSettings& settings)
{
   if (!isPlaintextPathSafe(clientId))
   {
      return core::systemError(EINVAL,
                               "Graphite client id holds a blank, a control character or a "
                               "non-ASCII byte: \"" +
                                   core::peer_text::escapeNonGraphicBytes(clientId) + "\"",
                               ERROR_LOCATION);
   }

   boost::system::error_code ec;
   const std::string hostName = boost::asio::ip::host_name(ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   if (!isPlaintextPathSafe(hostName))
   {
      return core::systemError(EINVAL,
                               "Host name cannot stand in a Graphite path: \"" +
                                   core::peer_text::escapeNonGraphicBytes(hostName) + "\"",
                               ERROR_LOCATION);
   }

   pService->reset(new GraphiteService(std::make_shared<Impl>(ioContext, host, std::to_string(port),
                                                              clientId, hostName, settings)));
   return Error();
}

GraphiteService::GraphiteService(std::shared_ptr<Impl> pImpl) : pImpl_(std::move(pImpl)) {}

GraphiteService::~GraphiteService()
{
   // Steps still queued on the loop hold the service weakly and find it gone.
   pImpl_->closeConnection();
}

void GraphiteService::submit(const Metric& metric)
{
   enqueMetric(metric);
}

void GraphiteService::submit(const MultiMetric& multiMetric)
{
   for (const metrics::MetricData& item : multiMetric.data)
   {
      enqueMetric(Metric(multiMetric.scope, item.name, item.value, multiMetric.type,
                         multiMetric.unit, multiMetric.ts));
   }
}

void GraphiteService::drain(std::function<void()> done)
{
   // Network work, as in enqueMetric: a failure ends the connection, whose
   // end then finishes the drain.
   pImpl_->step([&done](Impl& impl) { impl.drain(std::move(done)); })();
}

void GraphiteService::stop()
{
   pImpl_->stop();
}

metrics::Backend::GivenUp GraphiteService::givenUp() const
{
   return GivenUp{pImpl_->givenUpLines, "Graphite line"};
}

void GraphiteService::enqueMetric(const Metric& metric)
{
   Impl& impl = *pImpl_;
   // Scope and name come from peers and become fields of a protocol line.
   const bool scopeSafe = isPlaintextPathSafe(metric.scope);
   if (!scopeSafe || !isPlaintextPathSafe(metric.name))
   {
      // Through the bound that all refusals caused by peers share, keyed by
      // the scope, or by the name within a scope that may stand in a path (a
      // bad scope is reported for all of its names). Such a scope holds no
      // blank, so the blank after it ends it within the key.
      const std::string key = scopeSafe ? "graphite name " + metric.scope + " " + metric.name
                                        : "graphite scope " + metric.scope;
      // Escaped first, so that the cut falls between bytes it shows.
      auto shown = [](const std::string& text) {
         return core::peer_text::cut(core::peer_text::escapeNonGraphicBytes(text),
                                     core::peer_text::kMaxLoggedBytes);
      };
      core::logPeerRefusal(
          key,
          [&] {
             return "Graphite metric refused, its scope or name holds a blank, a control "
                    "character or a non-ASCII byte: scope \"" +
                    shown(metric.scope) + "\", name \"" + shown(metric.name) + "\"";
          },
          ERROR_LOCATION);
      return;
   }
   impl.countDropped(impl.pending.append(plaintextLine(impl.clientId, impl.hostName, metric)));
   impl.linesWaiting();
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
