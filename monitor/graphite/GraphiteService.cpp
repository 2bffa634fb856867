#include <monitor/graphite/GraphiteService.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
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

Error parsePort(const std::string& text, std::string* pPort)
{
   unsigned long value = 0;
   const char* const end = text.data() + text.size();
   const std::from_chars_result result = std::from_chars(text.data(), end, value);
   if (text.empty() || result.ec != std::errc() || result.ptr != end || value < 1 || value > 65535)
   {
      return core::systemError(EINVAL,
                               "Graphite port is not a number from 1 to 65535: \"" +
                                   core::peer_text::escapeNonGraphicBytes(text) + "\"",
                               ERROR_LOCATION);
   }
   *pPort = std::to_string(value);
   return Error();
}

} // anonymous namespace

struct GraphiteService::Impl : public std::enable_shared_from_this<Impl>
{
   enum class State
   {
      Idle,       // no connection, nothing waiting
      Connecting, // look-up and connection under way
      Connected,
      Waiting, // for the next attempt after a failure
   };

   // Where an ordinary stop has got to.
   enum class Stop
   {
      Running,
      Draining, // sending what waits
      Closing,  // every line written; waiting for the server's end of stream
      Stopped,  // drained or stopped: nothing more happens
   };

   Impl(boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
        const std::string& clientId, const std::string& hostName, const GraphiteSettings& settings)
       : ioContext(ioContext), host(host), port(port), clientId(clientId), hostName(hostName),
         settings(settings), pending(kMaxPendingLines), deadline(ioContext),
         reconnectTimer(ioContext), dropReportTimer(ioContext),
         reconnectDelay(settings.firstReconnectDelay)
   {}

   // Wraps a completion: it runs only while the service exists, and what it
   // throws is logged and ends the connection, never the loop.
   template <typename Function> auto guarded(Function function)
   {
      return core::guardedCompletion(shared_from_this(), std::move(function),
                                     [](Impl& self) { self.endConnection(Error()); });
   }

   // The same for the steps of the current connection: those of a
   // connection given up meanwhile find a newer number and do nothing.
   template <typename Function> auto forThisConnection(Function function)
   {
      return guarded([connection = connectionNumber, function](Impl& self, auto&&... args) {
         if (self.connectionNumber == connection)
            function(self, std::forward<decltype(args)>(args)...);
      });
   }

   void linesWaiting()
   {
      if (state == State::Idle)
         connect();
      else if (state == State::Connected)
         scheduleWrite();
   }

   void connect()
   {
      state = State::Connecting;
      ++connectionNumber;
      // A socket of its own for each attempt: the connector of an attempt
      // given up may still hold one that it is connecting.
      pSocket = std::make_shared<tcp::socket>(ioContext);
      armDeadline("connection not made");
      auto pConnector = std::make_shared<core::http::TcpIpAsyncConnector>(ioContext, pSocket.get());
      const std::shared_ptr<tcp::socket> pAttemptSocket = pSocket;
      pConnector->connect(
          host, port, forThisConnection([pAttemptSocket](Impl& self) { self.handleConnected(); }),
          forThisConnection(
              [pAttemptSocket](Impl& self, const Error& error) { self.endConnection(error); }));
   }

   void handleConnected()
   {
      state = State::Connected;
      cancelDeadline();
      if (settings.onConnected)
         settings.onConnected();
      readFromServer();
      startWrite();
   }

   void readFromServer()
   {
      pSocket->async_read_some(
          boost::asio::buffer(readBuffer),
          forThisConnection([](Impl& self, const boost::system::error_code& ec, std::size_t) {
             if (ec)
                self.serverClosed(ec);
             else
                self.readFromServer();
          }));
   }

   void serverClosed(const boost::system::error_code& ec)
   {
      if (stopPhase == Stop::Closing)
      {
         // The server read up to our end of stream and closed: every line
         // has been read.
         if (ec != boost::asio::error::eof)
            logConnectionError(Error(ec, ERROR_LOCATION));
         finishDrain();
         return;
      }
      // A server may close a connection that has been idle: nothing of ours
      // was on its way, and the next line opens a new one.
      if (!writing && pending.empty())
      {
         closeConnection();
         state = State::Idle;
         drainStep();
         return;
      }
      endConnection(Error(ec, ERROR_LOCATION));
   }

   // Lines of one request (a hundred metrics, say) go out in one write:
   // the write starts once the current completion has appended them all.
   void scheduleWrite()
   {
      if (writing || writeScheduled)
         return;
      writeScheduled = true;
      boost::asio::post(ioContext, guarded([](Impl& self) {
                           self.writeScheduled = false;
                           if (self.state == State::Connected)
                              self.startWrite();
                        }));
   }

   void startWrite()
   {
      if (writing || pending.empty())
         return;
      pending.take(kMaxWriteBytes, &batch);
      written = 0;
      writing = true;
      writeSome();
   }

   void writeSome()
   {
      armDeadline("server took no data");
      pSocket->async_write_some(
          boost::asio::buffer(batch.data() + written, batch.size() - written),
          forThisConnection([](Impl& self, const boost::system::error_code& ec, std::size_t bytes) {
             self.handleWrite(ec, bytes);
          }));
   }

   void handleWrite(const boost::system::error_code& ec, std::size_t bytes)
   {
      written += bytes;
      if (ec)
      {
         endConnection(Error(ec, ERROR_LOCATION));
         return;
      }
      if (written < batch.size())
      {
         writeSome();
         return;
      }
      writing = false;
      cancelDeadline();
      reconnectDelay = settings.firstReconnectDelay;
      startWrite();
      drainStep();
   }

   // Logs the error (unless empty: the cause is logged already), keeps
   // what was not yet handed to the socket, and tries again after a delay.
   // Bytes the socket took are gone with the connection: the server
   // acknowledges nothing, so whether they arrived cannot be known.
   void endConnection(Error error)
   {
      closeConnection();
      if (writing)
      {
         countDropped(pending.giveBack(batch, written));
         writing = false;
      }
      logConnectionError(error);
      if (stopPhase == Stop::Closing)
      {
         finishDrain();
         return;
      }
      state = State::Idle;
      if (stopPhase == Stop::Stopped)
         return;
      if (stopPhase == Stop::Draining && pending.empty())
      {
         finishDrain();
         return;
      }
      state = State::Waiting;
      reconnectTimer.expires_after(reconnectDelay);
      reconnectDelay = std::min(reconnectDelay * 2, kLastReconnectDelay);
      reconnectTimer.async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
         if (ec || self.state != State::Waiting || self.reconnectTimer.expiry() > Clock::now())
            return;
         self.state = State::Idle;
         if (!self.pending.empty())
            self.connect();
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
      if (stopPhase != Stop::Running)
         return;
      stopPhase = Stop::Draining;
      drained = std::move(done);
      // The server may be back by now: waiting out a back-off of up to a
      // minute could outlast the stop.
      if (state == State::Waiting && !pending.empty())
      {
         cancelReconnect();
         connect();
         return;
      }
      drainStep();
   }

   // Called whenever a write completes or a connection ends while draining:
   // once nothing waits and nothing is being written, the stream is ended.
   void drainStep()
   {
      if (stopPhase != Stop::Draining || writing || !pending.empty())
         return;
      if (state == State::Connected)
         endStream();
      else
         finishDrain();
   }

   // Lines handed to the socket are not yet read: the server reads up to
   // our end of stream and closes, and that close tells that it has them
   // all. Closing at once could leave them unread in a slow server's
   // buffers when the process ends.
   void endStream()
   {
      stopPhase = Stop::Closing;
      boost::system::error_code ec;
      pSocket->shutdown(tcp::socket::shutdown_send, ec);
      if (ec)
      {
         endConnection(Error(ec, ERROR_LOCATION));
         return;
      }
      armCloseDeadline();
   }

   // As for a write: the server is given up once it has taken no byte for
   // the deadline, however long it takes to read a large backlog.
   void armCloseDeadline()
   {
      const int unacknowledged = unacknowledgedBytes();
      const std::uint64_t number = ++deadlineNumber;
      deadline.expires_after(settings.sendDeadline);
      deadline.async_wait(forThisConnection(
          [number, unacknowledged](Impl& self, const boost::system::error_code& ec) {
             if (!ec && self.deadlineNumber == number)
                self.serverKeptConnection(unacknowledged);
          }));
   }

   void serverKeptConnection(int unacknowledgedBefore)
   {
      // After the loop was held up, the server's close may be waiting
      // behind this deadline; its read completion comes next.
      pollfd descriptor = {pSocket->native_handle(), POLLRDHUP, 0};
      if (::poll(&descriptor, 1, 0) == 1 && descriptor.revents != 0)
         return;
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
         LOG_ERROR_MESSAGE("Graphite server " + server() +
                           " neither closed the connection within " +
                           std::to_string(settings.sendDeadline.count()) +
                           " ms of our end of stream nor acknowledged the last " +
                           std::to_string(unacknowledged) + " bytes");
      }
      finishDrain();
   }

   // The bytes written that the server's host has not acknowledged; 0 when
   // that cannot be told.
   int unacknowledgedBytes() const
   {
      int bytes = 0;
      if (!pSocket || ::ioctl(pSocket->native_handle(), SIOCOUTQ, &bytes) != 0)
         return 0;
      // The kernel counts our end of stream as one byte until it is
      // acknowledged.
      if (stopPhase == Stop::Closing && bytes > 0)
         --bytes;
      return bytes;
   }

   void finishDrain()
   {
      closeConnection();
      cancelReconnect();
      state = State::Idle;
      stopPhase = Stop::Stopped;
      reportDropped();
      std::function<void()> done = std::move(drained);
      drained = nullptr;
      if (done)
         done();
   }

   void stop()
   {
      if (stopPhase == Stop::Stopped)
         return;
      const int unacknowledged = unacknowledgedBytes();
      // The line that a write under way had cut is not sent either.
      std::size_t unsent = writing ? pending.giveBack(batch, written) : 0;
      writing = false;
      unsent += pending.lineCount();
      const bool closing = stopPhase == Stop::Closing;
      // Ended as a drain is, but without saying it is done.
      drained = nullptr;
      finishDrain();
      std::string message = std::to_string(unsent) + " Graphite lines not sent to " + server() +
                            " by the stop's deadline";
      if (unacknowledged > 0)
         message += "; " + std::to_string(unacknowledged) + " bytes written not yet acknowledged";
      if (closing)
         message += "; the server had not closed the connection";
      LOG_ERROR_MESSAGE(message);
   }

   void cancelReconnect() { reconnectTimer.cancel(); }

   // Every step still pending on the old connection becomes stale.
   void closeConnection()
   {
      ++connectionNumber;
      cancelDeadline();
      if (pSocket)
      {
         boost::system::error_code ignored;
         pSocket->close(ignored);
         pSocket.reset();
      }
   }

   void armDeadline(const char* what)
   {
      const std::uint64_t number = ++deadlineNumber;
      deadline.expires_after(settings.sendDeadline);
      deadline.async_wait(
          forThisConnection([what, number](Impl& self, const boost::system::error_code& ec) {
             if (ec || self.deadlineNumber != number)
                return;
             if (self.socketReady())
             {
                self.armDeadline(what);
                return;
             }
             self.endConnection(
                 core::systemError(ETIMEDOUT,
                                   std::string("Graphite ") + what + " within " +
                                       std::to_string(self.settings.sendDeadline.count()) + " ms",
                                   ERROR_LOCATION));
          }));
   }

   // Whether the connection could go on now: connected, or with room for
   // more bytes. After the loop was held up (a slow handler), a deadline
   // may be seen before the completion that would have cancelled it.
   bool socketReady() const
   {
      if (!pSocket || !pSocket->is_open())
         return false;
      pollfd descriptor = {pSocket->native_handle(), POLLOUT, 0};
      return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLOUT) != 0 &&
             (descriptor.revents & (POLLERR | POLLHUP)) == 0;
   }

   void cancelDeadline()
   {
      ++deadlineNumber;
      deadline.cancel();
   }

   void countDropped(std::size_t dropped)
   {
      if (dropped == 0)
         return;
      droppedLines += dropped;
      if (dropReportArmed)
         return;
      dropReportArmed = true;
      dropReportTimer.expires_after(kDropReportInterval);
      dropReportTimer.async_wait(guarded([](Impl& self, const boost::system::error_code& ec) {
         if (!ec)
            self.reportDropped();
      }));
   }

   // At once when the service stops: the count would otherwise go with it.
   void reportDropped()
   {
      if (dropReportArmed)
      {
         dropReportArmed = false;
         dropReportTimer.cancel();
      }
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

   State state = State::Idle;
   Stop stopPhase = Stop::Running;
   // Called once the drain is complete.
   std::function<void()> drained;
   // Counts connections; a step carries the number of its own.
   std::uint64_t connectionNumber = 0;
   std::shared_ptr<tcp::socket> pSocket;
   PendingLines pending;
   // The lines of the write under way, and how many of its bytes the
   // socket has taken.
   std::string batch;
   std::size_t written = 0;
   bool writing = false;
   bool writeScheduled = false;
   std::array<char, kReadBufferBytes> readBuffer;

   boost::asio::steady_timer deadline;
   // Counts the deadlines set; a deadline carries the number of its own.
   std::uint64_t deadlineNumber = 0;
   boost::asio::steady_timer reconnectTimer;
   boost::asio::steady_timer dropReportTimer;
   std::chrono::milliseconds reconnectDelay;
   bool dropReportArmed = false;
   std::size_t droppedLines = 0;
};

Error GraphiteService::create(boost::asio::io_context& ioContext, const std::string& host,
                              const std::string& port, const std::string& clientId,
                              std::unique_ptr<GraphiteService>* pService,
                              const GraphiteSettings& settings)
{
   std::string portText;
   Error error = parsePort(port, &portText);
   if (error)
      return error;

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

   pService->reset(new GraphiteService(
       std::make_shared<Impl>(ioContext, host, portText, clientId, hostName, settings)));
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
   try
   {
      pImpl_->drain(std::move(done));
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
      pImpl_->endConnection(Error());
   }
}

void GraphiteService::stop()
{
   pImpl_->stop();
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
      core::logPeerRefusal(key,
                           "Graphite metric refused, its scope or name holds a blank, a control "
                           "character or a non-ASCII byte: scope \"" +
                               shown(metric.scope) + "\", name \"" + shown(metric.name) + "\"",
                           ERROR_LOCATION);
      return;
   }
   impl.countDropped(impl.pending.append(plaintextLine(impl.clientId, impl.hostName, metric)));
   // Starting a connection or a write is network work: its failure belongs
   // to the connection, not to the peer whose metric it was.
   try
   {
      impl.linesWaiting();
   }
   catch (...)
   {
      core::log::logCurrentException(ERROR_LOCATION);
      impl.endConnection(Error());
   }
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
