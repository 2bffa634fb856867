#include <monitor/Run.hpp>

#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Log.hpp>
#include <core/system/System.hpp>
#include <monitor/audit/AuditLogs.hpp>
#include <monitor/events/EventDatabase.hpp>
#include <monitor/http/Server.hpp>
#include <monitor/metrics/MetricStream.hpp>
#include <monitor/metrics/SystemMetrics.hpp>
#include <monitor/metrics/TamselMetrics.hpp>

namespace vexmoor {
namespace monitor {

namespace {

const char* const kServerName = "Vexmoor Monitor";

// Backends are polled every second, the first time at once.
constexpr long kBackendPollSeconds = 1;
// Fixed: the option monitor-interval-seconds does not reach here.
constexpr long kCollectionSeconds = 60;

} // anonymous namespace

core::Error run(boost::asio::io_context& ioContext, const RunOptions& options,
                const std::vector<MetricBackend>& backends)
{
   metrics::MetricStream metricStream;
   const metrics::MetricHandler metricHandler = [&metricStream](const metrics::Metric& metric) {
      metricStream.insert(metric);
   };
   const metrics::MultiMetricHandler multiMetricHandler =
       [&metricStream](const metrics::MultiMetric& multiMetric) {
          metricStream.insertMulti(multiMetric);
       };

   EventDatabase eventDatabase(options.eventsPath);
   // Each handler keeps its own copy of the audit settings.
   const AuditOptions& auditOptions = options.auditOptions;
   const http::EventHandler eventHandler = [&eventDatabase, auditOptions](const Event& event) {
      return audit::handleEvent(event, auditOptions, &eventDatabase);
   };
   const http::ConsoleActionHandler consoleActionHandler =
       [auditOptions](const audit::ConsoleAction& action) {
          return audit::logConsoleAction(action, auditOptions);
       };

   http::Server server(ioContext, kServerName, core::FilePath(options.socketPath),
                       options.sharedSecret, metricHandler, multiMetricHandler, options.logPath,
                       eventHandler, consoleActionHandler, options.rrdtoolPath.absolutePath(),
                       options.rrdPath.absolutePath());

   for (const MetricBackend& backend : backends)
   {
      // Slots run in connection order, so every metric meets the backends
      // in list order.
      metricStream.metricSignal.connect(backend.submitMetric);
      metricStream.multiMetricSignal.connect(backend.submitMultiMetric);
      if (backend.poll)
         server.addPeriodicWork(backend.poll, boost::posix_time::seconds(kBackendPollSeconds),
                                true);
   }

   core::system::addLogWriter(server.logWriter());

   if (options.sharedSecret.empty())
      LOG_WARNING_MESSAGE(noSharedSecretWarning(options.socketPath));

   server.addPeriodicWork(
       [multiMetricHandler] { metrics::collectSystemMetrics(multiMetricHandler); },
       boost::posix_time::seconds(kCollectionSeconds), false);
   if (options.sessionMetrics)
   {
      server.addPeriodicWork(
          [metricHandler, multiMetricHandler] {
             metrics::collectTamselMetrics(metricHandler, multiMetricHandler);
          },
          boost::posix_time::seconds(kCollectionSeconds), false);
   }

   return server.run();
}

std::string noSharedSecretWarning(const std::string& socketPath)
{
   return std::string("No shared secret is set (") + kSharedSecretEnvVar +
          " is empty): every local user can post metrics, events and log messages to " + socketPath;
}

} // namespace monitor
} // namespace vexmoor
