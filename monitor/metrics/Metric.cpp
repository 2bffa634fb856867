/*
 * Builds metric values and converts them to and from JSON objects. Both readers go through one
 * template that reads the shared members, lets a per-type callback read the rest, and converts the
 * time last. Both writers start from one object holding the shared members and add the type's own.
 * A reader works on a local copy, so a failed read leaves the caller's metric as it was.
 */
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

// The members every metric has, then the rest, then the time's conversion, so
// that the fault reported is the first in member order; the destination is
// written only when all of it has been read.
template <typename MetricType, typename ReadRest>
Error readMetric(const json::Object& object, MetricType* pMetric, const ReadRest& readRest)
{
   // Filled locally and moved out only at the end, so a fault in, say, the second data item leaves
   // *pMetric untouched rather than half read.
   MetricType metric;
   double seconds = 0;
   Error error = json::readObject(object, "scope", &metric.scope, "type", &metric.type);
   if (!error)
      error = json::readObject(object, "unit", &metric.unit, "ts", &seconds);
   if (!error)
      error = readRest(&metric);
   // ts is first read as a plain number and converted only here, after the rest, so a bad name or
   // value is reported before a bad time.
   if (!error)
      error = json::timeFromEpochSeconds("ts", seconds, &metric.ts);
   if (!error)
      *pMetric = std::move(metric);
   return error;
}

json::Object metricBaseToJson(const MetricBase& metric)
{
   json::Object object;
   object["scope"] = metric.scope;
   object["type"] = metric.type;
   object["unit"] = metric.unit;
   // Written as seconds since the epoch, the same unit in which the readers take ts.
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
   // Name and value are read only after scope, type, unit and ts were good, so their faults come
   // after those in member order.
   return readMetric(object, pMetric, [&object](Metric* pRead) {
      return json::readObject(object, "name", &pRead->name, "value", &pRead->value);
   });
}

Error metricFromJson(const json::Object& object, MultiMetric* pMultiMetric)
{
   return readMetric(object, pMultiMetric, [&object](MultiMetric* pRead) -> Error {
      // Not copied: a group may hold a great many items.
      const json::Array* pItems = nullptr;
      Error error = json::readObject(object, "data", &pItems);
      if (error)
         return error;

      // Reserved from the array's size. On a fault the partly filled list is dropped along with
      // the local metric in readMetric.
      pRead->data.reserve(pItems->size());
      for (const json::Value& item : *pItems)
      {
         // An item that is not an object fails the whole group at once, and none of the items read
         // before it are kept.
         if (item.type() != json::ObjectType)
            return Error(json::errc::ParameterTypeMismatch, ERROR_LOCATION);
         MetricData entry;
         // Each item must have both name and value; a missing or mistyped member ends the read
         // with that error.
         error = json::readObject(item.get_obj(), "name", &entry.name, "value", &entry.value);
         if (error)
            return error;
         pRead->data.push_back(std::move(entry));
      }
      return Success();
   });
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
