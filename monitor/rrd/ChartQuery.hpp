// What a chart request asks, read from its query: the options of an export
// or of an image, or the message of the 400 that refuses it. The route needs
// no shared secret, so every field that becomes part of an rrdtool argument
// is checked here, before any child starts. Pure functions; any thread.
#ifndef VEXMOOR_MONITOR_RRD_CHART_QUERY_HPP
#define VEXMOOR_MONITOR_RRD_CHART_QUERY_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include <core/http/Forward.hpp>
#include <monitor/rrd/RRDExportXml.hpp>
#include <monitor/rrd/RRDGraph.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// Bounds on one request, refused with 400 before any child starts. rrdtool
// gives an exported series at most 401 rows for the 400 asked (maxRows),
// and a point takes 105 bytes of indented JSON at the most (117 in the
// Rickshaw form): at most 2.7 MB of reply per export (3 MB), 2.5 MB measured
// for 64 series of 401 rows; the XML of such an export bounds what its
// child may print (kMaxExportXmlBytes).
// "xport[]" of an export; "line[]" and "area[]" together of an image.
constexpr std::size_t kMaxChartSeries = kMaxExportSeries;
// "data[]": each is a file that rrdtool opens and reads.
constexpr std::size_t kMaxChartDataDefinitions = 64;

// Whether "start" or "end" is fit to be an rrdtool time: 1 to 64 letters,
// digits, blanks and "+-:.,/", and a leading "-" only before a digit (as in
// "-1h"), so that it can read neither as an option nor as anything but a
// time. The handlers answer any other value 400 and start no child.
bool isRrdTime(const std::string& text);

// Whether the text is UTF-8 throughout (no overlong forms, surrogates or
// code points above U+10FFFF), so that it may stand in JSON text as it is.
bool isUtf8(std::string_view text);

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

// The whole query of an export or an image, its values read in their order:
// the options, or false with the message of the first value refused.
bool parseRrdDumpQuery(const core::http::Request& request, RRDDumpOptions* pOptions,
                       std::string* pMessage);
bool parseRrdGraphQuery(const core::http::Request& request, RRDGraphOptions* pOptions,
                        std::string* pMessage);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
