#include <monitor/http/Server.hpp>

#include <utility>

#include <boost/asio/io_context.hpp>

#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/FileMode.hpp>
#include <monitor/http/MetricEndpoints.hpp>
#include <monitor/http/SharedSecret.hpp>
#include <monitor/rrd/ChartEndpoint.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

// Every reply's "Server" header.
const char* const kServerName = "Vexmoor Monitor";

} // anonymous namespace

Server::Server(boost::asio::io_context& ioContext, const Options& options,
               std::shared_ptr<core::FileLogWriter> pLogWriter, metrics::MetricStream& metricStream,
               ServerHandlers handlers)
    : options_(options), pLogWriter_(std::move(pLogWriter)), metricStream_(metricStream),
      handlers_(std::move(handlers)),
      httpServer_(ioContext, kServerName, core::system::AllReadWriteMode),
      rrdGraph_(options.rrdtoolBinary(), options.rrdPath().absolutePath(), ioContext)
{}

core::Error Server::start()
{
   core::Error error = httpServer_.init(core::FilePath(options_.socketPath()));
   if (error)
      return error;

   registerEndpoints();
   return httpServer_.start();
}

void Server::drain(std::function<void()> onIdle)
{
   httpServer_.drain(std::move(onIdle));
}

void Server::stop()
{
   // The chart exports' requests, running or waiting for a slot, are
   // closed unanswered with the rest, as the stop counts them; then nothing
   // they started may outlive the stop.
   httpServer_.stop();
   rrdGraph_.stop();
}

std::size_t Server::openConnections() const
{
   return httpServer_.openConnections();
}

void Server::registerEndpoints()
{
   using core::http::Request;
   using core::http::Response;
   struct Endpoint
   {
      const char* prefix;
      core::http::UriHandlerFunction handler;
   };
   // First matching prefix wins, whatever the method; all of these need the
   // secret.
   const Endpoint endpoints[] = {
       {"/log_metrics",
        [this](const Request& request, Response* pResponse) {
           logMetricsHandler(request, pResponse, metricStream_);
        }},
       {"/log_multi_metrics",
        [this](const Request& request, Response* pResponse) {
           logMultiMetricsHandler(request, pResponse, metricStream_);
        }},
       {"/log_message",
        [this](const Request& request, Response* pResponse) {
           logHandler(request, pResponse, *pLogWriter_);
        }},
       {"/log_event",
        [this](const Request& request, Response* pResponse) {
           logEventHandler(request, pResponse, handlers_.eventHandler);
        }},
       {"/get_process_info", &getProcessInfo},
   };
   for (const Endpoint& endpoint : endpoints)
   {
      core::http::Route route;
      route.prefix = endpoint.prefix;
      route.guarded = true;
      route.immediate = endpoint.handler;
      httpServer_.addRoute(std::move(route));
   }

   // A console action whose log is locked by another writer is answered
   // once it has been written, or refused.
   core::http::Route consoleAction;
   consoleAction.prefix = "/log_console_action";
   consoleAction.guarded = true;
   consoleAction.deferred = [this](std::shared_ptr<core::http::AsyncConnection> pConnection) {
      logConsoleActionHandler(pConnection, handlers_.consoleActionHandler);
   };
   httpServer_.addRoute(std::move(consoleAction));

   // Chart data is read by the web front end without the secret, and
   // answered once the export child has ended. Its input is the query.
   core::http::Route chart;
   chart.prefix = "/rrd_export_flot";
   chart.takesBody = false;
   chart.deferred = [this](std::shared_ptr<core::http::AsyncConnection> pConnection) {
      rrd::handleRrdFlotRequest(&rrdGraph_, pConnection);
   };
   httpServer_.addRoute(std::move(chart));

   httpServer_.setGuard([this](const core::http::Request& request) {
      return sharedSecretAdmits(options_.sharedSecret(), request);
   });
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
