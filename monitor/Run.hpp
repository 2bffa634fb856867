// The run function: joins the backends that the entry point built, the
// metric fan-out, the periodic work and the HTTP service into the running
// monitor, and serves on the calling thread. It owns the fan-out and the
// service; the entry point keeps the backends alive until it returns.
#ifndef VEXMOOR_MONITOR_RUN_HPP
#define VEXMOOR_MONITOR_RUN_HPP

#include <string>
#include <vector>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <monitor/Options.hpp>
#include <monitor/metrics/MetricBackend.hpp>

namespace vexmoor {
namespace monitor {

// What the run function takes from the options, as one value.
struct RunOptions
{
   // The Unix-domain socket to listen on.
   std::string socketPath;
   // Empty turns the secret check off, which start-up reports as a WARNING.
   std::string sharedSecret;
   // Whether the session-process collector is scheduled.
   bool sessionMetrics = false;
   core::FilePath logPath;
   core::FilePath eventsPath;
   // Copied into the event and console-action handlers.
   AuditOptions auditOptions;
   core::FilePath rrdtoolPath;
   core::FilePath rrdPath;
};

// Every backend gets every metric, in list order. The service and all
// periodic work run on ioContext, on the calling thread. Returns the error of
// a socket that cannot be bound, or success when the loop runs out of work;
// in practice the process is ended by a signal while serving.
[[nodiscard]] core::Error run(boost::asio::io_context& ioContext, const RunOptions& options,
                              const std::vector<MetricBackend>& backends);

// The start-up WARNING for a service without a shared secret.
std::string noSharedSecretWarning(const std::string& socketPath);

} // namespace monitor
} // namespace vexmoor

#endif
