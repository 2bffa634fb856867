// What the chart route "/rrd_export_flot" does with a request: read its
// query (ChartQuery), run rrdtool's "xport" through the service's runner and
// answer through the connection with the reply (ChartReply) once the child
// has ended. The service registers only handleRrdFlotRequest; the Rickshaw and
// PNG handlers beside it answer the same way but no route reaches them. The
// route needs no shared secret, so whatever a peer names is checked before
// any child starts, and the runner bounds the children. Handlers and
// completions run on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_CHART_ENDPOINT_HPP
#define VEXMOOR_MONITOR_RRD_CHART_ENDPOINT_HPP

#include <memory>

#include <core/http/Forward.hpp>
#include <monitor/rrd/ChartQuery.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// The bodies of the 503 answered for a run that could not have a slot: its
// user has its most runs waiting, or the server gave its place among the
// waiting handlers to another; or it waited its longest (RRDGraphLimits),
// which is logged (at most once a minute, with the count held back).
extern const char* const kChartExportBusyMessage;
extern const char* const kChartExportWaitedMessage;

// Each answers through the connection exactly once and closes it: at once
// when the query is refused (400), rrdtool cannot be started (500) or the run
// can have no slot (503), else from the run's completion, which keeps the
// connection alive until then. A run waits its turn for a slot with the uid
// of the request's peer, and while it waits holds its place among the
// server's waiting handlers (AsyncConnection::beginWaiting); it is ended,
// waiting or running, once its peer hangs up (AsyncConnection::endsWith).
// The runner must outlive its children.
void handleRrdFlotRequest(RRDGraph* pRRDGraph,
                          const std::shared_ptr<core::http::AsyncConnection>& pConnection);
void handleRrdRickshawRequest(RRDGraph* pRRDGraph,
                              const std::shared_ptr<core::http::AsyncConnection>& pConnection);
void handleRrdGraphRequest(RRDGraph* pRRDGraph,
                           const std::shared_ptr<core::http::AsyncConnection>& pConnection);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
