// Posts generated metrics to the monitor's "/log_metrics" on its Unix-domain
// socket, one request at a time and one connection per request, for the
// benchmarks that need more than one fixed request: distinct metric names,
// rounds with increasing time stamps, a steady pace, and a record of when
// each request was sent and how long it waited. The run ends by itself after
// its rounds or its seconds, whichever comes first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "bench_client.hpp"

namespace {

using bench::Clock;

// Bounds that keep a mistyped command line from running for hours.
constexpr double kMaxSeconds = 1800.0;
// Limits checked by parseSettings. The batch limit caps how many metrics a single request body
// holds.
constexpr long kMaxNames = 1'000'000;
constexpr long kMaxRounds = 100'000;
constexpr long kMaxBatch = 10'000;

// Filled by parseSettings. After it succeeds, seconds is positive and tsStart is non-zero.
struct Settings
{
   std::string socketPath;
   std::string secret;
   std::string scope;
   std::string namePrefix;
   std::string type;
   // nextName cycles from 0 to names-1. Each wrap back to 0 ends a round.
   long names = 1;
   long batch = 1;
   // 0 means metrics are timed now and the run lasts until seconds.
   long rounds = 0;
   // 0 is replaced by the current time in parseSettings.
   long tsStart = 0;
   long tsStep = 60;
   // Counted in metrics, not requests. 0 turns pacing off.
   double rate = 0;
   double seconds = 0;
   // Empty means no log file is written.
   std::string latencyLog;
};

// One metric as JSON. In rounds the value is the round, so that a reader of
// the files can tell which update a row came from.
void appendMetric(const Settings& settings, long nameIndex, long ts, double value,
                  std::string* pBody)
{
   // A round number r prints with %.6f, so round 3 becomes "3.000000".
   char number[64];
   std::snprintf(number, sizeof(number), "%.6f", value);
   *pBody += "{\"scope\":\"" + settings.scope + "\",\"type\":\"" + settings.type +
             "\",\"unit\":\"\",\"ts\":" + std::to_string(ts) + ",\"name\":\"" +
             settings.namePrefix + std::to_string(nameIndex) + "\",\"value\":" + number + "}";
}

// Returns false after --help, a wrong option or out-of-range values; main then exits with 2.
bool parseSettings(int argc, char** argv, Settings* pSettings)
{
   namespace po = boost::program_options;
   po::options_description options("kestrad-metric-poster options");
   // clang-format off
   options.add_options()
      ("help", "print this help")
      ("socket", po::value(&pSettings->socketPath)->required(), "the monitor's Unix-domain socket")
      ("secret", po::value(&pSettings->secret)->default_value("bench"),
         "value of the header X-VX-Monitor-Shared-Secret")
      ("scope", po::value(&pSettings->scope)->default_value("bench"), "scope of every metric")
      ("name-prefix", po::value(&pSettings->namePrefix)->default_value("n"),
         "metric names are this prefix and 0 .. names-1")
      ("type", po::value(&pSettings->type)->default_value("gauge"), "type of every metric")
      ("names", po::value(&pSettings->names)->default_value(1), "distinct metric names")
      ("batch", po::value(&pSettings->batch)->default_value(1),
         "metrics per request (a JSON array when above 1)")
      ("rounds", po::value(&pSettings->rounds)->default_value(0),
         "post every name this many times, round r timed ts-start + r * ts-step "
         "(0: post until --seconds, timed now)")
      ("ts-start", po::value(&pSettings->tsStart)->default_value(0),
         "time of round 0 in seconds since the epoch (0: now)")
      ("ts-step", po::value(&pSettings->tsStep)->default_value(60), "seconds between rounds")
      ("rate", po::value(&pSettings->rate)->default_value(0),
         "metrics per second to keep to (0: as fast as the server answers)")
      ("seconds", po::value(&pSettings->seconds)->default_value(0),
         "stop after this many seconds (0: the rounds decide)")
      ("latency-log", po::value(&pSettings->latencyLog),
         "write '<send time, epoch s> <wait ms> <status>' for each request to this file");
   // clang-format on
   if (!bench::readCommandLine(argc, argv, "kestrad-metric-poster", options))
      return false;
   // At least one limit must be given, because the rounds and the deadline are the only ways the
   // loop ends.
   if (pSettings->rounds <= 0 && pSettings->seconds <= 0)
   {
      std::cerr << "kestrad-metric-poster: give --rounds or --seconds\n";
      return false;
   }
   if (pSettings->names < 1 || pSettings->names > kMaxNames || pSettings->batch < 1 ||
       pSettings->batch > kMaxBatch || pSettings->rounds > kMaxRounds ||
       pSettings->seconds > kMaxSeconds || pSettings->rate < 0)
   {
      std::cerr << "kestrad-metric-poster: names 1.." << kMaxNames << ", batch 1.." << kMaxBatch
                << ", at most " << kMaxRounds << " rounds and " << kMaxSeconds << " seconds\n";
      return false;
   }
   // A run limited only by rounds still gets a deadline of kMaxSeconds, 1800 s.
   if (pSettings->seconds <= 0)
      pSettings->seconds = kMaxSeconds;
   // With ts-step 60, round 2 is then timed now + 120.
   if (pSettings->tsStart == 0)
      pSettings->tsStart = static_cast<long>(std::time(nullptr));
   return true;
}

// Wall-clock time for the latency log, so rows can be matched against other time-stamped records.
// Waits are measured on the steady Clock instead.
double epochSeconds()
{
   timespec now{};
   ::clock_gettime(CLOCK_REALTIME, &now);
   return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
   Settings settings;
   if (!parseSettings(argc, argv, &settings))
      return 2;

   sockaddr_un address;
   if (!bench::unixAddress(settings.socketPath, "kestrad-metric-poster", &address))
      return 2;

   FILE* pLatencyLog = nullptr;
   if (!settings.latencyLog.empty())
   {
      pLatencyLog = std::fopen(settings.latencyLog.c_str(), "w");
      if (pLatencyLog == nullptr)
      {
         std::cerr << "kestrad-metric-poster: cannot write " << settings.latencyLog << "\n";
         return 2;
      }
   }

   // begin is the reference for both the pacing and the deadline.
   const Clock::time_point begin = Clock::now();
   const Clock::time_point deadline = bench::deadlineAfter(begin, settings.seconds);
   std::vector<std::uint32_t> latenciesUs;
   // firstFailedStatus -1 means nothing failed yet. A recorded 0 is a real value, meaning no
   // reply.
   long requests = 0, metricsPosted = 0, failedRequests = 0, firstFailedStatus = -1;
   long round = 0, nextName = 0;

   for (;;)
   {
      if (settings.rounds > 0 && round >= settings.rounds)
         break;
      // A steady pace: each request leaves when its share of the rate is
      // due, at once when the run has fallen behind.
      if (settings.rate > 0)
      {
         // Pacing depends on metrics already posted. For example, at rate 100 with 250 posted, the
         // next request is due 2.5 s after begin; with a batch of 10, a request leaves every 0.1
         // s.
         const auto due =
             begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(metricsPosted) / settings.rate));
         // The sleep stops at the deadline, so the check below can end the run on time.
         if (due > Clock::now())
            std::this_thread::sleep_until(std::min(due, deadline));
      }
      if (Clock::now() >= deadline)
         break;

      // Every metric in a request shares this ts. Without rounds, the ts follows the clock from
      // one request to the next.
      const long ts = settings.rounds > 0 ? settings.tsStart + round * settings.tsStep
                                          : static_cast<long>(std::time(nullptr));
      std::string body;
      long inBatch = 0;
      // With batch 1, the body is a single object rather than an array.
      if (settings.batch > 1)
         body += "[";
      // With names 5, batch 3 and 2 rounds, the requests carry n0–n2, n3–n4 (cut at the round's
      // end), n0–n2, n3–n4, and then the outer check stops. Without rounds, a batch may wrap; the
      // names after the wrap get the next round as their value.
      while (inBatch < settings.batch && (settings.rounds == 0 || round < settings.rounds))
      {
         if (inBatch > 0)
            body += ",";
         appendMetric(settings, nextName, ts, static_cast<double>(round), &body);
         ++inBatch;
         if (++nextName == settings.names)
         {
            nextName = 0;
            ++round;
            // A batch never spans two rounds, whose times differ.
            if (settings.rounds > 0)
               break;
         }
      }
      if (settings.batch > 1)
         body += "]";

      // The URI is fixed here, unlike the load client's.
      const std::string request = bench::monitorPost("/log_metrics", settings.secret, body);
      const double sentAt = epochSeconds();
      const Clock::time_point start = Clock::now();
      // Only the status is kept. Any failure, from connect to a malformed reply, shows as status
      // 0.
      const int status = bench::exchange(address, request).status;
      // The wait covers connect, send and reading until the server closes.
      const std::uint32_t waitedUs = bench::microsecondsSince(start);
      latenciesUs.push_back(waitedUs);
      if (pLatencyLog != nullptr)
         std::fprintf(pLatencyLog, "%.6f %.3f %d\n", sentAt, waitedUs / 1000.0, status);
      ++requests;
      // Counted even when the request failed, because this total drives the pacing.
      metricsPosted += inBatch;
      // Any status other than 200 is a failure, including 0 for no reply.
      if (status != 200)
      {
         ++failedRequests;
         if (firstFailedStatus < 0)
            firstFailedStatus = status;
      }
   }
   // elapsed includes the last request's wait.
   const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
   if (pLatencyLog != nullptr)
      std::fclose(pLatencyLog);

   // percentileMs expects sorted samples.
   std::sort(latenciesUs.begin(), latenciesUs.end());
   // Written to stderr so that stdout keeps only the SUMMARY line.
   if (firstFailedStatus >= 0)
      std::fprintf(stderr,
                   "kestrad-metric-poster: first failed request: status %ld (0: no reply)\n",
                   firstFailedStatus);
   // One line for scripts to pick up.
   std::printf("SUMMARY requests=%ld metrics=%ld failed=%ld seconds=%.3f metrics_per_s=%.0f "
               "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
               requests, metricsPosted, failedRequests, elapsed,
               elapsed > 0 ? metricsPosted / elapsed : 0.0, bench::percentileMs(latenciesUs, 0.5),
               bench::percentileMs(latenciesUs, 0.99), bench::percentileMs(latenciesUs, 1.0));
   // Exits 1 if any request failed; usage errors exit earlier with 2.
   return failedRequests == 0 ? 0 : 1;
}
