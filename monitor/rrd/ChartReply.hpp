// The body of an export's reply: its series as JSON text in the layout of
// the JSON writer's indented form (json::writeFormatted), written straight
// into one text, a series at a time. No I/O; a writer serves one reply on
// one thread.
#ifndef VEXMOOR_MONITOR_RRD_CHART_REPLY_HPP
#define VEXMOOR_MONITOR_RRD_CHART_REPLY_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <monitor/rrd/RRDExportXml.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// How a point is written: [milliseconds, value] (Flot) with NaN as 0 or as
// "NaN", or {"x": seconds, "y": value} (Rickshaw) with NaN as 0. Times are
// reals with whole milliseconds, values reals.
enum class ChartPoints
{
   Flot,
   FlotKeepingNan,
   Rickshaw
};

// The form of a reply: the key of each series' name ("label" for Flot,
// "name" for Rickshaw) and the form of its points.
struct ChartForm
{
   const char* labelKey;
   ChartPoints points;
};

// The reply is an array of one object per series, in order: {"data": the
// points, <labelKey>: the name}, an empty array for no series.
class ChartReplyWriter
{
public:
   explicit ChartReplyWriter(const ChartForm& form) : form_(form) {}

   // The most bytes the reply of the series takes, to be reserved up front.
   std::size_t capacity(const std::vector<RRDDataSeries>& series) const;
   // Appends the next series to the reply, which begins with the first.
   void appendSeries(const RRDDataSeries& series, std::string* pReply);
   // Appends what ends the reply after the last series.
   void finish(std::string* pReply) const;

private:
   // The text of a time, kept by the index of its point: the series of an
   // export share their row times, so each is converted once.
   struct TimeText
   {
      boost::posix_time::ptime time;
      std::string text;
   };

   void appendTime(std::size_t index, const boost::posix_time::ptime& time, std::string* pReply);

   ChartForm form_;
   std::size_t written_ = 0;
   std::vector<TimeText> times_;
};

// The whole reply at once.
std::string chartReply(const std::vector<RRDDataSeries>& series, const ChartForm& form);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
