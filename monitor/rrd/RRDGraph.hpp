// Chart data read back from the RRD files: one rrdtool child per request,
// run in the RRD directory, in a process group of its own that ends with it. The service's chart
// route runs "xport" (dump) for data series; "graph" (render, a PNG) serves only the PNG handler,
// which no route reaches. The HTTP service owns the runner; its children are
// read, timed and reaped on the service's event loop, whose thread runs the
// runner and every completion.
#ifndef VEXMOOR_MONITOR_RRD_RRD_GRAPH_HPP
#define VEXMOOR_MONITOR_RRD_RRD_GRAPH_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// One data definition: "<kind>:<vname>=<rrdName>.rrd:<dsName>:<cf>". Nothing
// is checked here; whoever takes the fields from a peer checks them first.
struct RRDGraphData
{
   std::string kind;
   std::string vname;
   // Relative to the RRD directory, without ".rrd".
   std::string rrdName;
   std::string dsName;
   std::string cf;
};

struct RRDBaseOptions
{
   // rrdtool time specifications; empty ones are left to rrdtool.
   std::string start;
   std::string end;
   // Seconds per row; passed on only when above 0.
   int step = -1;
   std::vector<RRDGraphData> data;
};

struct RRDGraphXport
{
   std::string vname;
   std::string legend;
};

struct RRDDumpOptions : RRDBaseOptions
{
   // Passed on only when above 0.
   int maxRows = 400;
   // Asks rrdtool for JSON instead of XML, which parseDump cannot read.
   bool json = false;
   // Not for rrdtool: tells the endpoint how to write NaN values.
   bool preserveNan = false;
   std::vector<RRDGraphXport> xports;
};

struct RRDGraphArea
{
   std::string vname;
   std::string color;
   std::string legend;
   bool stack = false;
};

struct RRDGraphLine
{
   int width = 1;
   std::string vname;
   // Written right after the variable name, so it carries its own "#".
   std::string color;
   std::string legend;
   bool stack = false;
};

struct RRDGraphPrint
{
   std::string vname;
   std::string format;
};

struct RRDGraphOptions : RRDBaseOptions
{
   std::string title;
   std::string verticalLabel;
   int height = 250;
   int width = 800;
   std::string upperLimit;
   std::string lowerLimit;
   bool rigid = false;
   bool slope = false;
   std::vector<RRDGraphArea> areas;
   std::vector<RRDGraphLine> lines;
   std::vector<RRDGraphPrint> prints;
};

using RRDCompletion = std::function<void(const core::system::ProcessResult&)>;

// Bounds on the children a runner keeps: its requests come from peers that
// need no shared secret, so neither their number nor their run time may grow.
struct RRDGraphLimits
{
   // Asynchronous runs at a time; one more is refused with a busy error.
   static constexpr std::size_t kMaxConcurrentRuns = 4;
   // Asynchronous runs of one user at a time (the uid of the peer that
   // asked), so that one user cannot hold every slot: one more of theirs is
   // refused with the same busy error while the others' slots stay free.
   static constexpr std::size_t kMaxConcurrentRunsPerUser = 2;
   // A child still running after this long is terminated; its completion
   // gets a failed result that says so.
   static constexpr std::chrono::milliseconds kRunTimeout{30000};
   // A run refused because the RRD backend holds a file's lock for an
   // update (rrdtool does not wait for it) is started again after this
   // delay, doubled each time, up to this many runs in all (150 ms of
   // pauses): an update holds the lock for a few milliseconds.
   static constexpr std::chrono::milliseconds kFirstLockRetryDelay{10};
   static constexpr unsigned kMaxLockTries = 5;
   // A run stopped at its time limit gets SIGTERM, and SIGKILL this much
   // later if it has not ended by then: rrdtool ends at once, a wrapper in
   // its place may want a moment to clean up.
   static constexpr std::chrono::milliseconds kStopGrace{1000};

   std::size_t maxConcurrentRuns = kMaxConcurrentRuns;
   std::size_t maxConcurrentRunsPerUser = kMaxConcurrentRunsPerUser;
   std::chrono::milliseconds runTimeout = kRunTimeout;
   std::chrono::milliseconds stopGrace = kStopGrace;
};

struct RRDGraphRuns;

class RRDGraph
{
public:
   // rrdtoolPath: a path, or a name looked up on the search path, resolved as
   // the RRD writer resolves it. The io_context must outlive every run.
   RRDGraph(const std::string& rrdtoolPath, const std::string& rrdDir,
            boost::asio::io_context& ioContext, const RRDGraphLimits& limits = RRDGraphLimits());
   RRDGraph(const RRDGraph&) = delete;
   RRDGraph& operator=(const RRDGraph&) = delete;

   // dump runs "rrdtool xport" (the XML that parseDump reads), render runs
   // "rrdtool graph". The asynchronous forms start the child and return; the
   // completion runs on the loop once the child has exited and all of its
   // output is read, and never when an error is returned. ownerUid is the
   // user the run counts for (peers whose uid is unknown, -1, count as one
   // user). A missing rrdtool is ENOENT with "path"; a run beyond either
   // limit is the busy error (isBusyError).
   core::Error dump(const RRDDumpOptions& options, int ownerUid, const RRDCompletion& onCompleted);
   core::Error render(const RRDGraphOptions& options, int ownerUid,
                      const RRDCompletion& onCompleted);
   core::Error runRRD(const std::vector<std::string>& args, int ownerUid,
                      const RRDCompletion& onCompleted);

   // The blocking forms wait for the child on the calling thread, with
   // neither the limit nor the timeout: they are not for the service thread.
   core::Error dump(const RRDDumpOptions& options, core::system::ProcessResult* pResult);
   core::Error render(const RRDGraphOptions& options, core::system::ProcessResult* pResult);
   core::Error runRRD(const std::vector<std::string>& args, core::system::ProcessResult* pResult);

   static std::vector<std::string> buildDumpArgs(const RRDDumpOptions& options);
   static std::vector<std::string> buildGraphArgs(const RRDGraphOptions& options);

   // Default options with the RRD directory as working directory, and the
   // rrdtool file to run (absolute, as the child runs elsewhere).
   core::Error buildOptionsAndVerifyBinary(core::system::ProcessOptions* pOptions,
                                           std::string* pExecutable) const;

   // Asynchronous runs started and not yet completed: all, or one user's.
   std::size_t runningCount() const;
   std::size_t runningCount(int ownerUid) const;

   // Ends every asynchronous run at once, for a service whose stop cannot
   // wait any longer: each child is killed with its whole process group by
   // SIGKILL, which none of them can catch or ignore, and a run waiting to
   // try again is not started again. Each completes from the loop as usual,
   // failed with kStoppedMessage unless rrdtool had finished just before.
   void stop();
   static const char* const kStoppedMessage;

private:
   std::string rrdtoolPath_;
   std::string rrdDir_;
   boost::asio::io_context& ioContext_;
   RRDGraphLimits limits_;
   // Runs started and not yet completed; shared with the runs, which may
   // outlive the runner.
   std::shared_ptr<RRDGraphRuns> pActive_;
};

// True for the error of a run refused because the limit was reached.
bool isBusyError(const core::Error& error);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
