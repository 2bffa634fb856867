// The simplest metric backend: every metric is printed at once as text on
// the process's standard error, whole lines flushed one by one. It keeps no
// state; call it on the service thread like every backend.
#ifndef VEXMOOR_MONITOR_METRICS_STDERR_BACKEND_HPP
#define VEXMOOR_MONITOR_METRICS_STDERR_BACKEND_HPP

#include <monitor/metrics/Backend.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

// A single metric is one line «scope::name value (unit) - time»; a group is
// a line «scope (unit) - time» followed by «   name=value» per item. The
// unit's parentheses are left out when it is empty.
class StderrBackend : public Backend
{
public:
   void submit(const Metric& metric) override;
   void submit(const MultiMetric& multiMetric) override;
};

} // namespace metrics
} // namespace monitor
} // namespace vexmoor

#endif
