#include <monitor/http/Server.hpp>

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

Server::Server(boost::asio::io_context& ioContext, const std::string& serverName,
               const core::FilePath& socketPath, const std::string& sharedSecret,
               const metrics::MetricHandler& metricHandler,
               const metrics::MultiMetricHandler& multiMetricHandler,
               const std::shared_ptr<core::FileLogWriter>& pLogWriter,
               const EventHandler& eventHandler, const ConsoleActionHandler& consoleActionHandler,
               const std::string& rrdtoolPath, const std::string& rrdPath)
    : ioContext_(ioContext),
      httpServer_(ioContext, serverName, core::system::EveryoneReadWriteMode),
      socketPath_(socketPath), sharedSecret_(sharedSecret), metricHandler_(metricHandler),
      multiMetricHandler_(multiMetricHandler), pLogWriter_(pLogWriter), eventHandler_(eventHandler),
      consoleActionHandler_(consoleActionHandler), rrdGraph_(rrdtoolPath, rrdPath, ioContext)
{}

core::Error Server::run()
{
   core::Error error = httpServer_.init(socketPath_);
   if (error)
      return error;

   registerEndpoints();
   httpServer_.start();
   // A completion that lets an exception escape ends only that completion:
   // the loop is entered again, so the service goes on serving.
   for (;;)
   {
      try
      {
         ioContext_.run();
         return core::Success();
      }
      catch (...)
      {
         core::log::logCurrentException(ERROR_LOCATION);
      }
   }
}

void Server::logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   logMetrics(request, pResponse, metricHandler_);
}

void Server::logMultiMetricsHandler(const core::http::Request& request,
                                    core::http::Response* pResponse)
{
   logMultiMetrics(request, pResponse, multiMetricHandler_);
}

void Server::logHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   logMessage(request, pResponse, *pLogWriter_);
}

void Server::logEventHandler(const core::http::Request& request, core::http::Response* pResponse)
{
   http::logEventHandler(request, pResponse, eventHandler_);
}

void Server::logConsoleActionHandler(const core::http::Request& request,
                                     core::http::Response* pResponse)
{
   http::logConsoleActionHandler(request, pResponse, consoleActionHandler_);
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
       {"/log_console_action", true, &Server::logConsoleActionHandler},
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

   // Chart data is read by the web front end without the secret, and
   // answered once the export child has ended.
   core::http::Route chart;
   chart.prefix = "/rrd_export_flot";
   chart.deferred = [this](std::shared_ptr<core::http::AsyncConnection> pConnection) {
      rrd::handleRrdFlotRequest(&rrdGraph_, pConnection);
   };
   httpServer_.addRoute(std::move(chart));

   httpServer_.setGuard([this](const core::http::Request& request) {
      return sharedSecretAdmits(sharedSecret_, request);
   });
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
