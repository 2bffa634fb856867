// Graphite's plaintext protocol as pure text functions: the check that a
// path element cannot break a line, and the line for one value. They keep no
// state, touch no socket, and may be called from any thread.
#ifndef VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_PLAINTEXT_HPP
#define VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_PLAINTEXT_HPP

#include <string>

#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

// Whether text may stand in a metric path as it is: only the printable ASCII
// bytes 0x21 to 0x7e. A blank, tab or line break would add a field or a line
// to the plaintext line. Bytes from 0x80 up are refused as well, because a
// Graphite server decodes lines as UTF-8: a multi-byte blank such as U+00A0
// splits the line there, and an invalid sequence makes carbon drop the
// connection with every line after it. The empty text is accepted. A
// refused text is named in the log by peer_text::escapeNonGraphicBytes,
// which shows exactly these bytes.
bool isPlaintextPathSafe(const std::string& text);

// «[clientId.]hostName.scope.name value time\n»: the value in fixed notation
// with six decimals, the time as the metric's whole milliseconds since the
// epoch divided by 1000 and written with no decimals (both rounded to the
// nearest, an exact half to the even neighbour). Nothing is checked or
// escaped: callers refuse unsafe text first.
std::string plaintextLine(const std::string& clientId, const std::string& hostName,
                          const metrics::Metric& metric);

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
