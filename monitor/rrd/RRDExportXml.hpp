// The reader of the XML that rrdtool's "xport" prints: series by column,
// points by row. Pure functions of their arguments; any thread may call.
#ifndef VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP
#define VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/Error.hpp>
#include <core/http/RequestParser.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// The most series of one export: the chart route's bound on "xport[]".
constexpr std::size_t kMaxExportSeries = 64;
// The most rows rrdtool's xport gives a series: one more than the 400 asked
// (RRDDumpOptions::maxRows).
constexpr std::size_t kMaxExportRows = 401;
// The most XML rrdtool prints for an export at those bounds: a row's
// element and each of its values take at most 32 bytes (a value,
// "<v>-1.7976931349e+308</v>", 25), a legend's element 32 beside its text,
// and every legend together fits in the request line that named them; 1 KiB
// holds the declaration and the meta data. 845,344 bytes: 597 KB measured
// for 64 series of 400 rows.
constexpr std::size_t kMaxExportXmlBytes = kMaxExportRows * 32 * (1 + kMaxExportSeries) +
                                           kMaxExportSeries * 32 +
                                           core::http::RequestParser::kMaxRequestLineBytes + 1024;
// rrdtool nests its elements four deep (xport, meta, legend, entry); one
// level more is allowed, and an element below it stops the reading.
constexpr std::size_t kMaxExportXmlDepth = 5;
// The elements of the largest export (a row and its values, the legends,
// the meta data): one more stops the reading.
constexpr std::size_t kMaxExportXmlElements =
    kMaxExportRows * (1 + kMaxExportSeries) + kMaxExportSeries + 16;

// One exported column: its legend and its (time, value) rows in order; a
// value may be NaN.
struct RRDDataSeries
{
   std::string name;
   std::vector<std::pair<boost::posix_time::ptime, double>> points;
};

// Appends one series per column to the list (expected to be empty), reading
// the output once, as UTF-8 whatever its declaration says, without
// recursion. Row times come from the meta data's start and step; text before
// "<?xml" is skipped. Output without XML, XML that is not well-formed (a
// legend that is not UTF-8 among it), that declares a document type, or that
// nests deeper or holds more elements than the largest export is EPROTO
// "Could not parse XML" with "what" and "xml" (the output cut for a log
// line); meta values that are not whole numbers ("element" names the
// first), fewer legends than columns, a value that is not a number or more
// values in a row than columns ("xml-node" holds the value) are EINVAL "Bad
// cast parsing XML". After a failure the list may hold what was read so far.
core::Error parseDump(const std::string& output, std::vector<RRDDataSeries>* pSeries);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
