#include <monitor/Run.hpp>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PhaseSteps.hpp>
#include <core/StringUtils.hpp>
#include <core/system/Signals.hpp>
#include <monitor/EventDatabase.hpp>
#include <monitor/audit/AuditLogs.hpp>
#include <monitor/audit/ConsoleLogWriter.hpp>
#include <monitor/http/Server.hpp>
#include <monitor/metrics/Collectors.hpp>
#include <monitor/metrics/MetricStream.hpp>

namespace vexmoor {
namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using core::string_utils::countOf;

std::string millisecondsText(Clock::duration duration)
{
   return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
          " ms";
}

// What the backends gave up since the start, those that gave up anything,
// in list order: "12 RRD values, 3170 Graphite lines"; empty when none did.
std::string givenUpText(const std::vector<metrics::Backend*>& backends)
{
   std::vector<std::string> parts;
   for (const metrics::Backend* pBackend : backends)
   {
      const metrics::Backend::GivenUp givenUp = pBackend->givenUp();
      if (givenUp.count > 0)
         parts.push_back(countOf(givenUp.count, givenUp.what));
   }
   return boost::algorithm::join(parts, ", ");
}

// Tells what the log's throttles hold back as each count falls due, so that
// none waits for a later entry of its kind; the stop tells the rest.
class HeldBackCounts
{
public:
   explicit HeldBackCounts(boost::asio::io_context& ioContext) : timer_(ioContext)
   {
      core::whenHeldBackDue([this](Clock::time_point due) {
         timer_.expires_at(due);
         timer_.async_wait(core::guardedCompletion([](const boost::system::error_code& ec) {
            if (!ec)
               core::tellHeldBackCounts(Clock::now());
         }));
      });
   }
   ~HeldBackCounts() { core::whenHeldBackDue(nullptr); }

private:
   boost::asio::steady_timer timer_;
};

// The signals that stop the service in order. SIGHUP comes when the
// terminal that started the daemon closes; one started to outlive its
// terminal (nohup) finds it ignored, and it stays so.
std::vector<core::system::SignalType> stopSignals()
{
   std::vector<core::system::SignalType> signals = {core::system::SignalTerminate,
                                                    core::system::SignalInterrupt};
   struct sigaction hangup = {};
   if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
      signals.push_back(core::system::SignalHangup);
   return signals;
}

// The ordinary stop, on SIGTERM, SIGINT or SIGHUP: what a peer was answered
// 200 for reaches its destination before the process ends. The service
// stops accepting and answers the requests it has begun, for at most half
// the deadline, so that a slow peer cannot take the backends' time; then
// every backend hands on what it holds, until the deadline. A second signal
// ends the process at once, as the signal's default action always did. The
// last entry says what the stop did not finish.
//
// Shared, so that its completions (the signals, its timers, the server's
// and the backends' calls back) do nothing once it is gone: a server or a
// backend may call back while it is being destroyed after the loop.
class OrderlyStop : public std::enable_shared_from_this<OrderlyStop>
{
   // A completion of the stop: nothing runs once the stop is gone, and what
   // it throws is logged. First, as the others use it.
   template <typename Function> auto guarded(Function function)
   {
      return core::guardedCompletion(shared_from_this(), std::move(function));
   }

public:
   OrderlyStop(boost::asio::io_context& ioContext, http::Server* pServer,
               audit::ConsoleLogWriter* pConsoleLogWriter, metrics::Collectors* pCollectors,
               const std::vector<metrics::Backend*>& backends, Clock::duration deadline)
       : ioContext_(ioContext), pServer_(pServer), pConsoleLogWriter_(pConsoleLogWriter),
         pCollectors_(pCollectors), backends_(backends), deadline_(deadline), signals_(ioContext),
         serverTimer_(ioContext), deadlineTimer_(ioContext), undrained_(backends)
   {
      for (core::system::SignalType signal : stopSignals())
         signals_.add(core::system::signalNumber(signal));
   }

   void waitForSignal()
   {
      signals_.async_wait(
          guarded([](OrderlyStop& self, const boost::system::error_code& ec, int signal) {
             if (ec)
                return;
             self.waitForSignal();
             if (self.phase_ != Phase::Serving)
                takeDefaultAction(signal);
             self.signal_ = signal;
             self.moveTo(Phase::Answering);
          }));
   }

private:
   // The stop's lifecycle; moveTo makes every change, with the work of
   // entering the new phase, against kSteps:
   //
   //   Serving --> Answering --> Draining --> Done
   //                   |                       ^
   //                   +-----------------------+  the deadline came first
   enum class Phase
   {
      Serving,
      // No new connection; the requests begun are being answered.
      Answering,
      // The service is done; the backends hand on what they hold.
      Draining,
      Done
   };
   static constexpr core::PhaseStep<Phase> kSteps[] = {{Phase::Serving, Phase::Answering},
                                                       {Phase::Answering, Phase::Draining},
                                                       {Phase::Answering, Phase::Done},
                                                       {Phase::Draining, Phase::Done}};

   // Each phase's work is done once, on entering it, and no phase is
   // entered twice.
   void moveTo(Phase next)
   {
      core::checkStep(kSteps, phase_, next, "The orderly stop");
      phase_ = next;
      if (next == Phase::Answering)
         enterAnswering();
      else if (next == Phase::Draining)
         enterDraining();
      else if (next == Phase::Done)
         enterDone();
   }

   void enterAnswering()
   {
      startedAt_ = Clock::now();
      // The timers first: whatever fails after them, the stop still ends.
      deadlineTimer_.expires_after(deadline_);
      deadlineTimer_.async_wait(guarded([](OrderlyStop& self, const boost::system::error_code& ec) {
         if (!ec)
            self.onDeadline();
      }));
      serverTimer_.expires_after(deadline_ / 2);
      serverTimer_.async_wait(guarded([](OrderlyStop& self, const boost::system::error_code& ec) {
         if (!ec)
            self.onServerTimeout();
      }));
      LOG_WARNING_MESSAGE(
          "Stopping on signal " + std::to_string(signal_) +
          ": no new connections; the requests already begun are finished and every backend "
          "hands on what it holds, within " +
          millisecondsText(deadline_));
      pCollectors_->stop();
      // Requests still being handled may hand on metrics: the backends drain
      // only once the service has answered its last one.
      pServer_->drain(guarded([](OrderlyStop& self) {
         // Unless half the deadline has passed and closed the requests.
         if (self.phase_ == Phase::Answering)
            self.moveTo(Phase::Draining);
      }));
   }

   // The requests still open at half the deadline lose their answer, so that
   // what was answered before reaches the backends' destinations.
   void onServerTimeout()
   {
      if (phase_ != Phase::Answering)
         return;
      closeServer();
      LOG_ERROR_MESSAGE("The requests of the stop took longer than " +
                        millisecondsText(deadline_ / 2) + ": " + requestsOutcome());
      moveTo(Phase::Draining);
   }

   // Console actions waiting for their log's lock are answered 503 while
   // their connections are still open; what is left open then is closed
   // unanswered, and counted.
   void closeServer()
   {
      consoleActionsRefused_ += pConsoleLogWriter_->stop();
      connectionsClosed_ += pServer_->openConnections();
      pServer_->stop();
   }

   void enterDraining()
   {
      serverTimer_.cancel();
      // Every connection is gone, and with it every console action's wait
      // for an answer; one still queued (its connection closed by the
      // server's own deadline) answers nobody and is never written now.
      consoleActionsDropped_ += pConsoleLogWriter_->stop();
      for (metrics::Backend* pBackend : backends_)
         drain(pBackend);
      // No backend to wait for; when the last one drained at once, it has
      // ended the stop already.
      if (phase_ == Phase::Draining && undrained_.empty())
         moveTo(Phase::Done);
   }

   // A backend whose drain throws will never say it has drained: it counts
   // as drained, and the others still drain.
   void drain(metrics::Backend* pBackend)
   {
      const auto drained = [pBackend](OrderlyStop& self) {
         self.onBackendDrained(pBackend);
      };
      core::guardedCompletion(
          shared_from_this(),
          [pBackend, drained](OrderlyStop& self) { pBackend->drain(self.guarded(drained)); },
          drained)();
   }

   void onBackendDrained(metrics::Backend* pBackend)
   {
      if (phase_ != Phase::Draining)
         return;
      undrained_.erase(std::remove(undrained_.begin(), undrained_.end(), pBackend),
                       undrained_.end());
      if (undrained_.empty())
         moveTo(Phase::Done);
   }

   void onDeadline()
   {
      if (phase_ == Phase::Done)
         return;
      // Only when the backends' drain did not begin at half the deadline.
      if (phase_ == Phase::Answering)
         closeServer();
      // Each backend says what it still holds; one that throws costs none of
      // the others their stop.
      std::vector<metrics::Backend*> givenUp;
      givenUp.swap(undrained_);
      backendsGivenUp_ = givenUp.size();
      for (metrics::Backend* pBackend : givenUp)
         core::guardedCompletion([pBackend] { pBackend->stop(); })();
      // Unless a backend's stop said it had drained after all.
      if (phase_ != Phase::Done)
         moveTo(Phase::Done);
   }

   void enterDone()
   {
      deadlineTimer_.cancel();
      serverTimer_.cancel();
      // Stopping the loop is what ends the run: it comes whatever logging
      // may throw. What the log held back comes before the last line.
      ioContext_.stop();
      core::tellHeldBackCounts(Clock::now(), true);
      LOG_WARNING_MESSAGE("Stopped after " + millisecondsText(Clock::now() - startedAt_) + ": " +
                          outcome());
   }

   // What became of the requests that had begun when the stop came: the
   // console actions refused, then the connections closed unanswered.
   std::string requestsOutcome() const
   {
      std::vector<std::string> parts;
      if (consoleActionsRefused_ > 0)
         parts.push_back(countOf(consoleActionsRefused_, "console action") +
                         " answered 503 and not written");
      if (consoleActionsDropped_ > 0)
         parts.push_back(countOf(consoleActionsDropped_, "console action") +
                         " not written after its connection had closed");
      parts.push_back(countOf(connectionsClosed_, "connection") + " closed unanswered");
      return boost::algorithm::join(parts, "; ");
   }

   // What the stop finished, and what it did not: a backend has drained
   // only when it has given up nothing since the start, so what the
   // backends gave up over the whole run is told here, in their units; the
   // entries that told it as it happened are above. Those counts are the
   // only ones named: a backend given up at the deadline while holding
   // nothing (an rrdtool that has answered everything but does not end)
   // logs none.
   std::string outcome() const
   {
      const bool everyRequest =
          consoleActionsRefused_ == 0 && consoleActionsDropped_ == 0 && connectionsClosed_ == 0;
      const std::string givenUp = givenUpText(backends_);
      if (everyRequest && backendsGivenUp_ == 0 && givenUp.empty())
         return "every request answered and every backend drained";
      const std::string requests = everyRequest ? "every request answered" : requestsOutcome();
      if (backendsGivenUp_ == 0 && givenUp.empty())
         return requests + "; every backend drained";
      std::string backends = requests;
      if (backendsGivenUp_ > 0)
         backends += "; " + countOf(backendsGivenUp_, "backend") + " given up at the deadline";
      if (givenUp.empty())
         return backends + ", holding nothing";
      return backends + "; given up: " + givenUp + " (logged above)";
   }

   // A second signal: the signal's own default action, as if the daemon had
   // never caught it.
   [[noreturn]] static void takeDefaultAction(int signal)
   {
      LOG_WARNING_MESSAGE("Signal " + std::to_string(signal) +
                          " during the stop: ending at once, without finishing it");
      for (core::system::SignalType type : stopSignals())
      {
         if (core::system::signalNumber(type) != signal)
            continue;
         (void)core::system::useDefaultSignalHandler(type);
         core::system::sendSignalToSelf(type);
      }
      // Only when the signal is blocked.
      std::_Exit(128 + signal);
   }

   boost::asio::io_context& ioContext_;
   http::Server* pServer_;
   audit::ConsoleLogWriter* pConsoleLogWriter_;
   metrics::Collectors* pCollectors_;
   const std::vector<metrics::Backend*>& backends_;
   const Clock::duration deadline_;
   boost::asio::signal_set signals_;
   boost::asio::steady_timer serverTimer_;
   boost::asio::steady_timer deadlineTimer_;

   Phase phase_ = Phase::Serving;
   // The signal that began the stop.
   int signal_ = 0;
   Clock::time_point startedAt_;
   // The backends whose drain has not said it is done, in list order.
   std::vector<metrics::Backend*> undrained_;
   // What the stop could not finish.
   std::size_t consoleActionsRefused_ = 0;
   std::size_t consoleActionsDropped_ = 0;
   std::size_t connectionsClosed_ = 0;
   std::size_t backendsGivenUp_ = 0;
};

} // anonymous namespace

core::Error run(boost::asio::io_context& ioContext, const Options& options,
                const std::shared_ptr<core::FileLogWriter>& pLogWriter,
                const std::vector<metrics::Backend*>& backends, Clock::duration stopDeadline)
{
   const HeldBackCounts heldBackCounts(ioContext);
   metrics::MetricStream metricStream(backends);
   EventDatabase eventDatabase(options.eventsPath());
   audit::ConsoleLogWriter consoleLogWriter(ioContext, options.audit());
   http::ServerHandlers handlers;
   handlers.eventHandler = [&eventDatabase, &options](const Event& event) {
      return audit::handleEvent(event, options.audit(), &eventDatabase);
   };
   handlers.consoleActionHandler = [&consoleLogWriter](const audit::ConsoleAction& action,
                                                       http::ConsoleActionAnswer answer,
                                                       http::ConsoleActionMayWait mayWait) {
      consoleLogWriter.write(action, std::move(answer), std::move(mayWait));
   };
   http::Server server(ioContext, options, pLogWriter, metricStream, handlers);

   if (options.sharedSecret().empty())
      LOG_WARNING_MESSAGE(noSharedSecretWarning(options.socketPath()));

   metrics::CollectionSettings collection;
   collection.sessionMetrics = options.vexmoorSessionMetrics();
   metrics::Collectors collectors(ioContext, metricStream, collection);

   // Watching for the signals before the socket is bound: a peer may be
   // answered as soon as it is, and a stop after that answer must be
   // orderly.
   const auto pStop = std::make_shared<OrderlyStop>(ioContext, &server, &consoleLogWriter,
                                                    &collectors, backends, stopDeadline);
   pStop->waitForSignal();
   core::Error error = server.start();
   if (error)
      return error;
   collectors.start();

   // Every completion of the loop logs what it throws and the service goes
   // on, so the loop runs once, until the stop ends it.
   ioContext.run();
   return core::Success();
}

std::string noSharedSecretWarning(const std::string& socketPath)
{
   return std::string("No shared secret is set (") + kSharedSecretEnvVar +
          " is empty): every local user can post metrics, events and log messages to " + socketPath;
}

} // namespace monitor
} // namespace vexmoor
