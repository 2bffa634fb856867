// The body of an export's reply: its series as JSON text in the layout of
// the JSON writer's indented form (json::writeFormatted), written straight
// into one text a series at a time. No I/O; a writer serves one reply.
#ifndef VEXMOOR_MONITOR_RRD_CHART_REPLY_HPP
#define VEXMOOR_MONITOR_RRD_CHART_REPLY_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <monitor/rrd/RRDExportXml.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// A point as [milliseconds, value] (Flot) with NaN as 0 or as "NaN", or as
// {"x": seconds, "y": value} (Rickshaw) with NaN as 0; times and values are
// reals.
enum class ChartPoints
{
   Flot,
   FlotKeepingNan,
   Rickshaw
};

// labelKey: the key of each series' name, "label" (Flot) or "name".
struct ChartForm
{
   const char* labelKey;
   ChartPoints points;
};

// The reply is an array of one object per series, in order: {"data": its
// points, <labelKey>: its name}.
class ChartReplyWriter
{
public:
   explicit ChartReplyWriter(const ChartForm& form) : form_(form) {}

   // The most bytes the reply of the series takes, to be reserved up front.
   std::size_t capacity(const std::vector<RRDDataSeries>& series) const;
   // The reply is each series appended in order, then finish.
   void appendSeries(const RRDDataSeries& series, std::string* pReply);
   void finish(std::string* pReply) const;

private:
   void appendTime(std::size_t index, const boost::posix_time::ptime& time, std::string* pReply);

   ChartForm form_;
   std::size_t written_ = 0;
   // The text of each point's time by its index: the series of an export
   // share their rows, so a row's time is converted once.
   std::vector<std::pair<boost::posix_time::ptime, std::string>> times_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
