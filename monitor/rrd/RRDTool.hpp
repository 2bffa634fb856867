// The RRD metric backend: every metric is kept in a round-robin database
// file of its own in the RRD directory, created when missing and updated
// through the rrdtool pipe session. The entry point owns the one RRDTool for
// the life of the process; everything runs on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_HPP

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>

#include <monitor/metrics/Metric.hpp>
#include <monitor/metrics/MetricBackend.hpp>
#include <monitor/rrd/RRDToolCommands.hpp>
#include <monitor/rrd/RRDToolSession.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

class RRDTool : boost::noncopyable
{
public:
   // Refused names logged so far; when full it starts over, so that a peer
   // inventing names cannot grow it.
   static constexpr std::size_t kMaxRememberedRefusedNames = 1000;

   // rrdtoolPath: a path, or a bare name looked up on the search path.
   RRDTool(const std::string& rrdtoolPath, const core::FilePath& rrdDir,
           const RRDToolSession::Clock& clock = RRDToolSession::Clock());

   // Starts the rrdtool child; the "cd" into the RRD directory goes out with
   // the first poll. On failure the backend must not be registered.
   [[nodiscard]] core::Error initialize();
   void submitCommand(const Command& command, const ResponseCallback& callback);
   // Meant to be called every second, the first time at once.
   void poll();

   // Metrics whose names may not reach rrdtool are skipped (logged once per
   // name); so is everything while the RRD directory cannot be entered.
   void submitMetric(const metrics::Metric& metric);
   void submitMultiMetric(const metrics::MultiMetric& multiMetric);

   core::FilePath rrdPathForMetric(const metrics::Metric& metric) const;
   core::FilePath rrdPathForMetric(const metrics::MultiMetric& multiMetric) const;

   const FileLayout& layout() const { return layout_; }
   const RRDToolSession& session() const { return session_; }

private:
   template <typename MetricType> void doSubmitMetric(const MetricType& metric);
   template <typename MetricType> bool refuseNames(const MetricType& metric);

   void createRRDFileForMetric(const core::FilePath& path, const metrics::Metric& metric);
   void createRRDFileForMetric(const core::FilePath& path, const metrics::MultiMetric& multiMetric);
   void createRRDFile(const core::FilePath& path, const metrics::MetricBase& metric,
                      const std::vector<std::string>& dataSources);
   void updateRRDFile(const core::FilePath& path, const metrics::Metric& metric);
   void updateRRDFile(const core::FilePath& path, const metrics::MultiMetric& multiMetric);
   void updateRRDFile(const core::FilePath& path, const metrics::MetricBase& metric,
                      const std::vector<double>& values);

   core::FilePath rrdDir_;
   const FileLayout layout_;
   // File names whose "create" is queued or awaits its reply: a second one
   // would wipe the updates that followed the first.
   std::set<std::string> creatingFiles_;
   std::set<std::string> loggedRefusedNames_;
   RRDToolSession session_;
};

// The backend record: both submits and the poll bound to rrdTool, which
// must outlive the record. Register it only after initialize succeeded,
// and schedule its poll every second, the first time at once.
MetricBackend rrdBackend(RRDTool& rrdTool);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
