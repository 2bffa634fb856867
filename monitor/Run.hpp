// The run function: joins the backends that the entry point built, the
// metric fan-out, the periodic work and the HTTP service into the running
// monitor, and serves on the entry point's event loop on the calling thread.
// It owns the fan-out and the service; the entry point keeps the loop and the
// backends alive until it returns.
#ifndef VEXMOOR_MONITOR_RUN_HPP
#define VEXMOOR_MONITOR_RUN_HPP

#include <memory>
#include <string>
#include <vector>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <monitor/Options.hpp>
#include <monitor/metrics/Backend.hpp>

namespace vexmoor {
namespace monitor {

// Every backend gets every metric, in list order. The log writer is the
// service's log file, already among the process-wide writers; posted log
// messages go into it. An empty shared secret turns the secret check off,
// which start-up reports as a WARNING. The service, the collectors and the
// backends all run on the one loop, which the caller owns and which must
// outlive the backends' use of it. Returns the error of a socket that cannot
// be bound, or what the event loop ends with; in practice the process is
// ended by a signal while serving.
[[nodiscard]] core::Error run(boost::asio::io_context& ioContext, const std::string& socketPath,
                              const std::string& sharedSecret, bool sessionMetrics,
                              const std::vector<metrics::Backend*>& backends,
                              const std::shared_ptr<core::FileLogWriter>& pLogWriter,
                              const core::FilePath& eventsPath, const AuditOptions& auditOptions,
                              const core::FilePath& rrdtoolPath, const core::FilePath& rrdPath);

// The start-up WARNING for a service without a shared secret.
std::string noSharedSecretWarning(const std::string& socketPath);

} // namespace monitor
} // namespace vexmoor

#endif
