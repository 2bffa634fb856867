#include <monitor/metrics/Metric.hpp>

#include <utility>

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

MultiMetric::MultiMetric(const std::string& scope, std::vector<MetricData> data,
                         const std::string& type, const std::string& unit,
                         const boost::posix_time::ptime& ts)
    : MetricBase(scope, type, unit, ts), data(std::move(data))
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
   error = json::timeFromEpochSeconds("ts", seconds, &ts);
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

   // Not copied: a group may hold a great many items.
   const json::Array* pItems = nullptr;
   error = json::readObject(object, "data", &pItems);
   if (error)
      return error;

   std::vector<MetricData> data;
   data.reserve(pItems->size());
   for (const json::Value& item : *pItems)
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
   error = json::timeFromEpochSeconds("ts", seconds, &ts);
   if (error)
      return error;

   *pMultiMetric = MultiMetric(scope, std::move(data), type, unit, ts);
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
