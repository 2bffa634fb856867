// A metric backend as three callbacks: submit a metric, submit a group, and
// an optional periodic poll. The record holds no state; its callbacks are
// bound to a backend object that its owner (the entry point) keeps alive for
// as long as the record is connected. Called on the service thread only.
#ifndef VEXMOOR_MONITOR_METRICS_METRIC_BACKEND_HPP
#define VEXMOOR_MONITOR_METRICS_METRIC_BACKEND_HPP

#include <functional>

#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {

struct MetricBackend
{
   MetricBackend(const metrics::MetricHandler& submitMetric,
                 const metrics::MultiMetricHandler& submitMultiMetric,
                 const std::function<void()>& poll)
       : submitMetric(submitMetric), submitMultiMetric(submitMultiMetric), poll(poll)
   {}

   // Both always set.
   metrics::MetricHandler submitMetric;
   metrics::MultiMetricHandler submitMultiMetric;
   // Empty when the backend has no periodic work; an empty poll is never
   // scheduled.
   std::function<void()> poll;
};

} // namespace monitor
} // namespace vexmoor

#endif
