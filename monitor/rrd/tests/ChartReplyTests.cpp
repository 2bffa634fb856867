#include <monitor/rrd/ChartReply.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <core/DateTime.hpp>
#include <core/json/Json.hpp>

#include "ChartReplyCases.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

namespace json = core::json;

boost::posix_time::ptime at(double seconds)
{
   return core::date_time::timeFromSecondsSinceEpoch(seconds);
}

// The whole reply at once.
std::string chartReply(const std::vector<RRDDataSeries>& series, const ChartForm& form)
{
   ChartReplyWriter writer(form);
   std::string reply;
   reply.reserve(writer.capacity(series));
   for (const RRDDataSeries& one : series)
      writer.appendSeries(one, &reply);
   writer.finish(&reply);
   return reply;
}

// The form a route asks for: Rickshaw's key and points, and NaN kept in
// Flot's points whichever route asks it.
ChartForm formOf(const std::string& route)
{
   const bool rickshaw = route.find("rickshaw") != std::string::npos;
   const bool nanKept = route.find("preserveNan=1") != std::string::npos;
   return ChartForm{rickshaw ? "name" : "label",
                    nanKept ? ChartPoints::FlotKeepingNan
                            : (rickshaw ? ChartPoints::Rickshaw : ChartPoints::Flot)};
}

// rrdtool's output read and written as the endpoint does: the bytes the
// tree writer gave, now JSON throughout.
TEST(ChartReplyTests, RepliesKeepTheirBytes)
{
   for (const chart_test::ReplyCase& c : chart_test::replyCases())
   {
      SCOPED_TRACE(c.name);
      std::vector<RRDDataSeries> series;
      ASSERT_FALSE(parseDump(c.xml, &series));
      const std::string reply = chartReply(series, formOf(c.route));
      if (c.length == 0)
         EXPECT_EQ(c.body, reply);
      else
         EXPECT_EQ(c.length, reply.size());
      json::Value read;
      ASSERT_TRUE(json::parse(reply, &read, json::AfterValue::WhiteSpaceOnly));
      EXPECT_EQ(series.size(), read.get_array().size());
   }
}

// Series made here, for what rrdtool's output never holds: names with
// control bytes, series whose rows differ in time or number, and reals of
// sixteen whole digits; each reply is JSON that says what the series hold.
TEST(ChartReplyTests, EverySeriesIsWrittenAsItIs)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   const std::vector<RRDDataSeries> series = {
       {"a\x01\"b", {{at(600), 1e15}, {at(660), -2.5e15}, {at(720), nan}}},
       // Other times at the same rows, and fewer of them.
       {"later", {{at(6000), 5.5e15}, {at(6060), 9.9999999999999999e14}}},
       {"", {}},
       {"same as the first", {{at(600), 0.5}, {at(660), -0.0}, {at(720), 1e-300}}},
   };
   for (const ChartPoints points :
        {ChartPoints::Flot, ChartPoints::FlotKeepingNan, ChartPoints::Rickshaw})
   {
      const bool rickshaw = points == ChartPoints::Rickshaw;
      const std::string reply = chartReply(series, ChartForm{rickshaw ? "name" : "label", points});
      json::Value read;
      ASSERT_TRUE(json::parse(reply, &read, json::AfterValue::WhiteSpaceOnly)) << reply;
      EXPECT_EQ(reply, json::writeFormatted(read)) << "the layout of the indented writer";
      const json::Array& objects = read.get_array();
      ASSERT_EQ(series.size(), objects.size());
      for (std::size_t k = 0; k < series.size(); ++k)
      {
         const json::Object& object = objects[k].get_obj();
         EXPECT_EQ(series[k].name, object.at(rickshaw ? "name" : "label").get_str());
         const json::Array& data = object.at("data").get_array();
         ASSERT_EQ(series[k].points.size(), data.size());
         for (std::size_t i = 0; i < data.size(); ++i)
         {
            const auto& [time, value] = series[k].points[i];
            const double seconds = core::date_time::secondsSinceEpoch(time);
            const json::Value& x = rickshaw ? data[i].get_obj().at("x") : data[i].get_array()[0];
            const json::Value& y = rickshaw ? data[i].get_obj().at("y") : data[i].get_array()[1];
            EXPECT_EQ(rickshaw ? seconds : seconds * 1000, x.get_real());
            if (std::isnan(value) && points == ChartPoints::FlotKeepingNan)
               EXPECT_EQ("NaN", y.get_str());
            else if (std::isnan(value))
               EXPECT_EQ(0, y.get_int());
            else
               EXPECT_DOUBLE_EQ(value, y.get_real());
         }
      }
   }
}

// What is reserved for a reply holds it, with points at their longest: a
// time of sixteen whole digits of milliseconds and the longest value.
TEST(ChartReplyTests, TheReservedRoomHoldsTheLongestPoints)
{
   RRDDataSeries longest{"\x01\x02", {}};
   for (int i = 0; i < 401; ++i)
      longest.points.emplace_back(at(9223372036854.775 - i), -1.234567890123457e-308);
   const std::vector<RRDDataSeries> series(3, longest);
   for (const ChartForm& form :
        {ChartForm{"label", ChartPoints::Flot}, ChartForm{"name", ChartPoints::Rickshaw}})
   {
      const std::string reply = chartReply(series, form);
      const ChartReplyWriter writer(form);
      EXPECT_LE(reply.size(), writer.capacity(series));
      EXPECT_GE(reply.size() + reply.size() / 50, writer.capacity(series)) << "not far beyond";
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
