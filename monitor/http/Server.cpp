#include <monitor/http/Server.hpp>

#include <utility>

#include <boost/asio/io_context.hpp>

#include <core/Log.hpp>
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

Server::Server(boost::asio::io_context& ioContext, ServerSettings settings)
    : settings_(std::move(settings)),
      httpServer_(ioContext, settings_.serverName, core::system::EveryoneReadWriteMode),
      rrdGraph_(settings_.rrdtoolPath, settings_.rrdPath, ioContext)
{}

core::Error Server::start()
{
   core::Error error = httpServer_.init(settings_.socketPath);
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
   // Their requests are closed unanswered with the rest: nothing they
   // started may outlive the stop.
   rrdGraph_.stop();
   httpServer_.stop();
}

std::size_t Server::openConnections() const
{
   return httpServer_.openConnections();
}

void Server::logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   logMetrics(request, pResponse, settings_.metricHandler);
}

void Server::logMultiMetricsHandler(const core::http::Request& request,
                                    core::http::Response* pResponse)
{
   logMultiMetrics(request, pResponse, settings_.multiMetricHandler);
}

void Server::logHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   logMessage(request, pResponse, *settings_.pLogWriter);
}

void Server::logEventHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   http::logEventHandler(request, pResponse, settings_.eventHandler);
}

void Server::getProcessInfo(const core::http::Request& request, core::http::Response* pResponse)
{
   http::getProcessInfo(request, pResponse);
}

void Server::registerEndpoints()
{
   using core::http::Request;
   using core::http::Response;
   struct Endpoint
   {
      const char* prefix;
      bool needsSecret;
      void (Server::*handler)(const Request&, Response*);
   };
   // First matching prefix wins, whatever the method.
   const Endpoint endpoints[] = {
       {"/log_metrics", true, &Server::logMetricsHandler},
       {"/log_multi_metrics", true, &Server::logMultiMetricsHandler},
       {"/log_message", true, &Server::logHandler},
       {"/log_event", true, &Server::logEventHandler},
       {"/get_process_info", true, &Server::getProcessInfo},
   };
   for (const Endpoint& endpoint : endpoints)
   {
      core::http::Route route;
      route.prefix = endpoint.prefix;
      route.guarded = endpoint.needsSecret;
      route.immediate = [this, handler = endpoint.handler](const Request& request,
                                                           Response* pResponse) {
         (this->*handler)(request, pResponse);
      };
      httpServer_.addRoute(std::move(route));
   }

   // A console action whose log is locked by another writer is answered
   // once it has been written, or refused.
   core::http::Route consoleAction;
   consoleAction.prefix = "/log_console_action";
   consoleAction.guarded = true;
   consoleAction.deferred = [this](std::shared_ptr<core::http::AsyncConnection> pConnection) {
      http::logConsoleActionHandler(pConnection, settings_.consoleActionHandler);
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
      return sharedSecretAdmits(settings_.sharedSecret, request);
   });
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
