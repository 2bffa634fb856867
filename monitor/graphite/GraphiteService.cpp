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

// A deadline that has passed is looked at again this much later before the
// connection is given up. A loop held up past the deadline (by a slow
// handler, say) may deliver the deadline before what the connection did
// meanwhile (the connection made, the server's close); while the loop waits
// for the second look, that arrives first and moves the deadline on.
constexpr std::chrono::milliseconds kSecondLook(10);

// The one key of the drop report in its throttle.
constexpr int kDropReport = 0;

// One attempt to connect and, once it is made, the connection: what its
// pending steps share, and keep alive until the last of them has run. A
// socket of its own for each attempt, as the connector of an attempt given
// up may still be connecting the one it holds.
struct Connection
{
   explicit Connection(boost::asio::io_context& ioContext) : socket(ioContext), deadline(ioContext)
   {}

   tcp::socket socket;
   // Moved on by each step that makes progress; the connection is given up
   // when it passes without any.
   boost::asio::steady_timer deadline;
   // The lines of the write under way (empty when none), and how many of
   // their bytes the socket has taken.
   std::string batch;
   std::size_t written = 0;
   // Where the lines written end, until the server's host has acknowledged
   // them.
   UnacknowledgedLines unacknowledged;
   std::array<char, kReadBufferBytes> readBuffer;
};

} // anonymous namespace

struct GraphiteService::Impl : public std::enable_shared_from_this<Impl>
{
   // The connection's lifecycle, the stop's included; moveTo() makes every
   // change, with the work of entering the new phase.
   //
   //   Idle --> Connecting --> Connected --> Idle (the server closed it while
   //                |              |               nothing was on its way)
   //                +--> BackingOff <--+ (a failure)
   //                        |
   //                        +--> Connecting, or Idle with no line waiting
   //
   // drain(): Connecting and Connected -> Draining; BackingOff -> Draining
   // with an attempt at once; Idle, or BackingOff with no line waiting ->
   // Stopped. Draining makes the connection, writes and backs off as before
   // until no line waits; then it ends the stream (Closing, then Stopped at
   // the server's close or at the deadline) or, with no connection left, is
   // done (Stopped). stop(): any phase -> Stopped.
   enum class Phase
   {
      Idle,       // no connection, no line waiting
      Connecting, // look-up and connection under way
      Connected,  // lines are written as they come
      BackingOff, // waiting for the next attempt after a failure
      Draining,   // drain() asked: sending every waiting line
      Closing,    // every line written, stream ended: waiting for the server's close
      Stopped,    // drained or stopped: nothing more happens
   };

   Impl(boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
        const std::string& clientId, const std::string& hostName, const GraphiteSettings& settings)
       : ioContext(ioContext), host(host), port(port), clientId(clientId), hostName(hostName),
         settings(settings), pending(kMaxPendingLines), reconnectTimer(ioContext),
         reconnectDelay(settings.firstReconnectDelay), dropLog(settings.dropReportInterval),
         dropTimer(ioContext)
   {}

   // The one wrapper of the service's steps (completions, and the network
   // work that a submit or a drain starts): a step runs only while the
   // service exists and the connection it belongs to is the current one
   // (none, for the wait of a back-off); what it throws is logged and ends
   // the connection, never the loop.
   template <typename Function>
   auto step(const std::shared_ptr<Connection>& pFor, Function function)
   {
      return core::guardedCompletion(
          shared_from_this(),
          [pFor, function = std::move(function)](Impl& self, auto&&... args) mutable {
             if (self.pConnection == pFor)
                function(self, std::forward<decltype(args)>(args)...);
          },
          [](Impl& self) { self.connectionFailed(Error()); });
   }

   // Network work that a call rather than a completion starts (a submit, a
   // drain) passes the same edge: its failure belongs to the connection, not
   // to the caller.
   template <typename Function> void atEdge(Function function)
   {
      step(pConnection, std::move(function))();
   }

   void moveTo(Phase next)
   {
      phase = next;
      switch (next)
      {
      case Phase::Idle:
         closeConnection();
         return;
      case Phase::Connecting:
         startAttempt();
         return;
      case Phase::BackingOff:
         backOff();
         return;
      case Phase::Closing:
         endStream();
         return;
      case Phase::Stopped:
         closeConnection();
         reconnectTimer.cancel();
         dropTimer.cancel();
         reportDropped();
         callDone();
         return;
      case Phase::Connected:
      case Phase::Draining:
         return;
      }
   }

   // After a line was appended: starting a connection or a write is network
   // work, whose failure belongs to the connection, not to the peer whose
   // metric it was.
   void linesWaiting()
   {
      if (phase == Phase::Idle)
      {
         atEdge([](Impl& self) { self.moveTo(Phase::Connecting); });
         return;
      }
      // The first line to wait on an idle connection: its write starts once
      // the current completion has appended the rest (the hundred metrics of
      // a request, say), so that they go out in one write.
      if (phase == Phase::Connected && pConnection->batch.empty() && pending.lineCount() == 1)
         atEdge([](Impl& self) { self.scheduleWrite(); });
   }

   void scheduleWrite()
   {
      boost::asio::post(ioContext, step(pConnection, [](Impl& self) { self.sendMore(); }));
   }

   void startAttempt()
   {
      pConnection = std::make_shared<Connection>(ioContext);
      armDeadline("connection not made");
      auto pConnector =
          std::make_shared<core::http::TcpIpAsyncConnector>(ioContext, &pConnection->socket);
      pConnector->connect(
          host, port, step(pConnection, [](Impl& self) { self.connectionMade(); }),
          step(pConnection, [](Impl& self, const Error& error) { self.connectionFailed(error); }));
   }

   void connectionMade()
   {
      if (phase == Phase::Connecting)
         moveTo(Phase::Connected);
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
          step(pConnection, [](Impl& self, const boost::system::error_code& ec, std::size_t) {
             if (ec)
                self.serverClosed(ec);
             else
                self.readFromServer();
          }));
   }

   void serverClosed(const boost::system::error_code& ec)
   {
      if (phase == Phase::Closing)
      {
         // The server read up to our end of stream and closed: every line
         // has been read.
         if (ec != boost::asio::error::eof)
            logConnectionError(Error(ec, ERROR_LOCATION));
         moveTo(Phase::Stopped);
         return;
      }
      // A server may close a connection that has been idle: nothing of ours
      // was on its way, and the next line opens a new one.
      if (phase == Phase::Connected && pConnection->batch.empty() && pending.empty() &&
          unacknowledgedLines() == 0)
      {
         moveTo(Phase::Idle);
         return;
      }
      connectionFailed(Error(ec, ERROR_LOCATION), Ending::Broken);
   }

   // On a connection that is made: starts the next write when none is under
   // way and a line waits; while draining, once none waits, ends the stream.
   void sendMore()
   {
      Connection& connection = *pConnection;
      if (!connection.batch.empty() || (phase != Phase::Connected && phase != Phase::Draining))
         return;
      if (!pending.empty())
      {
         pending.take(kMaxWriteBytes, &connection.batch);
         connection.written = 0;
         writeSome();
      }
      else if (phase == Phase::Draining)
      {
         moveTo(Phase::Closing);
      }
   }

   void writeSome()
   {
      Connection& connection = *pConnection;
      armDeadline("server took no data");
      connection.socket.async_write_some(
          boost::asio::buffer(connection.batch.data() + connection.written,
                              connection.batch.size() - connection.written),
          step(pConnection, [](Impl& self, const boost::system::error_code& ec, std::size_t bytes) {
             self.wrote(ec, bytes);
          }));
   }

   void wrote(const boost::system::error_code& ec, std::size_t bytes)
   {
      Connection& connection = *pConnection;
      connection.unacknowledged.written(connection.batch.data() + connection.written, bytes);
      connection.written += bytes;
      if (ec)
      {
         connectionFailed(Error(ec, ERROR_LOCATION), Ending::Broken);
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

   // How a connection came to fail: broken under it (reset, closed by the
   // server with lines on their way), or ended by this side (a deadline, a
   // fault of ours).
   enum class Ending
   {
      Broken,
      Ended,
   };

   // Logs the error (unless empty: the cause is logged already), keeps
   // what was not yet handed to the socket, and tries again after a delay.
   // On a broken connection the lines the socket took and the server's host
   // had not acknowledged are lost: they are counted with the error. One
   // ended here is closed in order, and what its socket holds may still
   // reach a server that reads again: the plaintext protocol acknowledges
   // nothing, so whether it arrives cannot be known.
   void connectionFailed(Error error, Ending ending = Ending::Ended)
   {
      countDropped(giveBackBatch());
      if (ending == Ending::Broken)
      {
         const std::size_t lost = unacknowledgedLines();
         givenUpLines += lost;
         if (lost > 0)
            error.addProperty("lines-lost", std::to_string(lost));
      }
      closeConnection();
      logConnectionError(error);
      switch (phase)
      {
      case Phase::Closing:
         moveTo(Phase::Stopped);
         return;
      case Phase::Stopped:
         return;
      case Phase::Draining:
         if (pending.empty())
            moveTo(Phase::Stopped);
         else
            backOff();
         return;
      default:
         moveTo(Phase::BackingOff);
         return;
      }
   }

   // The wait of a back-off belongs to no connection: one begun meanwhile
   // (by a drain) makes it stale, and so does a back-off begun after it.
   void backOff()
   {
      reconnectTimer.expires_after(reconnectDelay);
      reconnectDelay = std::min(reconnectDelay * 2, kLastReconnectDelay);
      reconnectTimer.async_wait(step(nullptr, [](Impl& self, const boost::system::error_code& ec) {
         if (ec || self.reconnectTimer.expiry() > Clock::now())
            return;
         if (self.phase == Phase::Draining)
            self.startAttempt();
         else if (self.phase == Phase::BackingOff)
            self.moveTo(self.pending.empty() ? Phase::Idle : Phase::Connecting);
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
      if (phase == Phase::Draining || phase == Phase::Closing || phase == Phase::Stopped)
         return;
      drained = std::move(done);
      switch (phase)
      {
      case Phase::Connecting:
         moveTo(Phase::Draining);
         return;
      case Phase::Connected:
         moveTo(Phase::Draining);
         sendMore();
         return;
      case Phase::BackingOff:
         if (pending.empty())
            break;
         // The server may be back by now: waiting out a back-off of up to
         // a minute could outlast the stop.
         reconnectTimer.cancel();
         moveTo(Phase::Draining);
         startAttempt();
         return;
      default:
         break;
      }
      moveTo(Phase::Stopped);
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
      armCloseDeadline();
   }

   // As for a write: the server is given up once it has taken no byte for
   // the deadline, however long it takes to read a large backlog.
   void armCloseDeadline()
   {
      const int unacknowledged = unacknowledgedBytes();
      afterDeadline([unacknowledged](Impl& self) { self.serverKeptConnection(unacknowledged); });
   }

   void serverKeptConnection(int unacknowledgedBefore)
   {
      const int unacknowledged = unacknowledgedBytes();
      if (unacknowledged != 0 && unacknowledged < unacknowledgedBefore)
      {
         armCloseDeadline();
         return;
      }
      // A server that keeps the connection after our end of stream has
      // still received every line once its host acknowledged every byte.
      if (unacknowledged != 0)
      {
         const std::size_t lines = unacknowledgedLines();
         givenUpLines += lines;
         LOG_ERROR_MESSAGE(
             "Graphite server " + server() + " neither closed the connection within " +
             std::to_string(settings.sendDeadline.count()) +
             " ms of our end of stream nor acknowledged the last " + std::to_string(lines) +
             " lines (" + std::to_string(unacknowledged) + " bytes): they are given up");
         abandonConnection();
      }
      moveTo(Phase::Stopped);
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
      if (phase == Phase::Closing && bytes > 0)
         --bytes;
      return bytes;
   }

   void callDone()
   {
      std::function<void()> done = std::move(drained);
      drained = nullptr;
      if (done)
         done();
   }

   // What the socket holds unacknowledged is given up with the rest: the
   // connection is reset rather than left to the kernel, which would go on
   // offering it to the server after the process has ended and the count
   // has been logged.
   void stop()
   {
      if (phase == Phase::Stopped)
         return;
      const std::size_t unacknowledged = unacknowledgedLines();
      // The line that a write under way had cut is not sent either.
      std::size_t unsent = giveBackBatch();
      unsent += pending.lineCount();
      givenUpLines += unsent + unacknowledged;
      const bool closing = phase == Phase::Closing;
      if (unacknowledged > 0)
         abandonConnection();
      // Ended as a drain is, but without saying it is done.
      drained = nullptr;
      moveTo(Phase::Stopped);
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
   void abandonConnection()
   {
      boost::system::error_code ignored;
      pConnection->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      closeConnection();
   }

   // Every step still pending on the connection finds it no longer current.
   void closeConnection()
   {
      if (!pConnection)
         return;
      boost::system::error_code ignored;
      pConnection->socket.close(ignored);
      pConnection->deadline.cancel();
      pConnection.reset();
   }

   // From now; each step of progress arms it again.
   void armDeadline(const char* what)
   {
      afterDeadline([what](Impl& self) {
         self.connectionFailed(
             core::systemError(ETIMEDOUT,
                               std::string("Graphite ") + what + " within " +
                                   std::to_string(self.settings.sendDeadline.count()) + " ms",
                               ERROR_LOCATION));
      });
   }

   // Calls verdict(self) when the connection's deadline passes with no
   // progress meanwhile, at the deadline and again at the second look.
   template <typename Verdict> void afterDeadline(Verdict verdict)
   {
      waitForDeadline(settings.sendDeadline,
                      [verdict](Impl& self) { self.waitForDeadline(kSecondLook, verdict); });
   }

   template <typename Then> void waitForDeadline(Clock::duration after, Then then)
   {
      pConnection->deadline.expires_after(after);
      pConnection->deadline.async_wait(
          step(pConnection, [then](Impl& self, const boost::system::error_code& ec) {
             // Not when cancelled, nor when moved on after this wait had
             // completed.
             if (!ec && self.pConnection->deadline.expiry() <= Clock::now())
                then(self);
          }));
   }

   void cancelDeadline() { pConnection->deadline.expires_at(Clock::time_point::max()); }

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
      dropTimer.async_wait(core::guardedCompletion(
          shared_from_this(), [](Impl& self, const boost::system::error_code& ec) {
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

   Phase phase = Phase::Idle;
   // Called once the drain is complete.
   std::function<void()> drained;
   // The current attempt or connection; none while idle, backing off or
   // stopped.
   std::shared_ptr<Connection> pConnection;
   PendingLines pending;

   boost::asio::steady_timer reconnectTimer;
   std::chrono::milliseconds reconnectDelay;
   core::LogThrottle dropLog;
   // Set for the end of the drop report's interval while drops wait for it.
   boost::asio::steady_timer dropTimer;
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
   pImpl_->atEdge([&done](Impl& impl) { impl.drain(std::move(done)); });
}

void GraphiteService::stop()
{
   pImpl_->stop();
}

metrics::Backend::GivenUp GraphiteService::givenUp() const
{
   return GivenUp{pImpl_->givenUpLines, "Graphite lines"};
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
