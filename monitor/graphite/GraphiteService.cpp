#include <monitor/graphite/GraphiteService.hpp>

#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <core/Log.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>
#include <monitor/graphite/GraphitePlaintext.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

using core::Error;
using metrics::Metric;
using metrics::MultiMetric;

namespace {

using boost::asio::ip::tcp;

// Scopes and names already reported as refused. A peer that keeps making up
// new bad names cannot grow the record past this: it starts afresh, and a
// name may then be reported once more.
constexpr std::size_t kMaxRememberedRefusals = 1000;

// Kept by the service only while the connection is in flight, and by each
// pending handler: the connection, its socket and its lines live until its
// last handler has run, even after the service let go of it.
class GraphiteConnection : public std::enable_shared_from_this<GraphiteConnection>
{
public:
   // Called once: with no lines after a complete write, or with every line
   // of the send after a failure.
   using FinishedHandler = std::function<void(std::vector<std::string> unsentLines)>;

   GraphiteConnection(boost::asio::io_context& ioContext, std::vector<std::string> lines,
                      const GraphiteSettings& settings, const std::string& server,
                      const FinishedHandler& finishedHandler)
       : socket_(ioContext), deadline_(ioContext), lines_(std::move(lines)), settings_(settings),
         server_(server), finishedHandler_(finishedHandler)
   {
      std::size_t size = 0;
      for (const std::string& line : lines_)
         size += line.size();
      payload_.reserve(size);
      for (const std::string& line : lines_)
         payload_ += line;
   }

   void start(boost::asio::io_context& ioContext, const std::string& host, const std::string& port)
   {
      armDeadline();
      auto pSelf = shared_from_this();
      auto pConnector = std::make_shared<core::http::TcpIpAsyncConnector>(ioContext, &socket_);
      pConnector->connect(
          host, port, [pSelf] { pSelf->handleConnection(); },
          [pSelf](const Error& error) { pSelf->handleConnectionError(error); });
   }

   void handleConnection()
   {
      try
      {
         // A connection that completes after the deadline gave up on it
         // (the look-up cannot be cancelled) carries nothing.
         if (finished_)
         {
            closeSocket();
            return;
         }
         if (settings_.onConnected)
            settings_.onConnected();
         armDeadline();
         auto pSelf = shared_from_this();
         boost::asio::async_write(
             socket_, boost::asio::buffer(payload_),
             [pSelf](const boost::system::error_code& ec, std::size_t) { pSelf->handleWrite(ec); });
      }
      catch (const std::exception& e)
      {
         finish(core::systemError(ENOTRECOVERABLE, std::string("Unexpected exception: ") + e.what(),
                                  ERROR_LOCATION),
                ERROR_LOCATION);
      }
      catch (...)
      {
         finish(core::systemError(ENOTRECOVERABLE, "Unknown exception", ERROR_LOCATION),
                ERROR_LOCATION);
      }
   }

   void handleWrite(const boost::system::error_code& ec)
   {
      if (finished_)
         return;
      if (ec)
         finish(Error(ec, ERROR_LOCATION), ERROR_LOCATION);
      else
         finish(Error(), ERROR_LOCATION);
   }

   void handleConnectionError(const Error& error)
   {
      if (finished_)
         return;
      finish(error, ERROR_LOCATION);
   }

private:
   void armDeadline()
   {
      deadline_.expires_after(settings_.sendDeadline);
      auto pSelf = shared_from_this();
      deadline_.async_wait([pSelf](const boost::system::error_code& ec) {
         if (ec == boost::asio::error::operation_aborted || pSelf->finished_)
            return;
         pSelf->finish(core::systemError(ETIMEDOUT,
                                         "Graphite send not done within " +
                                             std::to_string(pSelf->settings_.sendDeadline.count()) +
                                             " ms",
                                         ERROR_LOCATION),
                       ERROR_LOCATION);
      });
   }

   void closeSocket()
   {
      boost::system::error_code ignored;
      socket_.close(ignored);
   }

   // An error is logged as from loggedFrom, and the lines go back to the
   // service to wait for the next send.
   void finish(Error error, const core::ErrorLocation& loggedFrom)
   {
      finished_ = true;
      // Both only cancel: their handlers still run, see finished_ and stop.
      boost::system::error_code ignored;
      deadline_.cancel(ignored);
      closeSocket();

      std::vector<std::string> unsentLines;
      if (error)
      {
         error.addProperty("server", server_);
         error.addProperty("lines", static_cast<int>(lines_.size()));
         core::log::logError(error, loggedFrom);
         unsentLines = std::move(lines_);
      }
      // The payload stays: a cancelled write may still refer to it until
      // its handler has run.
      lines_.clear();

      FinishedHandler handler;
      std::swap(handler, finishedHandler_);
      if (handler)
         handler(std::move(unsentLines));
   }

   tcp::socket socket_;
   boost::asio::steady_timer deadline_;
   std::vector<std::string> lines_;
   std::string payload_;
   const GraphiteSettings settings_;
   const std::string server_;
   FinishedHandler finishedHandler_;
   bool finished_ = false;
};

Error parsePort(const std::string& text, std::string* pPort)
{
   unsigned long value = 0;
   const char* const end = text.data() + text.size();
   const std::from_chars_result result = std::from_chars(text.data(), end, value);
   if (text.empty() || result.ec != std::errc() || result.ptr != end || value < 1 || value > 65535)
   {
      return core::systemError(EINVAL,
                               "Graphite port is not a number from 1 to 65535: \"" +
                                   visiblePathText(text) + "\"",
                               ERROR_LOCATION);
   }
   *pPort = std::to_string(value);
   return Error();
}

} // anonymous namespace

struct GraphiteService::Impl
{
   Impl(const std::string& host, const std::string& port, const std::string& clientId,
        const std::string& hostName, const GraphiteSettings& settings)
       : host(host), port(port), clientId(clientId), hostName(hostName), settings(settings)
   {}

   void appendLine(std::string line)
   {
      pendingLines.push_back(std::move(line));
      dropOverflow();
   }

   // The lines of a failed send are older than every line waiting, so they
   // go first, and are the first to be dropped.
   void restoreLines(std::vector<std::string> lines)
   {
      pendingLines.insert(pendingLines.begin(), std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
      dropOverflow();
   }

   void dropOverflow()
   {
      while (pendingLines.size() > kMaxPendingLines)
      {
         pendingLines.pop_front();
         ++droppedLines;
      }
   }

   void reportDroppedLines()
   {
      if (droppedLines == 0)
         return;
      LOG_ERROR_MESSAGE(std::to_string(droppedLines) + " Graphite lines dropped: more than " +
                        std::to_string(kMaxPendingLines) + " lines were waiting for " + server());
      droppedLines = 0;
   }

   // True the first time that this scope or name is refused.
   bool firstRefusal(const std::string& scope, const std::string& name)
   {
      if (refusals.size() >= kMaxRememberedRefusals)
         refusals.clear();
      return refusals.emplace(scope, name).second;
   }

   std::string server() const { return host + ":" + port; }

   const std::string host;
   const std::string port;
   const std::string clientId;
   const std::string hostName;
   const GraphiteSettings settings;

   // Declared before the connection in flight, which is therefore released
   // first: no socket may outlive its loop.
   boost::asio::io_context ioService;
   std::deque<std::string> pendingLines;
   std::size_t droppedLines = 0;
   std::set<std::pair<std::string, std::string>> refusals;
   std::shared_ptr<GraphiteConnection> pInFlight;
};

Error GraphiteService::create(const std::string& host, const std::string& port,
                              const std::string& clientId,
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
                                   visiblePathText(clientId) + "\"",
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
                                   visiblePathText(hostName) + "\"",
                               ERROR_LOCATION);
   }

   pService->reset(new GraphiteService(host, portText, clientId, hostName, settings));
   return Error();
}

GraphiteService::GraphiteService(const std::string& host, const std::string& port,
                                 const std::string& clientId, const std::string& hostName,
                                 const GraphiteSettings& settings)
    : pImpl_(std::make_unique<Impl>(host, port, clientId, hostName, settings))
{}

GraphiteService::~GraphiteService() = default;

void GraphiteService::submitMetric(const Metric& metric)
{
   enqueMetric(metric);
}

void GraphiteService::submitMultiMetric(const MultiMetric& multiMetric)
{
   for (const metrics::MetricData& item : multiMetric.data)
   {
      enqueMetric(Metric(multiMetric.scope, item.name, item.value, multiMetric.type,
                         multiMetric.unit, multiMetric.ts));
   }
}

void GraphiteService::poll()
{
   try
   {
      pImpl_->reportDroppedLines();
      writePendingMetrics();
      pImpl_->ioService.poll();
   }
   catch (const std::exception& e)
   {
      LOG_ERROR_MESSAGE(std::string("Unexpected exception in the Graphite poll: ") + e.what());
   }
   catch (...)
   {
      LOG_ERROR_MESSAGE("Unknown exception in the Graphite poll");
   }
   // After the loop ran out of work, or a handler's exception left it, it
   // runs again only once restarted.
   pImpl_->ioService.restart();
}

void GraphiteService::enqueMetric(const Metric& metric)
{
   // Scope and name come from peers and become fields of a protocol line.
   const bool scopeSafe = isPlaintextPathSafe(metric.scope);
   if (!scopeSafe || !isPlaintextPathSafe(metric.name))
   {
      // A bad scope is reported once for all of its names.
      if (pImpl_->firstRefusal(metric.scope, scopeSafe ? metric.name : std::string()))
      {
         LOG_ERROR_MESSAGE("Graphite metric refused, its scope or name holds a blank, a control "
                           "character or a non-ASCII byte: scope \"" +
                           visiblePathText(metric.scope) + "\", name \"" +
                           visiblePathText(metric.name) + "\"");
      }
      return;
   }
   pImpl_->appendLine(plaintextLine(pImpl_->clientId, pImpl_->hostName, metric));
}

void GraphiteService::writePendingMetrics()
{
   Impl& impl = *pImpl_;
   if (impl.pInFlight || impl.pendingLines.empty())
      return;

   std::vector<std::string> lines(std::make_move_iterator(impl.pendingLines.begin()),
                                  std::make_move_iterator(impl.pendingLines.end()));
   impl.pendingLines.clear();

   // The connection reports back on this thread, inside a later poll, while
   // the service (which owns the loop that runs the report) still exists.
   Impl* pImpl = pImpl_.get();
   impl.pInFlight = std::make_shared<GraphiteConnection>(
       impl.ioService, std::move(lines), impl.settings, impl.server(),
       [pImpl](std::vector<std::string> unsentLines) {
          pImpl->pInFlight.reset();
          pImpl->restoreLines(std::move(unsentLines));
       });
   impl.pInFlight->start(impl.ioService, impl.host, impl.port);
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
