// A metric stream whose one backend hands each metric to the test's own
// functions, for the tests of what inserts into a stream (the endpoints, the
// collectors). Used on the thread that inserts, like any stream.
#ifndef VEXMOOR_MONITOR_METRICS_TESTS_CALLING_STREAM_HPP
#define VEXMOOR_MONITOR_METRICS_TESTS_CALLING_STREAM_HPP

#include <functional>
#include <utility>

#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace test {

class CallingStream : public monitor::metrics::Backend
{
public:
   using OnMetric = std::function<void(const monitor::metrics::Metric&)>;
   using OnMultiMetric = std::function<void(const monitor::metrics::MultiMetric&)>;

   // Either may be empty: that kind of metric is then dropped.
   explicit CallingStream(OnMetric onMetric, OnMultiMetric onMultiMetric = nullptr)
       : onMetric_(std::move(onMetric)), onMultiMetric_(std::move(onMultiMetric))
   {}

   monitor::metrics::MetricStream& stream() { return stream_; }

   void submit(const monitor::metrics::Metric& metric) override
   {
      if (onMetric_)
         onMetric_(metric);
   }
   void submit(const monitor::metrics::MultiMetric& multiMetric) override
   {
      if (onMultiMetric_)
         onMultiMetric_(multiMetric);
   }

private:
   const OnMetric onMetric_;
   const OnMultiMetric onMultiMetric_;
   monitor::metrics::MetricStream stream_{{this}};
};

} // namespace test
} // namespace vexmoor

#endif
