// The Graphite metric backend: submitting a metric only formats its lines
// into a bounded queue; each poll sends the waiting lines over a new TCP
// connection, one connection at a time, on the backend's own event loop that
// the poll advances without ever waiting. The entry point owns the service;
// every call, and every network step, happens on the service thread.
#ifndef VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_SERVICE_HPP
#define VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_SERVICE_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <core/Error.hpp>
#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

// Lines waiting to be sent, those of a failed send included; beyond it the
// oldest are dropped and their count is logged at the next poll. About 5 MB
// of text, or well over a minute of a busy machine's metrics.
constexpr std::size_t kMaxPendingLines = 100000;

// The time a send may take from its name look-up until the connection is
// made, and again from then until all of its lines are written. A server that
// does not answer would otherwise hold the one connection for the operating
// system's own time-out, minutes long.
constexpr std::chrono::milliseconds kSendDeadline = std::chrono::seconds(10);

struct GraphiteSettings
{
   std::chrono::milliseconds sendDeadline = kSendDeadline;
   // Called when a connection is made, just before its lines are written.
   // Empty in the service; tests use it to make that step fail.
   std::function<void()> onConnected;
};

class GraphiteService
{
public:
   // Refuses a port that is not the decimal text of 1 to 65535 and a client
   // id that could not stand in a metric path, and fails when the machine's
   // host name cannot be read; *pService is set only on success. Nothing is
   // connected yet.
   static core::Error create(const std::string& host, const std::string& port,
                             const std::string& clientId,
                             std::unique_ptr<GraphiteService>* pService,
                             const GraphiteSettings& settings = GraphiteSettings());

   ~GraphiteService();
   GraphiteService(const GraphiteService&) = delete;
   GraphiteService& operator=(const GraphiteService&) = delete;

   // A metric whose scope or name could break a plaintext line adds no line;
   // that refusal is logged once for each such scope or name.
   void submitMetric(const metrics::Metric& metric);
   // One line per item, in item order, all with the group's time.
   void submitMultiMetric(const metrics::MultiMetric& multiMetric);

   // Starts a send of every waiting line unless one is still in flight, then
   // runs the network steps that are ready. Never throws and never waits: a
   // fault is logged, and the lines of a failed send wait for the next one.
   void poll();

private:
   GraphiteService(const std::string& host, const std::string& port, const std::string& clientId,
                   const std::string& hostName, const GraphiteSettings& settings);

   void enqueMetric(const metrics::Metric& metric);
   void writePendingMetrics();

   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
