// The RRD metric backend: every metric is kept in a round-robin database
// file of its own in the RRD directory, created when missing and updated
// through the rrdtool pipe session, never through a symbolic link. The entry
// point owns the one RRDTool for the life of the process; everything runs on
// the service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_HPP

#include <cstddef>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include <boost/asio/ts/netfwd.hpp>
#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>

#include <monitor/metrics/Backend.hpp>
#include <monitor/metrics/Metric.hpp>
#include <monitor/rrd/RRDToolCommands.hpp>
#include <monitor/rrd/RRDToolSession.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

class RRDTool : public metrics::Backend, boost::noncopyable
{
public:
   // rrdtoolPath: a path, or a bare name looked up on the search path. The
   // rrdtool child is served by ioContext, which must outlive the backend.
   RRDTool(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
           const core::FilePath& rrdDir,
           const RRDToolSession::Settings& settings = RRDToolSession::Settings());

   // Starts the rrdtool child and writes it the "cd" into the RRD directory
   // (RRDToolSession::start). On failure the backend must not be used.
   [[nodiscard]] core::Error initialize();

   // A metric that planMetric refuses is skipped before any path is built,
   // one whose file name is a symbolic link once it is looked at (both logged
   // through core::peerRefusalLog, keyed by the name or the file). While the
   // RRD directory cannot be entered nothing is looked at there, and the
   // session gives the values up.
   void submit(const metrics::Metric& metric) override;
   void submit(const metrics::MultiMetric& multiMetric) override;

   // Through the session: everything queued reaches rrdtool and is answered,
   // and rrdtool ends, before done is called; or what is left is logged.
   void drain(std::function<void()> done) override;
   void stop() override;
   // {values, "RRD value"}: see RRDToolSession::givenUpValues.
   GivenUp givenUp() const override;

   const RRDToolSession& session() const { return session_; }

private:
   // The one handler of the session's responses.
   void onResponse(Reaction reaction, const CommandResponse& response);
   template <typename MetricType> void doSubmitMetric(const MetricType& metric);
   enum class FileUse
   {
      Create,
      Update,
      Refuse
   };
   // The full path of the metric's file (*pPath), named by its plan, and
   // what becomes of it: refused (and logged) when the name cannot be
   // resolved against the directory; updated while its "create" is on its
   // way; else from the one look (lstat) at the name: a symbolic link,
   // anyone's, is refused; a regular file of the daemon's own with data is
   // updated, and anything else of its own made; any other entry of another
   // user is updated as it is, never made again, and never given another mode
   // or owner (logged at WARNING once per file).
   FileUse useOfFile(const MetricPlan& plan, core::FilePath* pPath);

   void createRRDFileForMetric(const core::FilePath& path, const metrics::Metric& metric);
   void createRRDFileForMetric(const core::FilePath& path, const metrics::MultiMetric& multiMetric);
   void createRRDFile(const core::FilePath& path, std::vector<std::string> dataSources);
   void updateRRDFile(const std::string& fileName, const metrics::Metric& metric);
   void updateRRDFile(const std::string& fileName, const metrics::MultiMetric& multiMetric);
   void updateRRDFile(const std::string& fileName, const metrics::MetricBase& metric,
                      const std::vector<double>& values);

   core::FilePath rrdDir_;
   const FileLayout layout_;
   // File names whose "create" is queued or awaits its reply: a second one
   // would wipe the updates that followed the first.
   std::set<std::string> creatingFiles_;
   // Only a user who may write the RRD directory puts a file there; past
   // this many, those files are warned of together.
   static constexpr std::size_t kMaxForeignFilesNamed = 1000;
   const uid_t user_;
   std::unordered_set<std::string> foreignFiles_;
   RRDToolSession session_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
