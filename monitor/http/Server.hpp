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

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/http/LocalStreamServer.hpp>
#include <monitor/Options.hpp>
#include <monitor/http/EventEndpoints.hpp>
#include <monitor/metrics/MetricStream.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// What the routes hand events and console actions to: the run function binds
// them to the event file and the console writer.
struct ServerHandlers
{
   EventHandler eventHandler;
   ConsoleActionHandler consoleActionHandler;
};

class Server
{
public:
   // Nothing is bound until start(). The service lives on ioContext, reads
   // the socket path, secret, rrdtool program and RRD directory from the
   // options, and inserts posted metrics into metricStream: all three must
   // outlive it. pLogWriter, the service's log file (made by the entry point
   // so that start-up errors reach it too), takes posted log messages.
   Server(boost::asio::io_context& ioContext, const Options& options,
          std::shared_ptr<core::FileLogWriter> pLogWriter, metrics::MetricStream& metricStream,
          ServerHandlers handlers);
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
   // Closes every connection still open, unanswered, and ends every chart
   // export, those waiting for a slot included.
   void stop();
   std::size_t openConnections() const;

private:
   void registerEndpoints();

   const Options& options_;
   const std::shared_ptr<core::FileLogWriter> pLogWriter_;
   metrics::MetricStream& metricStream_;
   const ServerHandlers handlers_;
   core::http::LocalStreamServer httpServer_;
   rrd::RRDGraph rrdGraph_;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
