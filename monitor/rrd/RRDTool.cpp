#include <monitor/rrd/RRDTool.hpp>

#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::FilePath;
using metrics::Metric;
using metrics::MetricBase;
using metrics::MetricData;
using metrics::MultiMetric;

namespace {

// Refusals come from what peers post (names, values, a file removed under
// the queued updates of it): logged within the bound that all such refusals
// share.
template <typename MakeMessage>
void logRefusal(const std::string& key, MakeMessage makeMessage,
                const core::ErrorLocation& location)
{
   core::logPeerRefusal("rrd " + key, std::move(makeMessage), location);
}

// The response handling of every "create" and "update": logs what rrdtool
// refused for what the peer sent, keyed by the command and its file. An
// update not later than the file's last one is the peer's repeat, not a
// fault. What was given up (lost without a reply, or failed for the system)
// and an OK of an unexpected form the session has logged under kinds of its
// own.
void handleCommandResponse(const CommandResponse& response)
{
   if (response.givenUp || response.fault != Fault::Refused)
      return;
   const std::string& file = response.command.args.empty() ? "" : response.command.args.front();
   logRefusal(
       "refused " + response.command.command + " " + file,
       [&response] {
          return "Error executing RRD command: [" + commandText(response.command) + "] (" +
                 response.error + ")";
       },
       ERROR_LOCATION);
}

} // anonymous namespace

RRDTool::RRDTool(boost::asio::io_context& ioContext, const std::string& rrdtoolPath,
                 const FilePath& rrdDir, const RRDToolSession::Settings& settings)
    : rrdDir_(rrdDir), layout_(), user_(::geteuid()),
      session_(
          ioContext, rrdtoolPath, rrdDir,
          [this](Reaction reaction, const CommandResponse& response) {
             onResponse(reaction, response);
          },
          settings)
{}

Error RRDTool::initialize()
{
   return session_.start();
}

void RRDTool::submit(const Metric& metric)
{
   doSubmitMetric(metric);
}

void RRDTool::submit(const MultiMetric& multiMetric)
{
   doSubmitMetric(multiMetric);
}

void RRDTool::drain(std::function<void()> done)
{
   session_.drain(std::move(done));
}

void RRDTool::stop()
{
   session_.stop();
}

RRDTool::GivenUp RRDTool::givenUp() const
{
   return {session_.givenUpValues(), "RRD value"};
}

void RRDTool::onResponse(Reaction reaction, const CommandResponse& response)
{
   // The file is the last element of the response's first argument (the
   // file is made in kNewFileDirectory): a copy of its name kept with the
   // command too would add a quarter of a kilobyte to each queued "create".
   if (reaction == Reaction::Create)
   {
      const std::string& made = response.command.args.at(0);
      creatingFiles_.erase(made.substr(made.rfind('/') + 1));
   }
   handleCommandResponse(response);
}

template <typename MetricType> void RRDTool::doSubmitMetric(const MetricType& metric)
{
   const MetricPlan plan = planMetric(metric);
   if (plan.action == MetricPlan::Action::Refuse)
   {
      logRefusal(
          plan.logKey, [&plan] { return plan.message; }, ERROR_LOCATION);
      return;
   }
   // Nothing is removed or created in a directory that rrdtool cannot
   // enter: the session gives the values up (and counts them) at once.
   if (session_.directoryFailed())
   {
      updateRRDFile(plan.fileName, metric);
      return;
   }

   FilePath path;
   const FileUse use = useOfFile(plan, &path);
   if (use == FileUse::Refuse)
      return;
   if (use == FileUse::Create)
      createRRDFileForMetric(path, metric);
   updateRRDFile(plan.fileName, metric);
}

RRDTool::FileUse RRDTool::useOfFile(const MetricPlan& plan, FilePath* pPath)
{
   Error error = rrdDir_.childPath(plan.fileName, pPath);
   if (error)
   {
      logRefusal(
          "file " + plan.fileName,
          [&error] { return "RRD file name refused: " + core::log::errorAsLogEntry(error); },
          ERROR_LOCATION);
      return FileUse::Refuse;
   }
   // A file whose "create" is still on its way exists only as far as this
   // backend knows: the update follows the "create" in the queue, and the
   // new file is renamed into place, which follows no link at its name.
   if (creatingFiles_.count(plan.fileName) > 0)
      return FileUse::Update;
   // The name itself: rrdtool follows a link at it into whatever file it
   // names that the daemon may write, another metric's file among them.
   const FilePath& path = *pPath;
   struct stat status = {};
   if (::lstat(path.absolutePath().c_str(), &status) != 0)
      return FileUse::Create;
   if (S_ISLNK(status.st_mode))
   {
      logRefusal(
          "file " + plan.fileName,
          [&] {
             return "RRD file " + path.absolutePath() + " is a symbolic link of " +
                    ownerText(status.st_uid) +
                    ", which the daemon never follows: the metrics for it are refused";
          },
          ERROR_LOCATION);
      return FileUse::Refuse;
   }
   // An empty file is what a failed "create" leaves.
   if (status.st_uid == user_)
      return S_ISREG(status.st_mode) && status.st_size > 0 ? FileUse::Update : FileUse::Create;
   if (foreignFiles_.size() <= kMaxForeignFilesNamed &&
       foreignFiles_.insert(path.filename()).second)
   {
      LOG_WARNING_MESSAGE(
          foreignFiles_.size() > kMaxForeignFilesNamed
              ? "More than " + std::to_string(kMaxForeignFilesNamed) +
                    " RRD files belong to other users: the rest are updated as they are, "
                    "without a warning each"
              : "RRD file " + path.absolutePath() + " belongs to " + ownerText(status.st_uid) +
                    ", not to the daemon's user: it is updated as it is, its mode and owner "
                    "left alone, and its owner may change or lock it");
   }
   return FileUse::Update;
}

void RRDTool::createRRDFileForMetric(const FilePath& path, const Metric& metric)
{
   createRRDFile(path, {dsArg(metric.name, metric.type, layout_.heartbeat)});
}

void RRDTool::createRRDFileForMetric(const FilePath& path, const MultiMetric& multiMetric)
{
   std::vector<std::string> dataSources;
   for (const MetricData& item : multiMetric.data)
      dataSources.push_back(dsArg(item.name, multiMetric.type, layout_.heartbeat));
   createRRDFile(path, std::move(dataSources));
}

void RRDTool::createRRDFile(const FilePath& path, std::vector<std::string> dataSources)
{
   // Made apart and renamed into place over an empty file at the name, so
   // nothing is removed first: a directory there fails the rename, and
   // keeps all it holds.
   const std::string fileName = path.filename();
   creatingFiles_.insert(fileName);
   // Its start is chosen when its line is written, before the values then
   // queued for it.
   const auto askedAt = static_cast<std::int64_t>(core::date_time::secondsSinceEpoch());
   session_.submitCreate(Create{fileName, std::move(dataSources), layout_, askedAt, std::nullopt},
                         Reaction::Create);
}

void RRDTool::updateRRDFile(const std::string& fileName, const Metric& metric)
{
   updateRRDFile(fileName, metric, {metric.value});
}

void RRDTool::updateRRDFile(const std::string& fileName, const MultiMetric& multiMetric)
{
   std::vector<double> values;
   for (const MetricData& item : multiMetric.data)
      values.push_back(item.value);
   updateRRDFile(fileName, multiMetric, values);
}

void RRDTool::updateRRDFile(const std::string& fileName, const MetricBase& metric,
                            const std::vector<double>& values)
{
   session_.submitUpdate(makeUpdate(fileName, metric.ts, metric.type, values), Reaction::Update);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
