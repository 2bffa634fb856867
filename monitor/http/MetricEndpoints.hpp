// What "/log_metrics", "/log_multi_metrics" and "/log_message" do with a
// request, as functions of the request and the response: the service binds
// them to its fan-out entry points and its log writer. They run on the
// service thread, after the shared-secret check has let the request in.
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

// One metric object or an array of them (possibly empty). Every element is
// converted before the list is filled, so on any error (a "jsonrpc" error of
// code 5 for text that is not JSON, 9 for the wrong kind of value or a bad
// member) the list is left untouched.
core::Error parseMetrics(const std::string& body, std::vector<metrics::Metric>* pMetrics);
core::Error parseMetrics(const std::string& body, std::vector<metrics::MultiMetric>* pMultiMetrics);

// Hand every metric of the body, in body order, to the handler and answer
// 200 with an empty body; a body with any fault delivers nothing and is
// answered 400. Nothing is logged either way.
void logMetrics(const core::http::Request& request, core::http::Response* pResponse,
                const metrics::MetricHandler& metricHandler);
void logMultiMetrics(const core::http::Request& request, core::http::Response* pResponse,
                     const metrics::MultiMetricHandler& multiMetricHandler);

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
void logMessage(const core::http::Request& request, core::http::Response* pResponse,
                core::FileLogWriter& logWriter);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
