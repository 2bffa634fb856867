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
#include <monitor/Options.hpp>
#include <monitor/metrics/Backend.hpp>

namespace vexmoor {
namespace monitor {

// How long an ordinary stop (SIGTERM, SIGINT or SIGHUP) may take from the
// signal to the return: well below the 90 s after which a service manager
// kills what is left.
constexpr std::chrono::seconds kStopDeadline(30);

// Every backend gets every metric, in list order. The service, the
// collectors and the backends all run on ioContext, on the calling thread;
// the caller owns it, and it must outlive the backends' use of it. The
// options, read once by the entry point, are only read here: the service,
// the collectors and the audit writers take what they need from them.
// pLogWriter is the service's log file, already among the process-wide
// writers (the entry point adds it before anything else can fail); posted
// log messages go into it.
//
// Returns the error of a service that cannot start, or success once
// SIGTERM, SIGINT or SIGHUP (unless the process was started with it ignored,
// as by nohup) has stopped it: accepting ends at once, the requests already
// begun are answered, and then every backend is drained, all within
// stopDeadline (what is still held then is logged with its count); the last
// entry says what the stop did not finish, and what each backend gave up
// since it was made (metrics::Backend::givenUp). A second signal during the stop
// ends the process at once. Every completion of the loop logs what it
// throws and the service goes on; anything that still escapes the loop
// passes to the caller.
[[nodiscard]] core::Error run(boost::asio::io_context& ioContext, const Options& options,
                              const std::shared_ptr<core::FileLogWriter>& pLogWriter,
                              const std::vector<metrics::Backend*>& backends,
                              std::chrono::steady_clock::duration stopDeadline = kStopDeadline);

// The start-up WARNING for a service without a shared secret.
std::string noSharedSecretWarning(const std::string& socketPath);

} // namespace monitor
} // namespace vexmoor

#endif
