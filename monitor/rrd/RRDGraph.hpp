// Chart data read back from the RRD files: one rrdtool child per request,
// run in the RRD directory, in a process group of its own that ends with it. The service's chart
// route runs "xport" (dump) for data series; "graph" (render, a PNG) serves only the PNG handler,
// which no route reaches. A few children run at once; the other runs wait
// their turn (RRDRunQueue). The HTTP service owns the runner; its children
// are read, timed and reaped on the service's event loop, whose thread runs
// the runner and every completion.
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
#include <monitor/rrd/RRDExportXml.hpp>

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

// Called once per asynchronous run, on the loop: with success and the
// child's result once it has exited and all of its output is read; or with
// why it never ran and an empty result: the busy error (isBusyError) of a run
// that waited its longest for a slot, was ended while it waited, or was
// waiting when the runner stopped; or the error of a child that could not be
// started once its turn came.
using RRDCompletion =
    std::function<void(const core::Error& notRun, const core::system::ProcessResult&)>;

// How a run tells whoever asked for it where it stands. Any may be empty.
struct RRDRunWait
{
   // As the run is asked for, with the function that ends it in whatever
   // state it is, for a requester that no longer wants it: one that waits
   // leaves the queue and completes with the busy error at once; one that
   // runs is stopped with its process group, as at its time limit, and
   // completes once reaped. Nothing once it has completed, or when it never
   // ran (refused, or its child could not start).
   std::function<void(std::function<void()> end)> taken;
   // As it begins to wait for a slot, after taken; false refuses it at once.
   std::function<bool()> waits;
   // As its turn comes, before its child starts.
   std::function<void()> starts;
};

// Bounds on the children a runner keeps and the runs that wait for them: its
// requests come from peers that need no shared secret, so neither their
// number nor their run time may grow.
struct RRDGraphLimits
{
   // Asynchronous runs at a time (the slots); the others wait their turn.
   static constexpr std::size_t kMaxConcurrentRuns = 4;
   // Runs of one user (the uid of the peer that asked) that may wait at
   // once, enough for the several charts of a page that the one account of
   // the server that draws every user's charts asks for: one more is
   // refused with a busy error.
   static constexpr std::size_t kMaxWaitingPerUser = 32;
   // The longest a run waits for a slot before it completes with a busy
   // error: two rounds of runs that each take their whole time limit.
   static constexpr std::chrono::milliseconds kMaxWait{60000};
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
   // The most a child may print: on its standard output the XML of the
   // largest export, on its standard error (the text of a failed run)
   // rrdtool's error, a line, many times over. A child that prints more
   // fails: it is stopped at once with its process group, its output is
   // dropped, and it is logged (logChildOutputFailure).
   static constexpr std::size_t kMaxOutputBytes = kMaxExportXmlBytes;
   static constexpr std::size_t kMaxErrorBytes = 64 * 1024;

   std::size_t maxConcurrentRuns = kMaxConcurrentRuns;
   std::size_t maxWaitingPerUser = kMaxWaitingPerUser;
   std::chrono::milliseconds maxWait = kMaxWait;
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
   // Runs still waiting for a slot are forgotten, uncompleted.
   ~RRDGraph();
   RRDGraph(const RRDGraph&) = delete;
   RRDGraph& operator=(const RRDGraph&) = delete;

   // dump runs "rrdtool xport" (the XML that parseDump reads), render runs
   // "rrdtool graph". The asynchronous forms start the child, or queue the
   // run when every slot is taken, and return; the completion runs on the
   // loop, and never when an error is returned. ownerUid is the user the run
   // counts for in the queue (peers whose uid is unknown, -1, count as one
   // user). A missing rrdtool is ENOENT with "path"; a run beyond its user's
   // waiting runs, refused by wait.waits, or that would wait after stop(),
   // is the busy error (isBusyError).
   core::Error dump(const RRDDumpOptions& options, int ownerUid, const RRDCompletion& onCompleted,
                    const RRDRunWait& wait = RRDRunWait());
   core::Error render(const RRDGraphOptions& options, int ownerUid,
                      const RRDCompletion& onCompleted, const RRDRunWait& wait = RRDRunWait());
   core::Error runRRD(const std::vector<std::string>& args, int ownerUid,
                      const RRDCompletion& onCompleted, const RRDRunWait& wait = RRDRunWait());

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

   // Whether a run of the user would be refused now, every slot taken and
   // its most runs waiting: a requester may refuse it before it builds it.
   bool refuses(int ownerUid) const;

   // Asynchronous runs that hold a slot and have not completed yet, and
   // runs that wait for one.
   std::size_t runningCount() const;
   std::size_t waitingCount() const;

   // Ends every asynchronous run at once, for a service whose stop cannot
   // wait any longer: the runs waiting for a slot complete with the busy
   // error at once, and so does any that would wait from now on; each child
   // is killed with its whole process group by SIGKILL, which none of them
   // can catch or ignore, and a run waiting to try again is not started
   // again. Each of these completes from the loop as usual, failed with
   // kStoppedMessage unless rrdtool had finished just before.
   void stop();
   static const char* const kStoppedMessage;

private:
   std::string rrdtoolPath_;
   std::string rrdDir_;
   boost::asio::io_context& ioContext_;
   // The limits, and the runs started and not yet completed; shared with the
   // runs, which may outlive the runner.
   std::shared_ptr<RRDGraphRuns> pActive_;
};

// Logs at ERROR a child that failed for its output (printed beyond its
// bound, or no export): at most once a minute, with the count held back, as
// such a child (a wrapper in rrdtool's place, rrdtool on a damaged file)
// fails at every run.
void logChildOutputFailure(const std::string& message);

// True for the error of a run refused, or never run, for want of a slot;
// of those, isWaitTimedOutError is true for a run that waited its longest.
bool isBusyError(const core::Error& error);
bool isWaitTimedOutError(const core::Error& error);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
