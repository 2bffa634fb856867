// The monitor's HTTP service on its Unix-domain socket: the endpoint table,
// the shared-secret gate in front of the posting endpoints, periodic work on
// the server's timer, the service's own log file and the chart export. The
// run function owns it; everything, handlers, chart children and periodic
// work included, runs on the event loop it is given, on the one thread that
// calls run().
#ifndef VEXMOOR_MONITOR_HTTP_SERVER_HPP
#define VEXMOOR_MONITOR_HTTP_SERVER_HPP

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ts/netfwd.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/http/LocalStreamAsyncServer.hpp>
#include <monitor/http/EventEndpoints.hpp>
#include <monitor/metrics/MetricStream.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// How often the server's timer looks at its scheduled work.
constexpr long kScheduledCommandIntervalMs = 50;

class Server
{
public:
   // The log writer is the service's log file, made by the entry point so
   // that start-up errors reach it too. Nothing is bound until run(). The
   // server runs on the owner's loop, which must outlive it.
   Server(boost::asio::io_context& ioContext, const std::string& serverName,
          const core::FilePath& socketPath, const std::string& sharedSecret,
          const metrics::MetricHandler& metricHandler,
          const metrics::MultiMetricHandler& multiMetricHandler,
          const std::shared_ptr<core::FileLogWriter>& pLogWriter, const EventHandler& eventHandler,
          const ConsoleActionHandler& consoleActionHandler, const std::string& rrdtoolPath,
          const std::string& rrdPath);
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;

   // Binds the socket (an error comes back at once, with no handler
   // registered), registers the endpoints and runs the event loop on the
   // calling thread until it ends.
   [[nodiscard]] core::Error run();

   // Before run() only. The work repeats every period, counted from the end
   // of its previous run, for as long as the server's timer runs.
   void addPeriodicWork(const std::function<void()>& work,
                        const boost::posix_time::time_duration& period, bool runAtOnce);

   // Shared with the process-wide log registry once the run function adds it.
   const std::shared_ptr<core::FileLogWriter>& logWriter() const { return pLogWriter_; }

   core::http::UriHandlerFunction secureHandler(const core::http::UriHandlerFunction& handler);
   void callSecureHandler(const core::http::UriHandlerFunction& handler,
                          const core::http::Request& request, core::http::Response* pResponse);

   void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logEventHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logConsoleActionHandler(const core::http::Request& request,
                                core::http::Response* pResponse);
   void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse);

private:
   void registerEndpoints();

   core::http::LocalStreamAsyncServer asyncServer_;
   core::FilePath socketPath_;
   std::string sharedSecret_;
   metrics::MetricHandler metricHandler_;
   metrics::MultiMetricHandler multiMetricHandler_;
   std::shared_ptr<core::FileLogWriter> pLogWriter_;
   EventHandler eventHandler_;
   ConsoleActionHandler consoleActionHandler_;
   rrd::RRDGraph rrdGraph_;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
