// What the chart route "/rrd_export_flot" does with a request: check the
// chart definitions of the query, run rrdtool's "xport" through the
// service's runner and answer through the connection once the child has
// ended. The service registers only handleRrdFlotRequest; the Rickshaw and
// PNG handlers beside it answer the same way but no route reaches them. The
// route needs no shared secret, so whatever a peer names is checked before
// any child starts, and the runner bounds the children. Handlers and
// completions run on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_CHART_ENDPOINT_HPP
#define VEXMOOR_MONITOR_RRD_CHART_ENDPOINT_HPP

#include <cstddef>
#include <memory>
#include <string>

#include <core/http/Forward.hpp>
#include <monitor/rrd/RRDExportXml.hpp>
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

// Bounds on one request, refused with 400 before any child starts. rrdtool
// gives an exported series at most 401 rows for the 400 asked (maxRows),
// and a point takes 104 bytes of indented JSON at the most (116 in the
// Rickshaw form): at most 2.7 MB of reply per export (3 MB), 2.5 MB measured
// for 64 series of 401 rows; the XML of such an export bounds what its
// child may print (kMaxExportXmlBytes).
// "xport[]" of an export; "line[]" and "area[]" together of an image.
constexpr std::size_t kMaxChartSeries = kMaxExportSeries;
// "data[]": each is a file that rrdtool opens and reads.
constexpr std::size_t kMaxChartDataDefinitions = 64;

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

// Whether "start" or "end" is fit to be an rrdtool time: 1 to 64 letters,
// digits, blanks and "+-:.,/", and a leading "-" only before a digit (as in
// "-1h"), so that it can read neither as an option nor as anything but a
// time. The handlers answer any other value 400 and start no child.
bool isRrdTime(const std::string& text);

// The readers of one comma-separated query value. Each either adds its item
// and answers true, or adds nothing, sets the message for the 400 reply and
// answers false; also when the options hold their most items already
// (kMaxChartDataDefinitions, kMaxChartSeries). Every field that becomes part of an rrdtool argument
// must stay one field of it and name only what the route may read:
//   kind        "DEF"
//   vname       1 to 255 letters, digits, "_" and "-"
//   rrdName     1 to 251 letters, digits, ".", "_" and "-", no leading "-",
//               no ".." (the file is "<rrdName>.rrd" in the RRD directory)
//   dsName      what rrdtool takes as a data-source name
//   cf          "AVERAGE", "MIN", "MAX" or "LAST"
//   legend      no ":" and no control character; in an export item no "<",
//               ">" or "&" either, as rrdtool puts it into its XML unescaped,
//               and UTF-8 throughout, as the reply is JSON text
//   color       empty, or 6 or 8 hex digits with or without "#"; stored
//               with its "#", as rrdtool reads it right after the vname
bool parseRrdGraphDataQueryArg(const std::string& value, RRDBaseOptions* pOptions,
                               std::string* pMessage);
bool parseRrdXportQueryArg(const std::string& value, RRDDumpOptions* pOptions,
                           std::string* pMessage);
bool parseRrdGraphAreaQueryArg(const std::string& value, RRDGraphOptions* pOptions,
                               std::string* pMessage);
bool parseRrdGraphLineQueryArg(const std::string& value, RRDGraphOptions* pOptions,
                               std::string* pMessage);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
