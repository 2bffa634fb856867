// The Graphite metric backend: submitting a metric formats its lines into a
// bounded queue; one TCP connection, kept open on the service's event loop,
// carries them as soon as it is up, in large writes, each started when the
// one before has completed. A connection that fails or breaks is made again
// after a back-off. The entry point owns the service; every call, and every
// network step, happens on the thread that runs the loop.
#ifndef VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_SERVICE_HPP
#define VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_SERVICE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/LogThrottle.hpp>
#include <monitor/graphite/GraphiteLinkSettings.hpp>
#include <monitor/metrics/Backend.hpp>
#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

// Lines waiting for the connection, those a broken connection left unwritten
// included; beyond it the oldest are dropped and their count is logged, in
// one entry per core::kLogThrottleInterval at most: the first drop at once,
// the lines dropped after it once that interval has passed (whether or not
// more are dropped then), what is left at the stop. About 6 MB of text, or
// well over a minute of a busy machine's metrics.
constexpr std::size_t kMaxPendingLines = 100000;

// The link's own settings, and the service's.
struct GraphiteSettings : LinkSettings
{
   // The interval of the drop report's entries; shorter only in tests.
   std::chrono::milliseconds dropReportInterval = core::kLogThrottleInterval;
};

class GraphiteService : public metrics::Backend
{
public:
   // Takes the port as the options checked it (graphitePortProblem). Refuses
   // a client id that could not stand in a metric path, and fails when the
   // machine's host name cannot be read; *pService is set only on success.
   // Nothing is connected until the first line waits. The loop must outlive
   // the service.
   static core::Error create(boost::asio::io_context& ioContext, const std::string& host,
                             std::uint16_t port, const std::string& clientId,
                             std::unique_ptr<GraphiteService>* pService,
                             const GraphiteSettings& settings = GraphiteSettings());

   // Closes the connection; lines not yet written are lost.
   ~GraphiteService() override;
   GraphiteService(const GraphiteService&) = delete;
   GraphiteService& operator=(const GraphiteService&) = delete;

   // A metric whose scope or name could break a plaintext line adds no line;
   // that refusal is logged through core::peerRefusalLog, keyed by the scope
   // or the name.
   void submit(const metrics::Metric& metric) override;
   // One line per item, in item order, all with the group's time.
   void submit(const metrics::MultiMetric& multiMetric) override;

   // Sends every waiting line while the server takes them (a connection
   // waiting out its back-off is tried once at once, then as usual), ends
   // the stream once the last write has completed, and calls done when the
   // server has closed its end, having read every line, or has kept it
   // with every byte acknowledged by its host for sendDeadline; the lines
   // still unacknowledged then are given up, logged with their count, and
   // the connection is reset. With no connection and nothing waiting, done
   // is called at once.
   void drain(std::function<void()> done) override;
   // Logs at ERROR how many lines are given up: those never handed to the
   // socket, and those it took that the server's host has not acknowledged,
   // which are thrown away with a reset; done is not called afterwards.
   void stop() override;

   // In lines: those dropped for kMaxPendingLines, those a broken
   // connection had written and its server's host had not acknowledged,
   // those a drain or a stop could not deliver.
   GivenUp givenUp() const override;

private:
   struct Impl;
   explicit GraphiteService(std::shared_ptr<Impl> pImpl);

   // Appends the metric's plaintext line to the queue and starts the
   // connection or the write that takes it; refuses an unsafe scope or name.
   void enqueMetric(const metrics::Metric& metric);

   std::shared_ptr<Impl> pImpl_;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
