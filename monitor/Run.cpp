#include <monitor/Run.hpp>

#include <memory>

#include <core/Log.hpp>
#include <monitor/audit/AuditLogs.hpp>
#include <monitor/events/EventDatabase.hpp>
#include <monitor/http/Server.hpp>
#include <monitor/metrics/Collectors.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {

namespace {

const char* const kServerName = "Vexmoor Monitor";

} // anonymous namespace

core::Error run(boost::asio::io_context& ioContext, const std::string& socketPath,
                const std::string& sharedSecret, bool sessionMetrics,
                const std::vector<metrics::Backend*>& backends,
                const std::shared_ptr<core::FileLogWriter>& pLogWriter,
                const core::FilePath& eventsPath, const AuditOptions& auditOptions,
                const core::FilePath& rrdtoolPath, const core::FilePath& rrdPath)
{
   metrics::MetricStream metricStream(backends);
   const metrics::MetricHandler metricHandler = [&metricStream](const metrics::Metric& metric) {
      metricStream.insert(metric);
   };
   const metrics::MultiMetricHandler multiMetricHandler =
       [&metricStream](const metrics::MultiMetric& multiMetric) {
          metricStream.insertMulti(multiMetric);
       };

   EventDatabase eventDatabase(eventsPath);
   // Each handler keeps its own copy of the audit settings.
   const http::EventHandler eventHandler = [&eventDatabase, auditOptions](const Event& event) {
      return audit::handleEvent(event, auditOptions, &eventDatabase);
   };
   const http::ConsoleActionHandler consoleActionHandler =
       [auditOptions](const audit::ConsoleAction& action) {
          return audit::logConsoleAction(action, auditOptions);
       };

   http::Server server(ioContext, kServerName, core::FilePath(socketPath), sharedSecret,
                       metricHandler, multiMetricHandler, pLogWriter, eventHandler,
                       consoleActionHandler, rrdtoolPath.absolutePath(), rrdPath.absolutePath());

   if (sharedSecret.empty())
      LOG_WARNING_MESSAGE(noSharedSecretWarning(socketPath));

   metrics::CollectionSettings collection;
   collection.sessionMetrics = sessionMetrics;
   metrics::Collectors collectors(ioContext, metricHandler, multiMetricHandler, collection);
   collectors.start();

   return server.run();
}

std::string noSharedSecretWarning(const std::string& socketPath)
{
   return std::string("No shared secret is set (") + kSharedSecretEnvVar +
          " is empty): every local user can post metrics, events and log messages to " + socketPath;
}

} // namespace monitor
} // namespace vexmoor
