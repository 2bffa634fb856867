/*
 * Tests of reading metrics from JSON objects and writing them back. metricFromJson fills a Metric
 * or MultiMetric, checking the kind of each member and the range of the time, and leaves the
 * target unchanged on any fault. metricToJson writes the object form. Times are seconds since the
 * epoch held as reals: reading truncates them to whole seconds, and writing keeps milliseconds.
 * The helpers parse literal JSON text, build times relative to the epoch and compare every field,
 * and expectParameterError checks the category, code and description of a reader error.
 */
#include <monitor/metrics/Metric.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {
namespace {

namespace json = core::json;
using boost::posix_time::ptime;

// The description for any "ts" the date library cannot hold, from just past either end of its span
// to values far outside it.
const char* const kOutOfRange = "'ts' is not a time between the years 1400 and 9999";

// Whole-second offsets from the epoch. Negative offsets give earlier times, and the 64-bit
// argument reaches beyond the 32-bit second range.
ptime epochPlus(std::int64_t seconds)
{
   return ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::seconds(seconds);
}

// Text that does not parse, or is not an object, fails the EXPECT and gives an empty object. The
// case then goes on to the reader and fails there instead of crashing the test.
json::Object object(const std::string& text)
{
   json::Value value;
   EXPECT_TRUE(json::parse(text, &value)) << text;
   return value.type() == json::ObjectType ? value.get_obj() : json::Object();
}

// Every reader fault is code 9 of "jsonrpc"; they differ in the description.
void expectParameterError(const core::Error& error, const std::string& description,
                          const std::string& input)
{
   ASSERT_TRUE(error) << input;
   // Compared by address: the check holds only if the error was made with the very category object
   // that jsonRpcCategory returns.
   EXPECT_EQ(&json::jsonRpcCategory(), &error.code().category()) << input;
   EXPECT_EQ(json::errc::ParameterTypeMismatch, error.code().value()) << input;
   // An empty description means the error must carry no properties at all. The reader gives this
   // for a data element that is not an object.
   if (description.empty())
      EXPECT_TRUE(error.properties().empty()) << input;
   else
      EXPECT_EQ(description, error.getProperty("description")) << input;
}

void expectSame(const Metric& expected, const Metric& actual)
{
   EXPECT_EQ(expected.scope, actual.scope);
   EXPECT_EQ(expected.type, actual.type);
   EXPECT_EQ(expected.unit, actual.unit);
   EXPECT_EQ(expected.ts, actual.ts);
   EXPECT_EQ(expected.name, actual.name);
   EXPECT_EQ(expected.value, actual.value);
}

void expectSame(const MultiMetric& expected, const MultiMetric& actual)
{
   EXPECT_EQ(expected.scope, actual.scope);
   EXPECT_EQ(expected.type, actual.type);
   EXPECT_EQ(expected.unit, actual.unit);
   EXPECT_EQ(expected.ts, actual.ts);
   // ASSERT ends the comparison before the loop could index past the shorter data vector.
   ASSERT_EQ(expected.data.size(), actual.data.size());
   for (std::size_t i = 0; i < expected.data.size(); ++i)
   {
      EXPECT_EQ(expected.data[i].name, actual.data[i].name);
      EXPECT_EQ(expected.data[i].value, actual.data[i].value);
   }
}

// ---------------------------------------------------------------------------
// Reading a single metric

TEST(MetricTests, ReadsSingleMetrics)
{
   struct Case
   {
      const char* input;
      Metric expected;
   };
   // The first case's ts of 60.75 reads as 60, since the fraction of a second is dropped. The last
   // case reads 253402300799.9 as 253402300799, so truncation keeps the last second inside the
   // span instead of rounding past its end.
   const Case cases[] = {
       {R"({"scope":"app.jobs","type":"gauge","unit":"percent","ts":60.75,"name":"queued","value":12.5})",
        Metric("app.jobs", "queued", 12.5, "gauge", "percent", epochPlus(60))},
       // Integers stand for reals, and unknown members are ignored.
       {R"({"scope":"s","type":"counter","unit":"b","ts":60,"name":"n","value":42,"extra":[1]})",
        Metric("s", "n", 42.0, "counter", "b", epochPlus(60))},
       // The fraction is dropped toward zero, before the epoch as well.
       {R"({"scope":"s","type":"t","unit":"u","ts":-1.5,"name":"n","value":-0.25})",
        Metric("s", "n", -0.25, "t", "u", epochPlus(-1))},
       // Contents are never checked, only kinds.
       {R"({"scope":"","type":"","unit":"","ts":0,"name":"","value":0})",
        Metric("", "", 0, "", "", epochPlus(0))},
       // Seconds are 64-bit: past 2038 and before 1901 are real times.
       {R"({"scope":"s","type":"t","unit":"","ts":2147483648,"name":"n","value":1})",
        Metric("s", "n", 1, "t", "", epochPlus(2147483648LL))},
       {R"({"scope":"s","type":"t","unit":"","ts":-2147483649,"name":"n","value":1})",
        Metric("s", "n", 1, "t", "", epochPlus(-2147483649LL))},
       // The ends of the date library's span.
       {R"({"scope":"s","type":"t","unit":"","ts":-17987443200,"name":"n","value":1})",
        Metric("s", "n", 1, "t", "", epochPlus(-17987443200LL))},
       {R"({"scope":"s","type":"t","unit":"","ts":253402300799.9,"name":"n","value":1})",
        Metric("s", "n", 1, "t", "", epochPlus(253402300799LL))},
   };
   // Each case starts from a default Metric, so every compared field must have been set by the
   // reader.
   for (const Case& c : cases)
   {
      Metric metric;
      const core::Error error = metricFromJson(object(c.input), &metric);
      // The error's summary is printed next to the input, so a refused case shows the reader's
      // reason.
      ASSERT_FALSE(error) << c.input << ": " << error.summary();
      expectSame(c.expected, metric);
   }
}

TEST(MetricTests, RefusesFaultySingleMetricsWithTheFirstFault)
{
   struct Case
   {
      const char* input;
      const char* description;
   };
   // Missing members are reported in the order scope, type, unit, ts, name, value. "Scope" counts
   // as missing, so member names are case-sensitive. A JSON null is reported as '<unknown>'. In
   // the case with a real-valued type and no ts, the wrong kind of type is found before ts is even
   // looked for.
   const Case cases[] = {
       {R"({"type":"t","unit":"u","ts":1,"name":"n","value":1})", "no such parameter 'scope'"},
       // Only the first fault is told.
       {R"({"type":"t","unit":"u","ts":1,"value":1})", "no such parameter 'scope'"},
       {R"({"Scope":"s","type":"t","unit":"u","ts":1,"name":"n","value":1})",
        "no such parameter 'scope'"},
       {R"({"scope":"s","unit":"u","ts":1,"name":"n","value":1})", "no such parameter 'type'"},
       {R"({"scope":"s","type":"t","ts":1,"name":"n","value":1})", "no such parameter 'unit'"},
       {R"({"scope":"s","type":"t","unit":"u","name":"n","value":1})", "no such parameter 'ts'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"value":1})", "no such parameter 'name'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"name":"n"})", "no such parameter 'value'"},
       {R"({"scope":7,"type":"t","unit":"u","ts":1,"name":"n","value":1})",
        "expected '<String>'; got '<Integer>'"},
       {R"({"scope":"s","type":null,"unit":"u","ts":1,"name":"n","value":1})",
        "expected '<String>'; got '<unknown>'"},
       {R"({"scope":"s","type":"t","unit":[],"ts":1,"name":"n","value":1})",
        "expected '<String>'; got '<Array>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":"60","name":"n","value":1})",
        "expected '<Real>'; got '<String>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"name":{},"value":1})",
        "expected '<String>'; got '<Object>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"name":"n","value":true})",
        "expected '<Real>'; got '<Boolean>'"},
       {R"({"scope":"s","type":1.5,"unit":"u","name":"n","value":1})",
        "expected '<String>'; got '<Real>'"},
       // A time the date library cannot hold is a mistyped "ts".
       {R"({"scope":"s","type":"t","unit":"u","ts":1e300,"name":"n","value":1})", kOutOfRange},
       {R"({"scope":"s","type":"t","unit":"u","ts":-1e300,"name":"n","value":1})", kOutOfRange},
       {R"({"scope":"s","type":"t","unit":"u","ts":253402300800,"name":"n","value":1})",
        kOutOfRange},
       {R"({"scope":"s","type":"t","unit":"u","ts":-17987443201,"name":"n","value":1})",
        kOutOfRange},
       {R"({"scope":"s","type":"t","unit":"u","ts":9223372036854775807,"name":"n","value":1})",
        kOutOfRange},
       {R"({"scope":"s","type":"t","unit":"u","ts":18446744073709551615,"name":"n","value":1})",
        kOutOfRange},
       // The time is converted after name and value are read.
       {R"({"scope":"s","type":"t","unit":"u","ts":1e300,"value":1})", "no such parameter 'name'"},
   };
   for (const Case& c : cases)
   {
      // The target is filled beforehand and must compare equal afterwards. This shows the reader
      // writes nothing until every member has passed its check.
      const Metric before("old.scope", "old", 3, "gauge", "ms", epochPlus(5));
      Metric metric = before;
      expectParameterError(metricFromJson(object(c.input), &metric), c.description, c.input);
      expectSame(before, metric);
   }
}

// ---------------------------------------------------------------------------
// Reading a multi-valued metric

TEST(MetricTests, ReadsMultiMetricsInArrayOrder)
{
   struct Case
   {
      const char* input;
      MultiMetric expected;
   };
   // Data keeps array order and repeated names (b, a, b), and unknown element members such as "x"
   // are ignored; ts 60.9 reads as 60.
   const Case cases[] = {
       {R"({"scope":"system.load","type":"gauge","unit":"","ts":60.9,"data":[]})",
        MultiMetric("system.load", {}, "gauge", "", epochPlus(60))},
       {R"({"scope":"s","type":"t","unit":"u","ts":-1.5,"data":[{"name":"b","value":2},)"
        R"({"name":"a","value":0.5,"x":null},{"name":"b","value":-3}]})",
        MultiMetric("s", {{"b", 2}, {"a", 0.5}, {"b", -3}}, "t", "u", epochPlus(-1))},
   };
   for (const Case& c : cases)
   {
      // A default target again, so an element count of zero or three must come from the input.
      MultiMetric metric;
      const core::Error error = metricFromJson(object(c.input), &metric);
      ASSERT_FALSE(error) << c.input << ": " << error.summary();
      expectSame(c.expected, metric);
   }
}

TEST(MetricTests, RefusesFaultyMultiMetricsWithTheFirstFault)
{
   struct Case
   {
      const char* input;
      const char* description; // empty: an error without properties
   };
   // The data member is looked for only after scope, type, unit and ts. Elements are checked in
   // order, and the first one that is not an object gives an error with no description. The last
   // case shows that the range of ts is checked only after the data array has been read.
   const Case cases[] = {
       {R"({"scope":"s","type":"t","unit":"u","ts":1})", "no such parameter 'data'"},
       {R"({"type":"t","unit":"u","ts":1,"data":[]})", "no such parameter 'scope'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":"1","data":[]})",
        "expected '<Real>'; got '<String>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":{}})",
        "expected '<Array>'; got '<Object>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":null})",
        "expected '<Array>'; got '<unknown>'"},
       // The number stops the reader before the third element is looked at.
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[{"name":"a","value":1},3,{"name":"b"}]})",
        ""},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[null]})", ""},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[[]]})", ""},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[{"name":"a","value":1},{"value":2}]})",
        "no such parameter 'name'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[{"name":"a"}]})",
        "no such parameter 'value'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1,"data":[{"name":"a","value":"1"}]})",
        "expected '<Real>'; got '<String>'"},
       {R"({"scope":"s","type":"t","unit":"u","ts":1e300,"data":[{"name":"a","value":1}]})",
        kOutOfRange},
   };
   for (const Case& c : cases)
   {
      // A target holding one value, so a reader that cleared or appended to data before failing
      // would break expectSame.
      const MultiMetric before("old.scope", {{"x", 1}}, "gauge", "ms", epochPlus(5));
      MultiMetric metric = before;
      expectParameterError(metricFromJson(object(c.input), &metric), c.description, c.input);
      expectSame(before, metric);
   }
}

// ---------------------------------------------------------------------------
// Writing

TEST(MetricTests, WritesTheFormAPeerPosts)
{
   // The metric is read first, so the written form comes from a read metric; its ts of 60.75 is
   // written back as 60.
   Metric metric;
   ASSERT_FALSE(metricFromJson(
       object(
           R"({"scope":"app.jobs","type":"gauge","unit":"percent","ts":60.75,"name":"queued","value":12.5})"),
       &metric));
   // Members come out sorted by name, and every real is written with sixteen significant digits,
   // whether 60 or 12.5.
   EXPECT_EQ(R"({"name":"queued","scope":"app.jobs","ts":60.00000000000000,"type":"gauge",)"
             R"("unit":"percent","value":12.50000000000000})",
             json::write(json::Value(metricToJson(metric))));

   // Repeated names are written in order, and a time before the epoch is written as a negative
   // number of seconds.
   const MultiMetric multiMetric("system.load", {{"1min", 0.5}, {"1min", 2}}, "gauge", "",
                                 epochPlus(-1));
   EXPECT_EQ(R"({"data":[{"name":"1min","value":0.5000000000000000},)"
             R"({"name":"1min","value":2.000000000000000}],"scope":"system.load",)"
             R"("ts":-1.000000000000000,"type":"gauge","unit":""})",
             json::write(json::Value(metricToJson(multiMetric))));
}

TEST(MetricTests, WrittenTimesHaveMillisecondResolution)
{
   struct Case
   {
      ptime time;
      double seconds;
   };
   // 60 s plus 250999 µs is written as 60.25: the 999 µs below a whole millisecond are dropped,
   // not rounded. Likewise -2 s plus 999 µs, which is -1.999001 s, becomes -1.999.
   const Case cases[] = {
       {epochPlus(60) + boost::posix_time::microseconds(250999), 60.25},
       {epochPlus(1709647629) + boost::posix_time::microseconds(1500), 1709647629.001},
       // Whole milliseconds are truncated toward zero.
       {epochPlus(-2) + boost::posix_time::microseconds(999), -1.999},
   };
   for (const Case& c : cases)
   {
      const json::Object written = metricToJson(Metric("s", "n", 1, "t", "", c.time));
      const json::Value& ts = written.at("ts");
      // The time must be written as a JSON real even when it is a whole number.
      ASSERT_EQ(json::RealType, ts.type());
      // A near-equality check, because values such as 1709647629.001 have no exact binary form.
      EXPECT_DOUBLE_EQ(c.seconds, ts.get_real());
   }
}

TEST(MetricTests, WholeSecondMetricsSurviveAJsonRoundTrip)
{
   // Whole-second times are used because reading drops fractions; any fraction would come back
   // truncated and fail the comparison.
   const Metric metric("a.b", "c", 1234.5, "counter", "req", epochPlus(2000000000));
   Metric single;
   ASSERT_FALSE(metricFromJson(metricToJson(metric), &single));
   expectSame(metric, single);

   // Repeated names and a time one day before the epoch must both survive writing and reading
   // back.
   const MultiMetric multiMetric("a.b", {{"x", 1}, {"y", -2.5}, {"x", 3}}, "gauge", "",
                                 epochPlus(-86400));
   MultiMetric multi;
   ASSERT_FALSE(metricFromJson(metricToJson(multiMetric), &multi));
   expectSame(multiMetric, multi);
}

} // namespace
} // namespace metrics
} // namespace monitor
} // namespace vexmoor
