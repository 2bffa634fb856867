// The monitor's HTTP service on its Unix-domain socket: the table of routes,
// the shared secret decided from each request's header block, periodic work
// on timers of the service's io_context, the service's own log file and the
// child-process supervisor. The run function owns it; everything, handlers
// and periodic work included, runs on the one thread that calls run(), the
// io_context's only thread.
#ifndef VEXMOOR_MONITOR_HTTP_SERVER_HPP
#define VEXMOOR_MONITOR_HTTP_SERVER_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/PeriodicWork.hpp>
#include <core/http/LocalStreamServer.hpp>
#include <core/system/ProcessSupervisor.hpp>
#include <monitor/http/EventEndpoints.hpp>
#include <monitor/metrics/MetricStream.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// How often the child-process supervisor is polled, and so how soon the
// output of a finished chart export is taken up.
constexpr long kScheduledCommandIntervalMs = 50;

class Server
{
public:
   // Creates the log directory and file when missing (failures ignored) and
   // schedules the supervisor's poll as the first periodic work. Nothing is
   // bound until run(). The service and its timers live on ioContext, which
   // must outlive it.
   Server(boost::asio::io_context& ioContext, const std::string& serverName,
          const core::FilePath& socketPath, const std::string& sharedSecret,
          const metrics::MetricHandler& metricHandler,
          const metrics::MultiMetricHandler& multiMetricHandler, const core::FilePath& logPath,
          const EventHandler& eventHandler, const ConsoleActionHandler& consoleActionHandler,
          const std::string& rrdtoolPath, const std::string& rrdPath);
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;

   // Binds the socket (an error comes back at once, with no route
   // registered), registers the routes and runs the io_context on the
   // calling thread until it runs out of work. What a completion lets
   // escape is logged and the loop goes on.
   [[nodiscard]] core::Error run();

   // Before run() only. The work repeats every period, counted from the end
   // of its previous run, on a timer of the io_context.
   void addPeriodicWork(const std::function<void()>& work,
                        const boost::posix_time::time_duration& period, bool runAtOnce);

   void pollProcessSupervisor();

   // Shared with the process-wide log registry once the run function adds it.
   const std::shared_ptr<core::FileLogWriter>& logWriter() const { return pLogWriter_; }

   void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logEventHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logConsoleActionHandler(const core::http::Request& request,
                                core::http::Response* pResponse);
   void getProcessInfo(const core::http::Request& request, core::http::Response* pResponse);

private:
   void registerEndpoints();

   boost::asio::io_context& ioContext_;
   core::http::LocalStreamServer httpServer_;
   core::FilePath socketPath_;
   std::string sharedSecret_;
   metrics::MetricHandler metricHandler_;
   metrics::MultiMetricHandler multiMetricHandler_;
   std::shared_ptr<core::FileLogWriter> pLogWriter_;
   EventHandler eventHandler_;
   ConsoleActionHandler consoleActionHandler_;
   // Declared before the export runner, which must not outlive it.
   core::system::ProcessSupervisor processSupervisor_;
   rrd::RRDGraph rrdGraph_;
   // Last: no work runs once the members it uses have gone.
   std::vector<std::unique_ptr<core::PeriodicWork>> periodicWork_;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
