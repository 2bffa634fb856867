#include <monitor/metrics/Metric.hpp>

#include <core/DateTime.hpp>
#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

using core::Error;
using core::Success;
namespace json = core::json;

MetricBase::MetricBase(const std::string& scope, const std::string& type, const std::string& unit,
                       const boost::posix_time::ptime& ts)
    : scope(scope), type(type), unit(unit), ts(ts)
{}

Metric::Metric(const std::string& scope, const std::string& name, double value,
               const std::string& type, const std::string& unit, const boost::posix_time::ptime& ts)
    : MetricBase(scope, type, unit, ts), name(name), value(value)
{}

MultiMetric::MultiMetric(const std::string& scope, const std::vector<MetricData>& data,
                         const std::string& type, const std::string& unit,
                         const boost::posix_time::ptime& ts)
    : MetricBase(scope, type, unit, ts), data(data)
{}

namespace {

Error metricBaseFromJson(const json::Object& object, std::string* pScope, std::string* pType,
                         std::string* pUnit, double* pSeconds)
{
   Error error = json::readObject(object, "scope", pScope, "type", pType);
   if (error)
      return error;
   return json::readObject(object, "unit", pUnit, "ts", pSeconds);
}

// JSON cannot carry NaN or infinity, but a peer can post 1e300. A time the
// date library cannot hold is a mistyped "ts" like any other, so the peer is
// answered 400 rather than the value reaching the backends. The whole
// seconds stay 64-bit: the span is the date library's, not a 32-bit count.
Error timeFromJsonSeconds(double seconds, boost::posix_time::ptime* pTime)
{
   const boost::posix_time::ptime time = core::date_time::timeFromSecondsSinceEpoch(seconds);
   if (time.is_special())
   {
      Error error(json::errc::ParameterTypeMismatch, ERROR_LOCATION);
      error.addProperty("description", "'ts' is not a time between the years 1400 and 9999");
      return error;
   }
   *pTime = time;
   return Success();
}

json::Object metricBaseToJson(const MetricBase& metric)
{
   json::Object object;
   object["scope"] = metric.scope;
   object["type"] = metric.type;
   object["unit"] = metric.unit;
   object["ts"] = core::date_time::secondsSinceEpoch(metric.ts);
   return object;
}

json::Value toMetricDataJson(const MetricData& item)
{
   json::Object object;
   object["name"] = item.name;
   object["value"] = item.value;
   return json::Value(std::move(object));
}

} // anonymous namespace

Error metricFromJson(const json::Object& object, Metric* pMetric)
{
   std::string scope, type, unit;
   double seconds = 0;
   Error error = metricBaseFromJson(object, &scope, &type, &unit, &seconds);
   if (error)
      return error;

   std::string name;
   double value = 0;
   error = json::readObject(object, "name", &name, "value", &value);
   if (error)
      return error;

   boost::posix_time::ptime ts;
   error = timeFromJsonSeconds(seconds, &ts);
   if (error)
      return error;

   *pMetric = Metric(scope, name, value, type, unit, ts);
   return Success();
}

Error metricFromJson(const json::Object& object, MultiMetric* pMultiMetric)
{
   std::string scope, type, unit;
   double seconds = 0;
   Error error = metricBaseFromJson(object, &scope, &type, &unit, &seconds);
   if (error)
      return error;

   json::Array items;
   error = json::readObject(object, "data", &items);
   if (error)
      return error;

   std::vector<MetricData> data;
   data.reserve(items.size());
   for (const json::Value& item : items)
   {
      if (item.type() != json::ObjectType)
         return Error(json::errc::ParameterTypeMismatch, ERROR_LOCATION);
      MetricData entry;
      error = json::readObject(item.get_obj(), "name", &entry.name, "value", &entry.value);
      if (error)
         return error;
      data.push_back(std::move(entry));
   }

   boost::posix_time::ptime ts;
   error = timeFromJsonSeconds(seconds, &ts);
   if (error)
      return error;

   *pMultiMetric = MultiMetric(scope, data, type, unit, ts);
   return Success();
}

json::Object metricToJson(const Metric& metric)
{
   json::Object object = metricBaseToJson(metric);
   object["name"] = metric.name;
   object["value"] = metric.value;
   return object;
}

json::Object metricToJson(const MultiMetric& multiMetric)
{
   json::Object object = metricBaseToJson(multiMetric);
   json::Array data;
   data.reserve(multiMetric.data.size());
   for (const MetricData& item : multiMetric.data)
      data.push_back(toMetricDataJson(item));
   object["data"] = std::move(data);
   return object;
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
