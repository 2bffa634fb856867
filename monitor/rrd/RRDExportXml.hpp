// The reader of the XML that rrdtool's "xport" prints: series by column,
// points by row. Pure functions of their arguments; any thread may call.
#ifndef VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP
#define VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// One exported column: its legend and its (time, value) rows in order; a
// value may be NaN.
struct RRDDataSeries
{
   std::string name;
   std::vector<std::pair<boost::posix_time::ptime, double>> points;
};

// Appends one series per column to the list (expected to be empty). Row
// times come from the meta data's start and step; text before "<?xml" is
// skipped. Output without XML, or XML that does not parse, is EPROTO "Could
// not parse XML" with "what" and "xml"; meta values that are not whole
// numbers, fewer legends than columns, a value that is not a number or more
// values in a row than columns are EINVAL "Bad cast parsing XML". After a
// failure the list may hold what was read so far.
core::Error parseDump(const std::string& output, std::vector<RRDDataSeries>* pSeries);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
