// What "/log_metrics", "/log_multi_metrics" and "/log_message" do with a
// request, as functions of the request and the response: the service gives
// them the run function's metric stream and its own log writer. They run on
// the service thread, after the shared-secret check has let the request in.
#ifndef VEXMOOR_MONITOR_HTTP_METRIC_ENDPOINTS_HPP
#define VEXMOOR_MONITOR_HTTP_METRIC_ENDPOINTS_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/http/Forward.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace core {
class FileLogWriter;
} // namespace core

namespace monitor {
namespace http {

// A metric body up to this size is read once, and its metrics are held until
// the last of them is checked. A larger body is read twice, checked and then
// handed on metric by metric, so that what its handling holds besides the
// body is one metric at a time, however many the body has.
constexpr std::size_t kSinglePassBodyBytes = 64 * 1024;

// Handling a metric body raises the daemon's resident size by at most this
// multiple of the body's size above what it held before (the body itself, one
// metric at a time, the allocator's slack), whatever its count of metrics.
// One metric is read whole as JSON values, so a body that is one group of a
// great many items goes beyond it (about 12 times). Backends that queue what
// they are given hold their queues on top: the RRD backend up to 100,000
// commands, the Graphite backend 100,000 lines.
constexpr double kMaxMetricBodyPeakFactor = 1.5;

// glibc keeps freed small blocks for reuse, and the values of one large
// element (a group of many items) leave a great many of them. Trimming walks
// the whole heap, so it pays only after a body larger than this; what a
// smaller one leaves (at most the body's peak: 1.5 times it, or about 12
// times for a single group) stays with the allocator for the next request.
// The program's allocator keeps blocks below this size in its heap, and
// maps larger ones (such as the body) on their own.
constexpr std::size_t kTrimAfterBodyBytes = 4 * 1024 * 1024;

// One metric object or an array of them (possibly empty). Every element is
// converted before the list is filled, so on any error (a "jsonrpc" error of
// code 5 for text that is not JSON or goes on after its value, 9 for the
// wrong kind of value or a bad member) the list is left untouched.
// MetricType is metrics::Metric or metrics::MultiMetric.
template <typename MetricType>
core::Error parseMetrics(const std::string& body, std::vector<MetricType>* pMetrics);

// Insert every metric of the body, in body order, into the stream and answer
// 200 with an empty body; a body with any fault delivers nothing and is
// answered 400. Nothing is logged either way. A failure of the monitor's
// own (a backend that throws, memory that runs out in a second reading) is
// answered 500 and logged with how many of the body's metrics were handed
// on before it; nothing escapes. The body is never held as a tree of JSON
// values (see kSinglePassBodyBytes).
void logMetricsHandler(const core::http::Request& request, core::http::Response* pResponse,
                       metrics::MetricStream& stream);
void logMultiMetricsHandler(const core::http::Request& request, core::http::Response* pResponse,
                            metrics::MetricStream& stream);

// The longest entry that one posted message makes in the log file; a longer
// message is cut behind a marker.
constexpr std::size_t kMaxPostedLogEntryBytes = 64 * 1024;

// Writes {"program-identity", "log-level", "message"} into the writer's
// file, which keeps ERROR, WARNING and negative levels and drops the rest:
// 200 when kept or dropped, 500 (logged) when the entry could not be
// written, 400 for a malformed body. Both texts are peer text: control
// bytes are escaped (the message keeps its line feeds, which the writer
// shows as "|||"), so that no peer can drive a terminal or start a forged
// entry, and each is cut to its bound.
void logHandler(const core::http::Request& request, core::http::Response* pResponse,
                core::FileLogWriter& logWriter);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
