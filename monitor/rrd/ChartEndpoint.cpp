#include <monitor/rrd/ChartEndpoint.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/LogThrottle.hpp>
#include <core/PeerText.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/system/Process.hpp>

#include <monitor/rrd/ChartReply.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::http::AsyncConnection;
using core::http::Request;
using core::http::Response;
using core::system::ProcessResult;
namespace status = core::http::status;

const char* const kChartExportBusyMessage = "Too many chart requests are running; try again later";
const char* const kChartExportWaitedMessage =
    "The chart request waited too long for its turn; try again later";

namespace {

// What a chart request that waits for a slot waits for, as the server
// counts the waiting handlers of each user.
const char* const kChartSlotsKey = "chart export slots";

// How long the loop writes a reply before it serves the peers that are
// ready: a series of 400 points takes a quarter of a millisecond or more.
constexpr std::chrono::milliseconds kReplySliceTime{1};

std::string rrdFiles(const RRDDumpOptions& options)
{
   std::string files;
   for (const RRDGraphData& data : options.data)
      files += data.rrdName + ":";
   return files;
}

void answerWithError(const std::shared_ptr<AsyncConnection>& pConnection, int statusCode,
                     const std::string& message)
{
   pConnection->response().setError(statusCode, message);
   pConnection->writeResponse(true);
}

// A child that failed is answered with its own error text; true when it was.
bool answerFailedRun(const std::shared_ptr<AsyncConnection>& pConnection,
                     const ProcessResult& result)
{
   if (result.exitStatus == 0)
      return false;
   answerWithError(pConnection, status::kInternalServerError, result.stdErr);
   return true;
}

void writeCacheableReply(const std::shared_ptr<AsyncConnection>& pConnection,
                         const std::string& contentType, std::string body)
{
   Response& response = pConnection->response();
   response.setContentType(contentType);
   // Should the body fail, the reply goes out without it all the same.
   Error bodyError = response.setCacheableBody(std::move(body), pConnection->request());
   (void)bodyError;
   pConnection->writeResponse(true);
}

// An export's reply being written, a series at a time; it holds the
// connection until it is answered. The reply is one text sized for it up
// front, for its points at their longest: the reply of the largest export
// (64 series of 401 points) is some 2.5 MB.
struct ExportReply
{
   ExportReply(const std::shared_ptr<AsyncConnection>& pConnection, const ChartForm& form)
       : pConnection(pConnection), writer(form), turn(pConnection->ioService())
   {}

   std::shared_ptr<AsyncConnection> pConnection;
   ChartReplyWriter writer;
   std::vector<RRDDataSeries> series;
   // The series written so far.
   std::size_t written = 0;
   std::string text;
   // Ends at once: the next slice comes after the peers that are ready.
   boost::asio::steady_timer turn;
};

// Writes the reply's array from the series on, for a slice of the loop's
// time, and then lets the peers that are ready have the loop before the next
// slice; answers once the whole array is written.
void writeReplySlices(const std::shared_ptr<ExportReply>& pReply)
{
   ExportReply& reply = *pReply;
   const auto sliceEnd = std::chrono::steady_clock::now() + kReplySliceTime;
   while (reply.written < reply.series.size())
   {
      if (std::chrono::steady_clock::now() >= sliceEnd)
      {
         reply.turn.expires_after(std::chrono::steady_clock::duration::zero());
         reply.turn.async_wait(core::guardedCompletion(
             [pReply](const boost::system::error_code&) { writeReplySlices(pReply); }));
         return;
      }
      reply.writer.appendSeries(reply.series[reply.written++], &reply.text);
   }
   reply.writer.finish(&reply.text);
   // The room left over would stay with the reply until its peer has taken
   // it: points of NaN, or of short values, take a fifth less than the most.
   if (reply.text.capacity() - reply.text.size() > reply.text.size() / 8)
      reply.text.shrink_to_fit();
   writeCacheableReply(reply.pConnection, "application/json", std::move(reply.text));
}

// Logs a run that waited its longest for a slot as the server logs its
// refusals: at most once a minute, with the count held back.
void logWaitedTooLong(const Request& request, const Error& error)
{
   // One thread, the loop's, answers every chart request.
   static core::LogThrottle refusalLog(
       core::kLogThrottleInterval,
       [](std::optional<int> kind, const core::LogThrottle::HeldBack& heldBack) {
          if (!kind)
             return false;
          LOG_WARNING_MESSAGE("Chart request refused with status 503 (waited too long): " +
                              core::heldBackText(heldBack.entries));
          return true;
       });
   std::size_t heldBack = 0;
   if (!refusalLog.admit(status::kServiceUnavailable, core::LogThrottle::Clock::now(), &heldBack))
      return;
   std::string message = "Chart request refused with status 503 (" +
                         error.getProperty("description") +
                         ") for uri: " + core::peer_text::forLogLine(request.uri());
   if (request.remoteUid() >= 0)
      message += " from uid " + std::to_string(request.remoteUid());
   LOG_WARNING_MESSAGE(core::withHeldBackCount(message, heldBack));
}

// Answers a run that could not start: 503 for want of a slot (the bounds on
// waiting), which peers can cause at will and so is logged only, and
// throttled, for a run that waited its longest; else the error, logged with
// the location of the handler that asked.
void answerRunNotStarted(const std::shared_ptr<AsyncConnection>& pConnection, const Error& error,
                         const core::ErrorLocation& location)
{
   if (isWaitTimedOutError(error))
   {
      logWaitedTooLong(pConnection->request(), error);
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportWaitedMessage);
      return;
   }
   if (isBusyError(error))
   {
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportBusyMessage);
      return;
   }
   core::log::logError(error, location);
   pConnection->writeError(error);
}

// files: rrdFiles of the export's options.
void answerDumpNotRun(const std::shared_ptr<AsyncConnection>& pConnection, Error error,
                      const std::string& files, const core::ErrorLocation& location)
{
   if (!isBusyError(error))
      error.addProperty("rrd", files);
   answerRunNotStarted(pConnection, error, location);
}

void onRrdDumpCompleted(const std::shared_ptr<AsyncConnection>& pConnection,
                        const ProcessResult& result, const std::string& files,
                        const ChartForm& form)
{
   if (answerFailedRun(pConnection, result))
      return;

   auto pReply = std::make_shared<ExportReply>(pConnection, form);
   Error error = parseDump(result.stdOut, &pReply->series);
   if (error)
   {
      error.addProperty("rrd", files);
      logChildOutputFailure("Chart export's output could not be read: " +
                            core::log::errorAsLogEntry(error));
      pConnection->writeError(error);
      return;
   }

   pReply->text.reserve(pReply->writer.capacity(pReply->series));
   writeReplySlices(pReply);
}

void onRrdGraphCompleted(const std::shared_ptr<AsyncConnection>& pConnection,
                         const ProcessResult& result)
{
   if (!answerFailedRun(pConnection, result))
      writeCacheableReply(pConnection, "image/png", result.stdOut);
}

// A request's run ends with the request: when its peer hangs up, and, while
// the run waits for a slot, when its place among the server's waiting
// handlers goes to another's, which it holds until its turn comes.
RRDRunWait waitThrough(const std::shared_ptr<AsyncConnection>& pConnection)
{
   RRDRunWait wait;
   wait.taken = [pConnection](std::function<void()> end) {
      pConnection->endsWith([end = std::move(end)](bool) { end(); });
   };
   wait.waits = [pConnection] {
      return pConnection->beginWaiting(kChartSlotsKey);
   };
   wait.starts = [pConnection] {
      pConnection->endWaiting();
   };
   return wait;
}

void handleRrdDumpRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection,
                          ChartForm form)
{
   // Refused whatever it asks: under a flood, reading the query of each
   // export refused took a third of the thread's time.
   if (pRRDGraph->refuses(pConnection->request().remoteUid()))
   {
      answerWithError(pConnection, status::kServiceUnavailable, kChartExportBusyMessage);
      return;
   }
   RRDDumpOptions options;
   std::string message;
   if (!parseRrdDumpQuery(pConnection->request(), &options, &message))
   {
      answerWithError(pConnection, status::kBadRequest, message);
      return;
   }

   if (options.preserveNan)
      form.points = ChartPoints::FlotKeepingNan;

   // A run that waits holds its completion: the files its errors name, not
   // a copy of the options, whose arguments it holds already.
   auto onCompleted = [pConnection, files = rrdFiles(options), form](const Error& notRun,
                                                                     const ProcessResult& result) {
      if (notRun)
         answerDumpNotRun(pConnection, notRun, files, ERROR_LOCATION);
      else
         onRrdDumpCompleted(pConnection, result, files, form);
   };
   const Error error = pRRDGraph->dump(options, pConnection->request().remoteUid(), onCompleted,
                                       waitThrough(pConnection));
   if (error)
      answerDumpNotRun(pConnection, error, rrdFiles(options), ERROR_LOCATION);
}

} // anonymous namespace

void handleRrdFlotRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection)
{
   handleRrdDumpRequest(pRRDGraph, pConnection, ChartForm{"label", ChartPoints::Flot});
}

void handleRrdRickshawRequest(RRDGraph* pRRDGraph,
                              const std::shared_ptr<AsyncConnection>& pConnection)
{
   handleRrdDumpRequest(pRRDGraph, pConnection, ChartForm{"name", ChartPoints::Rickshaw});
}

void handleRrdGraphRequest(RRDGraph* pRRDGraph, const std::shared_ptr<AsyncConnection>& pConnection)
{
   RRDGraphOptions options;
   std::string message;
   if (!parseRrdGraphQuery(pConnection->request(), &options, &message))
   {
      answerWithError(pConnection, status::kBadRequest, message);
      return;
   }

   auto onCompleted = [pConnection](const Error& notRun, const ProcessResult& result) {
      if (notRun)
         answerRunNotStarted(pConnection, notRun, ERROR_LOCATION);
      else
         onRrdGraphCompleted(pConnection, result);
   };
   const Error error = pRRDGraph->render(options, pConnection->request().remoteUid(), onCompleted,
                                         waitThrough(pConnection));
   if (error)
      answerRunNotStarted(pConnection, error, ERROR_LOCATION);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
