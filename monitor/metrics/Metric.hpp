// Metric values as they travel from peers and collectors to the backends,
// and their JSON form. Plain values: copies share nothing, and each value
// belongs to the thread that holds it; the JSON functions keep no state.
#ifndef VEXMOOR_MONITOR_METRICS_METRIC_HPP
#define VEXMOOR_MONITOR_METRICS_METRIC_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// What every metric has. "scope" is a dotted name from which the backends
// build file names and Graphite paths; "type" is free text of which only
// "counter" (any case) means something, to the RRD backend.
struct MetricBase
{
   MetricBase() = default;
   MetricBase(const std::string& scope, const std::string& type, const std::string& unit,
              const boost::posix_time::ptime& ts);

   std::string scope;
   std::string type;
   std::string unit;
   // UTC. Read from JSON it holds whole seconds.
   boost::posix_time::ptime ts;
};

struct MetricData
{
   std::string name;
   double value = 0;
};

struct Metric : public MetricBase
{
   Metric() = default;
   // The same order as MultiMetric's constructor, with the name and value in
   // place of the list.
   Metric(const std::string& scope, const std::string& name, double value, const std::string& type,
          const std::string& unit, const boost::posix_time::ptime& ts);

   std::string name;
   double value = 0;
};

// The order of "data" is kept from construction to every backend; the list
// may be empty and its names may repeat.
struct MultiMetric : public MetricBase
{
   MultiMetric() = default;
   MultiMetric(const std::string& scope, std::vector<MetricData> data, const std::string& type,
               const std::string& unit, const boost::posix_time::ptime& ts);

   std::vector<MetricData> data;
};

// Read the members in the order scope, type, unit, ts, then name and value
// (or data and its elements) and return the first fault as a "jsonrpc" error
// of code 9; the destination is changed only on success.
core::Error metricFromJson(const core::json::Object& object, Metric* pMetric);
core::Error metricFromJson(const core::json::Object& object, MultiMetric* pMultiMetric);

// The form a peer posts, with "ts" as real seconds of millisecond resolution.
core::json::Object metricToJson(const Metric& metric);
core::json::Object metricToJson(const MultiMetric& multiMetric);

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
