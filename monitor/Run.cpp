#include <monitor/Run.hpp>

#include <utility>

#include <boost/asio/io_context.hpp>

#include <core/Log.hpp>
#include <monitor/EventDatabase.hpp>
#include <monitor/audit/AuditLogs.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>
#include <monitor/http/Server.hpp>
#include <monitor/metrics/Collectors.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {

namespace {

const char* const kServerName = "Vexmoor Monitor";

} // anonymous namespace

core::Error run(boost::asio::io_context& ioContext, const RunOptions& options,
                const std::vector<metrics::Backend*>& backends)
{
   metrics::MetricStream metricStream(backends);
   const metrics::MetricHandler metricHandler = [&metricStream](const metrics::Metric& metric) {
      metricStream.insert(metric);
   };
   const metrics::MultiMetricHandler multiMetricHandler =
       [&metricStream](const metrics::MultiMetric& multiMetric) {
          metricStream.insertMulti(multiMetric);
       };

   EventDatabase eventDatabase(options.eventsPath);
   // Each handler keeps its own copy of the audit settings.
   const AuditOptions auditOptions = options.auditOptions;
   const http::EventHandler eventHandler = [&eventDatabase, auditOptions](const Event& event) {
      return audit::handleEvent(event, auditOptions, &eventDatabase);
   };
   audit::ConsoleLogWriter consoleLogWriter(ioContext, auditOptions);
   const http::ConsoleActionHandler consoleActionHandler =
       [&consoleLogWriter](const audit::ConsoleAction& action, http::ConsoleActionAnswer answer) {
          consoleLogWriter.write(action, std::move(answer));
       };

   http::ServerSettings settings;
   settings.serverName = kServerName;
   settings.socketPath = core::FilePath(options.socketPath);
   settings.sharedSecret = options.sharedSecret;
   settings.pLogWriter = options.pLogWriter;
   settings.metricHandler = metricHandler;
   settings.multiMetricHandler = multiMetricHandler;
   settings.eventHandler = eventHandler;
   settings.consoleActionHandler = consoleActionHandler;
   settings.rrdtoolPath = options.rrdtoolPath.absolutePath();
   settings.rrdPath = options.rrdPath.absolutePath();
   http::Server server(ioContext, std::move(settings));

   if (options.sharedSecret.empty())
      LOG_WARNING_MESSAGE(noSharedSecretWarning(options.socketPath));

   metrics::CollectionSettings collection;
   collection.sessionMetrics = options.sessionMetrics;
   metrics::Collectors collectors(ioContext, metricHandler, multiMetricHandler, collection);
   collectors.start();

   core::Error error = server.start();
   if (error)
      return error;
   // A completion that lets an exception escape ends only that completion:
   // the loop is entered again, so the service goes on serving.
   for (;;)
   {
      try
      {
         ioContext.run();
         return core::Success();
      }
      catch (...)
      {
         core::log::logCurrentException(ERROR_LOCATION);
      }
   }
}

std::string noSharedSecretWarning(const std::string& socketPath)
{
   return std::string("No shared secret is set (") + kSharedSecretEnvVar +
          " is empty): every local user can post metrics, events and log messages to " + socketPath;
}

} // namespace monitor
} // namespace vexmoor
