// The run function: joins the backends that the entry point built, the
// metric fan-out, the collectors and the HTTP service into the running
// monitor, and serves on the calling thread. It owns the fan-out and the
// service; the entry point keeps the backends alive until it returns.
#ifndef VEXMOOR_MONITOR_RUN_HPP
#define VEXMOOR_MONITOR_RUN_HPP

#include <chrono>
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

// How long an ordinary stop (SIGTERM, SIGINT or SIGHUP) may take from the
// signal to the return: well below the 90 s after which a service manager
// kills what is left.
constexpr std::chrono::seconds kStopDeadline(30);

// What the run function takes from the options, as one value.
struct RunOptions
{
   // The Unix-domain socket to listen on.
   std::string socketPath;
   // Empty turns the secret check off, which start-up reports as a WARNING.
   std::string sharedSecret;
   // Whether the session-process collector runs.
   bool sessionMetrics = false;
   // The service's log file, already among the process-wide writers (the
   // entry point adds it before anything else can fail); posted log
   // messages go into it.
   std::shared_ptr<core::FileLogWriter> pLogWriter;
   core::FilePath eventsPath;
   // Copied into the event and console-action handlers.
   AuditOptions auditOptions;
   core::FilePath rrdtoolPath;
   core::FilePath rrdPath;
   // Tests shorten it.
   std::chrono::steady_clock::duration stopDeadline = kStopDeadline;
};

// Every backend gets every metric, in list order. The service, the
// collectors and the backends all run on ioContext, on the calling thread;
// the caller owns it, and it must outlive the backends' use of it. Returns
// the error of a service that cannot start, or success once SIGTERM, SIGINT
// or SIGHUP (unless the process was started with it ignored, as by nohup)
// has stopped it: accepting ends at once, the requests already begun are
// answered, and then every backend is drained, all within the stop deadline
// (what is still held then is logged with its count); the last entry says
// what the stop did not finish. A second signal during the stop ends the
// process at once.
[[nodiscard]] core::Error run(boost::asio::io_context& ioContext, const RunOptions& options,
                              const std::vector<metrics::Backend*>& backends);

// The start-up WARNING for a service without a shared secret.
std::string noSharedSecretWarning(const std::string& socketPath);

} // namespace monitor
} // namespace vexmoor

#endif
