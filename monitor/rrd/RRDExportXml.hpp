// The reader of the XML that rrdtool's "xport" prints: series by column,
// points by row. Pure functions of their arguments; any thread may call.
#ifndef VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP
#define VEXMOOR_MONITOR_RRD_RRD_EXPORT_XML_HPP

#include <cstddef>
#include <string>
#include <string_view>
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
// rrdtool nests its elements four deep (xport, meta, legend, entry): five
// levels with the document. Each level is a recursion of rapidxml's, so a
// document nested deeper is refused before it is parsed.
constexpr std::size_t kMaxExportXmlDepth = 5;
// The elements of the largest export (a row and its values, the legends,
// the meta data), and so the most nodes rapidxml allocates for one.
constexpr std::size_t kMaxExportXmlNodes =
    kMaxExportRows * (1 + kMaxExportSeries) + kMaxExportSeries + 16;

// How deep rapidxml nests the elements of a text and how many nodes it
// allocates for them, read as rapidxml reads it, without recursion or
// allocation. What rrdtool prints is read: elements, text, comments and
// processing instructions (the declaration among them).
struct XmlShape
{
   std::size_t depth = 0;
   std::size_t nodes = 0;
};
// False for a text that rapidxml would refuse, or that holds what rrdtool
// never prints (attributes, CDATA, a doctype, a NUL byte, where rapidxml
// would stop reading); the shape is then what was read so far. A text read
// whole nests in rapidxml exactly as deep, in as many nodes.
bool readXmlShape(std::string_view text, XmlShape* pShape);

// Whether the text is UTF-8 throughout (no overlong forms, surrogates or
// code points above U+10FFFF), so that it may stand in JSON text as it is.
bool isUtf8(std::string_view text);

// One exported column: its legend and its (time, value) rows in order; a
// value may be NaN.
struct RRDDataSeries
{
   std::string name;
   std::vector<std::pair<boost::posix_time::ptime, double>> points;
};

// Appends one series per column to the list (expected to be empty). Row
// times come from the meta data's start and step; text before "<?xml" is
// skipped. Output without XML, XML that does not parse, or XML nested deeper
// or with more nodes than the largest export's is EPROTO "Could not parse
// XML" with "what" and "xml" (the output cut for a log line); meta values
// that are not whole numbers, fewer legends than columns, a legend that is
// not UTF-8, a value that is not a number or more values in a row than
// columns are EINVAL "Bad cast parsing XML". After a failure the list may
// hold what was read so far.
core::Error parseDump(const std::string& output, std::vector<RRDDataSeries>* pSeries);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
