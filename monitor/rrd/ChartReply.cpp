#include <monitor/rrd/ChartReply.hpp>

#include <cmath>

#include <core/DateTime.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace json = core::json;

namespace {

// Four blanks a level, " : " after a key, members in key order. A point
// stands at the third level, in an array of a series object in the reply's
// array.
constexpr const char* kPointIndent = "            ";
constexpr const char* kPointMemberIndent = "                ";
// The most a point takes, indentation and separator included, with two
// reals of 18 and 23 characters (a time and any value; NaN takes fewer).
constexpr std::size_t kMaxFlotPointBytes = 105;
constexpr std::size_t kMaxRickshawPointBytes = 117;
// The most a series object takes beside its points and its name.
constexpr std::size_t kMaxSeriesBytes = 64;

} // anonymous namespace

std::size_t ChartReplyWriter::capacity(const std::vector<RRDDataSeries>& series) const
{
   const std::size_t pointBytes =
       form_.points == ChartPoints::Rickshaw ? kMaxRickshawPointBytes : kMaxFlotPointBytes;
   std::size_t size = 4;
   // A name's byte may be escaped as six.
   for (const RRDDataSeries& one : series)
      size += kMaxSeriesBytes + 6 * one.name.size() + pointBytes * one.points.size();
   return size;
}

void ChartReplyWriter::appendTime(std::size_t index, const boost::posix_time::ptime& time,
                                  std::string* pReply)
{
   if (index >= times_.size())
      times_.resize(index + 1);
   auto& [knownTime, text] = times_[index];
   if (text.empty() || knownTime != time)
   {
      knownTime = time;
      text.clear();
      json::appendReal(form_.points == ChartPoints::Rickshaw
                           ? core::date_time::secondsSinceEpoch(time)
                           : core::date_time::millisecondsSinceEpoch(time),
                       &text);
   }
   *pReply += text;
}

void ChartReplyWriter::appendSeries(const RRDDataSeries& series, std::string* pReply)
{
   const bool rickshaw = form_.points == ChartPoints::Rickshaw;
   const char* const brackets = rickshaw ? "{}" : "[]";
   *pReply += written_++ == 0 ? "[\n    " : ",\n    ";
   *pReply += "{\n        \"data\" : [\n";
   for (std::size_t i = 0; i < series.points.size(); ++i)
   {
      const auto& [time, value] = series.points[i];
      *pReply += kPointIndent;
      *pReply += brackets[0];
      *pReply += '\n';
      *pReply += kPointMemberIndent;
      if (rickshaw)
         *pReply += "\"x\" : ";
      appendTime(i, time, pReply);
      *pReply += ",\n";
      *pReply += kPointMemberIndent;
      if (rickshaw)
         *pReply += "\"y\" : ";
      if (!std::isnan(value))
         json::appendReal(value, pReply);
      else
         *pReply += form_.points == ChartPoints::FlotKeepingNan ? "\"NaN\"" : "0";
      *pReply += '\n';
      *pReply += kPointIndent;
      *pReply += brackets[1];
      *pReply += i + 1 == series.points.size() ? "\n" : ",\n";
   }
   *pReply += "        ],\n        ";
   json::appendQuoted(form_.labelKey, pReply);
   *pReply += " : ";
   json::appendQuoted(series.name, pReply);
   *pReply += "\n    }";
}

void ChartReplyWriter::finish(std::string* pReply) const
{
   *pReply += written_ == 0 ? "[\n]" : "\n]";
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
