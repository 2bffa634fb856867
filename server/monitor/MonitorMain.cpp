// Entry point of kestrad-monitor: sets up logging, reads the options, builds
// the enabled metric backends and hands everything to the run function,
// which serves until a signal ends the process. Everything here runs on the
// main thread before the service loop starts.
#include <malloc.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/LogRegistry.hpp>
#include <core/system/Daemon.hpp>
#include <core/system/ExecutablePath.hpp>
#include <core/system/ProcessExit.hpp>
#include <core/system/Signals.hpp>
#include <monitor/Options.hpp>
#include <monitor/Run.hpp>
#include <monitor/graphite/GraphiteService.hpp>
#include <monitor/http/MetricEndpoints.hpp>
#include <monitor/http/MonitorLogWriter.hpp>
#include <monitor/metrics/Backend.hpp>
#include <monitor/metrics/StderrBackend.hpp>
#include <monitor/rrd/RRDTool.hpp>

using namespace vexmoor;
using namespace vexmoor::core;

namespace {

// Blocks at least this large are mapped on their own and unmapped when
// freed, and free memory at the heap's top is given back once it is this
// large. Fixed, because glibc otherwise raises the threshold after freeing
// a large block, and the next large request bodies then stay resident in
// the heap long after their requests have ended. The size is that of the
// bodies after which the heap is trimmed: below it, the blocks of a chart
// export (its output, its reply, up to 2.7 MB) are used again by the next
// one, where a block mapped afresh for each export cost the loop a page
// fault for every page it wrote, and more than half of the export's time on
// the loop.
constexpr int kLargeAllocationBytes = static_cast<int>(monitor::http::kTrimAfterBodyBytes);

// Errors before the service serves are the admin's to see at once, also
// where there is no system log. A directory that cannot be made is reported
// and start-up goes on: the part that needs it logs its own failures later.
void createDataDir(const FilePath& path)
{
   Error error = path.ensureDirectory();
   if (error)
      log::logErrorAlsoToStderr(error, ERROR_LOCATION);
}

// The backends, in the order in which every metric meets them. They must
// outlive every use of the list of them that the run function gets.
using Backends = std::vector<std::unique_ptr<monitor::metrics::Backend>>;

// A backend that cannot start (an rrdtool that cannot be started, a host,
// port or client id that the Graphite service refuses) costs that backend,
// logged, not the service.
void addBackend(const Error& error, std::unique_ptr<monitor::metrics::Backend> pBackend,
                Backends* pBackends)
{
   if (error)
      log::logErrorAlsoToStderr(error, ERROR_LOCATION);
   else
      pBackends->push_back(std::move(pBackend));
}

int runMonitor(int argc, char** argv)
{
   // Before anything is made: the RRD files and their directory, the event
   // file, the audit logs (which hold what users typed) and the service's
   // log are for the daemon's user and its group (an admin group) alone.
   // Another user who could read an RRD file could also lock it and hold
   // up its updates. The rrdtool children inherit the mask; the socket gets
   // its mode explicitly, after it is bound.
   system::setUMask(system::GroupReadOthersNoneUMask);

   FilePath executable;
   Error error = system::executablePath(argc, argv, &executable);
   if (error)
   {
      // Logging is not set up yet.
      std::cerr << log::errorAsLogEntry(error) << std::endl;
      return 1;
   }

   system::initializeSystemLog(executable.stem(), system::LogLevelWarning);
   ::mallopt(M_MMAP_THRESHOLD, kLargeAllocationBytes);
   ::mallopt(M_TRIM_THRESHOLD, kLargeAllocationBytes);

   error = system::ignoreSignal(system::SignalPipe);
   if (error)
      LOG_ERROR(error);

   // Read once; everything after refers to this one instance, which outlives
   // the service.
   monitor::Options options;
   ProgramStatus status = options.read(argc, argv);
   if (status.exit)
      return status.exitCode;

   // Before anything else can fail: many machines (containers) have no
   // system log, and a start-up error seen only there is seen by no one.
   const std::shared_ptr<core::FileLogWriter> pLogWriter =
       std::make_shared<monitor::http::MonitorLogWriter>(options.logPath());
   system::addLogWriter(pLogWriter);

   if (options.createDataDirs())
   {
      createDataDir(options.rrdPath());
      createDataDir(options.logPath());
      createDataDir(options.eventsPath());
   }

   // The one event loop of the process: the service, the collectors and the
   // backends' children, sockets and timers all run on it. Declared before
   // the backends, so that it outlives them. One thread runs it, which spares
   // waking the loop for work queued from that thread.
   boost::asio::io_context ioContext(1);

   Backends backends;
   if (options.stderrEnabled())
      backends.push_back(std::make_unique<monitor::metrics::StderrBackend>());
   if (options.rrdEnabled())
   {
      auto pRrdTool = std::make_unique<monitor::rrd::RRDTool>(ioContext, options.rrdtoolBinary(),
                                                              options.rrdPath());
      error = pRrdTool->initialize();
      addBackend(error, std::move(pRrdTool), &backends);
   }
   if (options.graphiteEnabled())
   {
      // Nothing is connected yet.
      std::unique_ptr<monitor::graphite::GraphiteService> pGraphite;
      error = monitor::graphite::GraphiteService::create(ioContext, options.graphiteHost(),
                                                         options.graphitePort(),
                                                         options.graphiteClientId(), &pGraphite);
      addBackend(error, std::move(pGraphite), &backends);
   }
   std::vector<monitor::metrics::Backend*> list;
   for (const std::unique_ptr<monitor::metrics::Backend>& pBackend : backends)
      list.push_back(pBackend.get());

   error = monitor::run(ioContext, options, pLogWriter, list);
   if (error)
      return system::exitFailure(error, ERROR_LOCATION);
   return system::exitSuccess();
}

} // anonymous namespace

int main(int argc, char** argv)
{
   try
   {
      return runMonitor(argc, argv);
   }
   catch (const std::exception& e)
   {
      return system::exitFailure(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      return system::exitFailure("Unknown exception", ERROR_LOCATION);
   }
}
