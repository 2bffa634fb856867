// The monitor's HTTP service on its Unix-domain socket: the endpoint table,
// the shared-secret gate in front of the posting endpoints, periodic work on
// the server's timer, the service's own log file and the child-process
// supervisor. The run function owns it; everything, handlers and periodic
// work included, runs on the one thread that calls run().
#ifndef VEXMOOR_MONITOR_HTTP_SERVER_HPP
#define VEXMOOR_MONITOR_HTTP_SERVER_HPP

#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/http/LocalStreamAsyncServer.hpp>
#include <core/system/ProcessSupervisor.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

// How often the server's timer looks at its scheduled work, and so how soon
// the output of a finished child process is taken up.
constexpr long kScheduledCommandIntervalMs = 50;

// The answers of the endpoints whose work is not part of this build yet.
extern const char* const kEventsNotAvailableMessage;
extern const char* const kConsoleActionsNotAvailableMessage;
extern const char* const kProcessInfoNotAvailableMessage;
extern const char* const kChartExportNotAvailableMessage;

class Server
{
public:
   // Creates the log directory and file when missing (failures ignored) and
   // schedules the supervisor's poll as the first periodic work. Nothing is
   // bound until run().
   // TODO(events, audit, chart export): the event handler, the
   // console-action handler and the rrdtool export runner (with the rrdtool
   // and RRD paths) join the constructor when those parts are built.
   Server(const std::string& serverName, const core::FilePath& socketPath,
          const std::string& sharedSecret, const metrics::MetricHandler& metricHandler,
          const metrics::MultiMetricHandler& multiMetricHandler, const core::FilePath& logPath);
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

   void pollProcessSupervisor();

   // Shared with the process-wide log registry once the run function adds it.
   const std::shared_ptr<core::FileLogWriter>& logWriter() const { return pLogWriter_; }

   core::http::UriHandlerFunction secureHandler(const core::http::UriHandlerFunction& handler);
   void callSecureHandler(const core::http::UriHandlerFunction& handler,
                          const core::http::Request& request, core::http::Response* pResponse);

   void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse);
   void logHandler(const core::http::Request& request, core::http::Response* pResponse);
   // 500 until the event file, the audit logs and the process information
   // endpoint are built.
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
   core::system::ProcessSupervisor processSupervisor_;
};

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
