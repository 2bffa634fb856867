#include <monitor/http/Server.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/ScheduledCommand.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/FileMode.hpp>
#include <monitor/http/ChartEndpoint.hpp>
#include <monitor/http/MetricEndpoints.hpp>
#include <monitor/http/SharedSecret.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

namespace {

bool executeWork(const std::function<void()>& work)
{
   work();
   return true;
}

} // anonymous namespace

Server::Server(boost::asio::io_context& ioContext, const std::string& serverName,
               const core::FilePath& socketPath, const std::string& sharedSecret,
               const metrics::MetricHandler& metricHandler,
               const metrics::MultiMetricHandler& multiMetricHandler,
               const std::shared_ptr<core::FileLogWriter>& pLogWriter,
               const EventHandler& eventHandler, const ConsoleActionHandler& consoleActionHandler,
               const std::string& rrdtoolPath, const std::string& rrdPath)
    : asyncServer_(serverName, std::string(), core::system::EveryoneReadWriteMode, ioContext),
      socketPath_(socketPath), sharedSecret_(sharedSecret), metricHandler_(metricHandler),
      multiMetricHandler_(multiMetricHandler), pLogWriter_(pLogWriter), eventHandler_(eventHandler),
      consoleActionHandler_(consoleActionHandler), rrdGraph_(rrdtoolPath, rrdPath, ioContext)
{
   asyncServer_.setScheduledCommandInterval(
       boost::posix_time::milliseconds(kScheduledCommandIntervalMs));
}

core::Error Server::run()
{
   core::Error error = asyncServer_.init(socketPath_);
   if (error)
      return error;

   registerEndpoints();
   return asyncServer_.runSingleThreaded();
}

void Server::addPeriodicWork(const std::function<void()>& work,
                             const boost::posix_time::time_duration& period, bool runAtOnce)
{
   asyncServer_.addScheduledCommand(std::make_shared<core::PeriodicCommand>(
       [work] { return executeWork(work); }, period, runAtOnce));
}

core::http::UriHandlerFunction Server::secureHandler(const core::http::UriHandlerFunction& handler)
{
   return [this, handler](const core::http::Request& request, core::http::Response* pResponse) {
      callSecureHandler(handler, request, pResponse);
   };
}

void Server::callSecureHandler(const core::http::UriHandlerFunction& handler,
                               const core::http::Request& request, core::http::Response* pResponse)
{
   http::callSecureHandler(sharedSecret_, handler, request, pResponse);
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
   using namespace std::placeholders;
   // First matching prefix wins, whatever the method.
   asyncServer_.addBlockingHandler(
       "/log_metrics", secureHandler(std::bind(&Server::logMetricsHandler, this, _1, _2)));
   asyncServer_.addBlockingHandler(
       "/log_multi_metrics",
       secureHandler(std::bind(&Server::logMultiMetricsHandler, this, _1, _2)));
   asyncServer_.addBlockingHandler("/log_message",
                                   secureHandler(std::bind(&Server::logHandler, this, _1, _2)));
   asyncServer_.addBlockingHandler(
       "/log_event", secureHandler(std::bind(&Server::logEventHandler, this, _1, _2)));
   asyncServer_.addBlockingHandler(
       "/log_console_action",
       secureHandler(std::bind(&Server::logConsoleActionHandler, this, _1, _2)));
   asyncServer_.addBlockingHandler("/get_process_info",
                                   secureHandler(std::bind(&Server::getProcessInfo, this, _1, _2)));
   // Chart data is read by the web front end without the secret.
   asyncServer_.addHandler("/rrd_export_flot",
                           [this](std::shared_ptr<core::http::AsyncConnection> pConnection) {
                              rrd::handleRrdFlotRequest(&rrdGraph_, pConnection);
                           });
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
