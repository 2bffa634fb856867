#include <monitor/graphite/GraphiteService.hpp>

#include <cerrno>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/PhaseSteps.hpp>
#include <monitor/graphite/GraphiteLink.hpp>
#include <monitor/graphite/GraphitePlaintext.hpp>
#include <monitor/graphite/PendingLines.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

using core::Error;
using metrics::Metric;
using metrics::MultiMetric;

namespace {

using Clock = core::LogThrottle::Clock;

// The one key of the drop report in its throttle.
constexpr int kDropReport = 0;

} // anonymous namespace

struct GraphiteService::Impl final : public std::enable_shared_from_this<Impl>,
                                     public GraphiteLink::Owner
{
   // The service's end; moveTo makes every change. drain(): Serving ->
   // Draining, in which the link connects, writes and backs off as before
   // until no line waits, and is then told to end the stream; once it has
   // no connection and no line waits, Draining -> Stopped. stop(): either
   // -> Stopped.
   enum class Phase
   {
      Serving,
      Draining,
      Stopped,
   };
   static constexpr core::PhaseStep<Phase> kSteps[] = {{Phase::Serving, Phase::Draining},
                                                       {Phase::Serving, Phase::Stopped},
                                                       {Phase::Draining, Phase::Stopped}};

   Impl(boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
        const std::string& clientId, const std::string& hostName, const GraphiteSettings& settings)
       : ioContext(ioContext), clientId(clientId), hostName(hostName), pending(kMaxPendingLines),
         pLink(std::make_shared<GraphiteLink>(ioContext, host, port, settings, pending, *this)),
         dropLog(settings.dropReportInterval,
                 [this](std::optional<int>, const core::LogThrottle::HeldBack& heldBack) {
                    logDropped(heldBack.weight);
                    return true;
                 })
   {}

   void moveTo(Phase next)
   {
      core::checkStep(kSteps, phase, next, "Graphite's stop");
      phase = next;
      if (next != Phase::Stopped)
         return;
      pLink->close();
      reportDropped();
      std::function<void()> done;
      done.swap(drained);
      if (done)
         done();
   }

   // Lines never leave the queue while no connection takes them: a drain
   // whose link has no connection and no line waiting is done, and one whose
   // connection has caught up ends its stream.
   void linkSettled() override
   {
      if (phase != Phase::Draining)
         return;
      if (pending.empty() && !pLink->connectionUnderWay())
         moveTo(Phase::Stopped);
      else
         pLink->endStream();
   }

   // Through the one bound of repeated entries: what a completion drops (a
   // request's metrics, a batch given back) makes one entry once it has
   // dropped what it will; the lines dropped within the interval after an
   // entry are told once the interval has passed, whether or not more are
   // dropped then (a server that stays away a minute at a busy time drops
   // thousands of lines after the first), or at the stop.
   void linesDropped(std::size_t lines) override
   {
      if (lines == 0)
         return;
      givenUpLines += lines;
      if (droppedLines == 0)
      {
         boost::asio::post(ioContext, core::guardedCompletion(shared_from_this(), [](Impl& self) {
                              self.reportDropped();
                           }));
      }
      droppedLines += lines;
   }

   void reportDropped()
   {
      core::LogThrottle::HeldBack heldBack;
      if (droppedLines > 0 && dropLog.admit(kDropReport, Clock::now(), droppedLines, &heldBack))
         logDropped(droppedLines + heldBack.weight);
      droppedLines = 0;
   }

   void logDropped(std::size_t lines) const
   {
      LOG_ERROR_MESSAGE(std::to_string(lines) + " Graphite lines dropped: more than " +
                        std::to_string(kMaxPendingLines) + " lines were waiting for " +
                        pLink->server());
   }

   boost::asio::io_context& ioContext;
   const std::string clientId;
   const std::string hostName;

   Phase phase = Phase::Serving;
   // Called once the drain is complete.
   std::function<void()> drained;
   PendingLines pending;
   std::shared_ptr<GraphiteLink> pLink;

   // After what its teller uses.
   core::LogThrottle dropLog;
   // Dropped by the current completion, and not yet reported.
   std::size_t droppedLines = 0;
   // Given up since the service was made, beside what the link lost: dropped
   // for the bound, left at the stop.
   std::uint64_t givenUpLines = 0;
};

Error GraphiteService::create(boost::asio::io_context& ioContext, const std::string& host,
                              std::uint16_t port, const std::string& clientId,
                              std::unique_ptr<GraphiteService>* pService,
                              const GraphiteSettings& settings)
{
   // Each stands in every metric path.
   const auto unsafe = [](const std::string& what, const std::string& text) {
      return core::systemError(EINVAL,
                               what + ": \"" + core::peer_text::escapeNonGraphicBytes(text) + "\"",
                               ERROR_LOCATION);
   };
   if (!isPlaintextPathSafe(clientId))
      return unsafe("Graphite client id holds a blank, a control character or a non-ASCII byte",
                    clientId);

   boost::system::error_code ec;
   const std::string hostName = boost::asio::ip::host_name(ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   if (!isPlaintextPathSafe(hostName))
      return unsafe("Host name cannot stand in a Graphite path", hostName);

   pService->reset(new GraphiteService(std::make_shared<Impl>(ioContext, host, std::to_string(port),
                                                              clientId, hostName, settings)));
   return Error();
}

GraphiteService::GraphiteService(std::shared_ptr<Impl> pImpl) : pImpl_(std::move(pImpl)) {}

GraphiteService::~GraphiteService()
{
   // Steps still queued on the loop hold the link weakly and find it gone;
   // those of its connection hold its socket, which is closed now.
   pImpl_->pLink->close();
}

void GraphiteService::submit(const Metric& metric)
{
   enqueMetric(metric);
}

void GraphiteService::submit(const MultiMetric& multiMetric)
{
   for (const metrics::MetricData& item : multiMetric.data)
   {
      enqueMetric(Metric(multiMetric.scope, item.name, item.value, multiMetric.type,
                         multiMetric.unit, multiMetric.ts));
   }
}

void GraphiteService::drain(std::function<void()> done)
{
   Impl& impl = *pImpl_;
   if (impl.phase != Impl::Phase::Serving)
      return;
   impl.drained = std::move(done);
   impl.moveTo(Impl::Phase::Draining);
   impl.linkSettled();
   impl.pLink->connectNow();
}

void GraphiteService::stop()
{
   Impl& impl = *pImpl_;
   if (impl.phase == Impl::Phase::Stopped)
      return;
   const bool closing = impl.pLink->awaitingServerClose();
   const std::size_t unacknowledged = impl.pLink->abandon();
   const std::size_t unsent = impl.pending.lineCount();
   impl.givenUpLines += unsent + unacknowledged;
   // Ended as a drain is, but without saying it is done.
   impl.drained = nullptr;
   impl.moveTo(Impl::Phase::Stopped);
   std::string message =
       std::to_string(unsent + unacknowledged) +
       " Graphite lines given up at the stop's deadline: " + std::to_string(unsent) +
       " not written to " + impl.pLink->server() + ", " + std::to_string(unacknowledged) +
       " written and not acknowledged by its host";
   if (closing)
      message += "; the server had not closed the connection";
   LOG_ERROR_MESSAGE(message);
}

metrics::Backend::GivenUp GraphiteService::givenUp() const
{
   return GivenUp{pImpl_->givenUpLines + pImpl_->pLink->lostLines(), "Graphite line"};
}

void GraphiteService::enqueMetric(const Metric& metric)
{
   Impl& impl = *pImpl_;
   // Scope and name come from peers and become fields of a protocol line.
   const bool scopeSafe = isPlaintextPathSafe(metric.scope);
   if (!scopeSafe || !isPlaintextPathSafe(metric.name))
   {
      // Through the bound that all refusals caused by peers share, keyed by
      // the scope, or by the name within a scope that may stand in a path (a
      // bad scope is reported for all of its names). Such a scope holds no
      // blank, so the blank after it ends it within the key.
      const std::string key = scopeSafe ? "graphite name " + metric.scope + " " + metric.name
                                        : "graphite scope " + metric.scope;
      // Escaped first, so that the cut falls between bytes it shows.
      auto shown = [](const std::string& text) {
         return core::peer_text::cut(core::peer_text::escapeNonGraphicBytes(text),
                                     core::peer_text::kMaxLoggedBytes);
      };
      core::logPeerRefusal(
          key,
          [&] {
             return "Graphite metric refused, its scope or name holds a blank, a control "
                    "character or a non-ASCII byte: scope \"" +
                    shown(metric.scope) + "\", name \"" + shown(metric.name) + "\"";
          },
          ERROR_LOCATION);
      return;
   }
   impl.linesDropped(impl.pending.append(plaintextLine(impl.clientId, impl.hostName, metric)));
   if (impl.phase != Impl::Phase::Stopped)
      impl.pLink->linesWaiting();
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
