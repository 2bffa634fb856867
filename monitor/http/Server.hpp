// The monitor's HTTP service on its Unix-domain socket: the table of routes,
// the shared secret decided from each request's header block, the service's
// own log file and the chart export. The run function owns it; everything,
// handlers and chart children included, runs on the io_context it is given,
// on the one thread that runs that io_context.
#ifndef VEXMOOR_MONITOR_HTTP_SERVER_HPP
#define VEXMOOR_MONITOR_HTTP_SERVER_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/http/LocalStreamServer.hpp>
#include <monitor/http/EventEndpoints.hpp>
#include <monitor/metrics/MetricStream.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// What the service is built from, passed as one value.
struct ServerSettings
{
   std::string serverName;
   core::FilePath socketPath;
   // Empty turns the check off.
   std::string sharedSecret;
   // The service's log file, made by the entry point so that start-up
   // errors reach it too; posted log messages go into it.
   std::shared_ptr<core::FileLogWriter> pLogWriter;
   metrics::MetricHandler metricHandler;
   metrics::MultiMetricHandler multiMetricHandler;
   EventHandler eventHandler;
   ConsoleActionHandler consoleActionHandler;
   std::string rrdtoolPath;
   std::string rrdPath;
};

class Server
{
public:
   // Nothing is bound until start(). The service lives on ioContext, which
   // must outlive it.
   Server(boost::asio::io_context& ioContext, ServerSettings settings);
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;

   // Binds the socket (an error comes back at once, with no route
   // registered), registers the routes and starts serving; the caller then
   // runs the io_context. An error leaves nothing served.
   [[nodiscard]] core::Error start();
   // An ordinary stop: no new connection is taken, and the socket file goes;
   // requests already begun are answered, and onIdle is called from the
   // loop once no connection is left.
   void drain(std::function<void()> onIdle);
   // Ends every chart export and closes every connection still open,
   // unanswered.
   void stop();
   std::size_t openConnections() const;

   // The service's log file, which posted log messages go into.
   const std::shared_ptr<core::FileLogWriter>& logWriter() const { return settings_.pLogWriter; }

private:
   // The secured endpoints, reached only through the table of routes.
   void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logEventHandler(const core::http::Request& request, core::http::Response* pResponse);
   void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse);

   void registerEndpoints();

   ServerSettings settings_;
   core::http::LocalStreamServer httpServer_;
   rrd::RRDGraph rrdGraph_;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
