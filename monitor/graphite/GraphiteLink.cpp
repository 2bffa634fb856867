#include <monitor/graphite/GraphiteLink.hpp>

#include <array>
#include <cerrno>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <core/Log.hpp>
#include <core/PhaseSteps.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>
#include <monitor/graphite/UnacknowledgedLines.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

using core::Error;
using Phase = GraphiteLink::Phase;
using boost::asio::ip::tcp;

namespace {

// The plaintext protocol has the server send nothing. The connection is read
// all the same, to learn at once when the server closes it; whatever arrives
// is thrown away, this much at a time.
constexpr std::size_t kReadBufferBytes = 512;

// The steps the link may take, as drawn in its header.
constexpr core::PhaseStep<Phase> kSteps[] = {
    {Phase::Idle, Phase::Connecting},       {Phase::Connecting, Phase::Connected},
    {Phase::Connecting, Phase::BackingOff}, {Phase::Connecting, Phase::Idle},
    {Phase::Connected, Phase::Closing},     {Phase::Connected, Phase::BackingOff},
    {Phase::Connected, Phase::Idle},        {Phase::Closing, Phase::Idle},
    {Phase::BackingOff, Phase::Connecting}, {Phase::BackingOff, Phase::Idle},
};

} // anonymous namespace

// One attempt to connect and, once it is made, the connection: what its
// pending steps share, and keep alive until the last of them has run. A
// socket of its own for each attempt, as the connector of an attempt given
// up may still be connecting the one it holds.
struct GraphiteLink::Connection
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

GraphiteLink::GraphiteLink(boost::asio::io_context& ioContext, std::string host, std::string port,
                           const LinkSettings& settings, PendingLines& pending, Owner& owner)
    : ioContext_(ioContext), host_(std::move(host)), port_(std::move(port)), settings_(settings),
      pending_(pending), owner_(owner), reconnectTimer_(ioContext),
      reconnectDelay_(settings.firstReconnectDelay), deadline_(ioContext)
{}

// The one wrapper of the link's steps (completions, and the network work
// that its owner starts): a step runs only while the link exists and the
// connection or back-off it belongs to is still the current one; what it
// throws is logged and ends the connection, never the loop. The step keeps
// its connection (the socket a connector may still use) alive.
template <typename Function> auto GraphiteLink::step(Function function)
{
   return core::ticketedCompletion(
       shared_from_this(), &GraphiteLink::tickets_,
       [pKept = pConnection_, function = std::move(function)](GraphiteLink& self,
                                                              auto&&... args) mutable {
          function(self, std::forward<decltype(args)>(args)...);
       },
       [](GraphiteLink& self) { self.connectionFailed(Error()); });
}

void GraphiteLink::moveTo(Phase next)
{
   core::checkStep(kSteps, phase_, next, "Graphite's link");
   // Connected and Closing go on with the connection; every other phase
   // leaves what the one before held.
   if (next != Phase::Connected && next != Phase::Closing)
      closeConnection();
   phase_ = next;
   if (next == Phase::Connecting)
      startAttempt();
   else if (next == Phase::Connected)
      connected();
   else if (next == Phase::Closing)
      shutDownSending();
   else if (next == Phase::BackingOff)
      backOff();
}

void GraphiteLink::linesWaiting()
{
   if (phase_ == Phase::Idle)
   {
      step([](GraphiteLink& self) { self.moveTo(Phase::Connecting); })();
   }
   else if (phase_ == Phase::Connected && pConnection_->batch.empty() && pending_.lineCount() == 1)
   {
      step([](GraphiteLink& self) {
         boost::asio::post(self.ioContext_, self.step([](GraphiteLink& link) { link.sendMore(); }));
      })();
   }
}

void GraphiteLink::connectNow()
{
   // The server may be back by now: waiting out a back-off of up to a
   // minute could outlast the owner's patience.
   if (phase_ == Phase::BackingOff)
      step([](GraphiteLink& self) { self.moveTo(Phase::Connecting); })();
}

void GraphiteLink::endStream()
{
   if (phase_ == Phase::Connected && pConnection_->batch.empty() && pending_.empty())
      step([](GraphiteLink& self) { self.moveTo(Phase::Closing); })();
}

std::size_t GraphiteLink::abandon()
{
   const std::size_t unacknowledged = unacknowledgedLines();
   if (unacknowledged > 0)
      resetAtClose();
   giveBackBatch();
   close();
   return unacknowledged;
}

void GraphiteLink::close()
{
   if (phase_ != Phase::Idle)
      moveTo(Phase::Idle);
}

void GraphiteLink::startAttempt()
{
   pConnection_ = std::make_shared<Connection>(ioContext_);
   armDeadline();
   auto pConnector =
       std::make_shared<core::http::TcpIpAsyncConnector>(ioContext_, &pConnection_->socket);
   pConnector->connect(
       host_, port_, step([](GraphiteLink& self) { self.moveTo(Phase::Connected); }),
       step([](GraphiteLink& self, const Error& error) { self.connectionFailed(error); }));
}

void GraphiteLink::connected()
{
   cancelDeadline();
   if (settings_.onConnected)
      settings_.onConnected();
   readFromServer();
   sendMore();
}

void GraphiteLink::readFromServer()
{
   pConnection_->socket.async_read_some(
       boost::asio::buffer(pConnection_->readBuffer),
       step([](GraphiteLink& self, const boost::system::error_code& ec, std::size_t) {
          if (ec)
             self.serverClosed(ec);
          else
             self.readFromServer();
       }));
}

void GraphiteLink::serverClosed(const boost::system::error_code& ec)
{
   // A server may close a connection that has been idle: nothing of ours
   // was on its way, and the next line opens a new one.
   if (phase_ != Phase::Closing &&
       !(pConnection_->batch.empty() && pending_.empty() && unacknowledgedLines() == 0))
   {
      connectionBroke(Error(ec, ERROR_LOCATION));
      return;
   }
   // After our end of stream, the server read up to it and closed: every
   // line has been read.
   if (phase_ == Phase::Closing && ec != boost::asio::error::eof)
      logConnectionError(Error(ec, ERROR_LOCATION));
   moveTo(Phase::Idle);
   owner_.linkSettled();
}

// On a connection that is made: starts the next write when none is under
// way and a line waits; tells the owner when none waits.
void GraphiteLink::sendMore()
{
   Connection& connection = *pConnection_;
   if (phase_ != Phase::Connected || !connection.batch.empty())
      return;
   if (pending_.empty())
   {
      owner_.linkSettled();
      return;
   }
   pending_.take(kMaxWriteBytes, &connection.batch);
   connection.written = 0;
   writeSome();
}

void GraphiteLink::writeSome()
{
   Connection& connection = *pConnection_;
   connection.socket.async_write_some(
       boost::asio::buffer(connection.batch.data() + connection.written,
                           connection.batch.size() - connection.written),
       step([](GraphiteLink& self, const boost::system::error_code& ec, std::size_t bytes) {
          self.wrote(ec, bytes);
       }));
   // Once what the socket took at once is counted unacknowledged.
   armDeadline();
}

void GraphiteLink::wrote(const boost::system::error_code& ec, std::size_t bytes)
{
   Connection& connection = *pConnection_;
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
   reconnectDelay_ = settings_.firstReconnectDelay;
   sendMore();
}

// Broken under us (reset, closed by the server with lines on their way):
// the lines the socket took and the server's host had not acknowledged
// are lost, and counted with the error.
void GraphiteLink::connectionBroke(Error error)
{
   const std::size_t lost = unacknowledgedLines();
   lostLines_ += lost;
   if (lost > 0)
      error.addProperty("lines-lost", std::to_string(lost));
   connectionFailed(error);
}

// Logs the error (unless empty: the cause is logged already), keeps what
// was not yet handed to the socket, and tries again after a delay; a stream
// already ended is not begun again. A connection ended here (a deadline, a
// fault of ours) is closed in order, and what its socket holds may still
// reach a server that reads again: the plaintext protocol acknowledges
// nothing, so whether it arrives cannot be known.
void GraphiteLink::connectionFailed(const Error& error)
{
   // Without a connection (a back-off's step that threw), nothing fails.
   if (phase_ == Phase::Idle || phase_ == Phase::BackingOff)
      return;
   giveBackBatch();
   logConnectionError(error);
   moveTo(phase_ == Phase::Closing ? Phase::Idle : Phase::BackingOff);
   owner_.linkSettled();
}

void GraphiteLink::backOff()
{
   reconnectTimer_.expires_after(reconnectDelay_);
   reconnectDelay_ = std::min(reconnectDelay_ * 2, kLastReconnectDelay);
   reconnectTimer_.async_wait(step([](GraphiteLink& self, const boost::system::error_code& ec) {
      // Lines never leave the queue while no connection takes them.
      if (!ec)
         self.moveTo(self.pending_.empty() ? Phase::Idle : Phase::Connecting);
   }));
}

void GraphiteLink::logConnectionError(Error error) const
{
   if (!error)
      return;
   error.addProperty("server", server());
   error.addProperty("waiting-lines", std::to_string(pending_.lineCount()));
   core::log::logError(error, ERROR_LOCATION);
}

// Lines handed to the socket are not yet read: the server reads up to our
// end of stream and closes, and that close tells that it has them all.
// Closing at once could leave them unread in a slow server's buffers when
// the process ends.
void GraphiteLink::shutDownSending()
{
   boost::system::error_code ec;
   pConnection_->socket.shutdown(tcp::socket::shutdown_send, ec);
   if (ec)
   {
      connectionFailed(Error(ec, ERROR_LOCATION));
      return;
   }
   armDeadline();
}

// Given up when it passes with no progress: the connection not made, no
// byte taken by the server, or, with the stream ended, the server's close
// not come; however long a large backlog takes, a server that keeps taking
// bytes is waited for. Progress is read from the socket: a loop held up
// past the deadline (by a slow handler, say) may deliver the deadline
// before the completion of what the server did meanwhile.
void GraphiteLink::armDeadline()
{
   deadlineMark_ = progress();
   deadlineTickets_.renew();
   deadline_.expires_after(settings_.sendDeadline);
   deadline_.async_wait(core::ticketedCompletion(
       shared_from_this(), &GraphiteLink::deadlineTickets_,
       [](GraphiteLink& self, const boost::system::error_code& ec) {
          if (!ec)
             self.deadlinePassed();
       },
       [](GraphiteLink& self) { self.connectionFailed(Error()); }));
}

void GraphiteLink::cancelDeadline()
{
   deadlineTickets_.renew();
   deadline_.cancel();
}

void GraphiteLink::deadlinePassed()
{
   const Progress now = progress();
   // A server that keeps the connection after our end of stream has still
   // received every line once its host acknowledged every byte.
   if (phase_ == Phase::Closing && now.unacknowledged == 0)
   {
      moveTo(Phase::Idle);
      owner_.linkSettled();
      return;
   }
   if (now.connected > deadlineMark_.connected || now.unacknowledged < deadlineMark_.unacknowledged)
   {
      armDeadline();
      return;
   }
   const std::string within = " within " + std::to_string(settings_.sendDeadline.count()) + " ms";
   if (phase_ == Phase::Closing)
   {
      const std::size_t lines = unacknowledgedLines();
      lostLines_ += lines;
      LOG_ERROR_MESSAGE("Graphite server " + server() + " neither closed the connection" + within +
                        " of our end of stream nor acknowledged the last " + std::to_string(lines) +
                        " lines (" + std::to_string(now.unacknowledged) +
                        " bytes): they are given up");
      resetAtClose();
      moveTo(Phase::Idle);
      owner_.linkSettled();
      return;
   }
   const char* what = phase_ == Phase::Connecting ? "connection not made" : "server took no data";
   connectionFailed(
       core::systemError(ETIMEDOUT, std::string("Graphite ") + what + within, ERROR_LOCATION));
}

GraphiteLink::Progress GraphiteLink::progress() const
{
   // Until the connection is made nothing else counts, and after it only
   // the bytes: one system call for each deadline set.
   if (phase_ != Phase::Connecting)
      return Progress{true, unacknowledgedBytes()};
   boost::system::error_code notConnected;
   pConnection_->socket.remote_endpoint(notConnected);
   return Progress{!notConnected, 0};
}

// The whole lines written on the connection that the server's host has
// not acknowledged in full.
std::size_t GraphiteLink::unacknowledgedLines() const
{
   if (!pConnection_)
      return 0;
   return pConnection_->unacknowledged.linesIn(static_cast<std::uint64_t>(unacknowledgedBytes()));
}

// The bytes written that the server's host has not acknowledged; 0 when
// that cannot be told.
int GraphiteLink::unacknowledgedBytes() const
{
   int bytes = 0;
   if (!pConnection_ || ::ioctl(pConnection_->socket.native_handle(), SIOCOUTQ, &bytes) != 0)
      return 0;
   // The kernel counts our end of stream as one byte until it is
   // acknowledged.
   if (phase_ == Phase::Closing && bytes > 0)
      --bytes;
   return bytes;
}

// Puts what a write under way had taken back in front of the queue (the
// line it had cut included), but for the lines the socket took whole; what
// that pushes out of the queue is dropped.
void GraphiteLink::giveBackBatch()
{
   if (pConnection_ && !pConnection_->batch.empty())
      owner_.linesDropped(pending_.giveBack(pConnection_->batch, pConnection_->written));
}

// Closed with a reset: what the socket still holds is thrown away, not sent
// after the count of what was given up.
void GraphiteLink::resetAtClose()
{
   boost::system::error_code ignored;
   pConnection_->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

void GraphiteLink::closeConnection()
{
   tickets_.renew();
   cancelDeadline();
   reconnectTimer_.cancel();
   if (!pConnection_)
      return;
   boost::system::error_code ignored;
   pConnection_->socket.close(ignored);
   pConnection_.reset();
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
