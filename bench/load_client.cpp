// Load client for HTTP servers on a Unix-domain socket. Like the monitor's
// peers it opens one connection per request, sends the whole request, reads
// the reply until the server closes, and counts the status. A fixed number of
// threads each keep one request in flight; the run ends by itself after the
// given number of requests or seconds, whichever comes first.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/program_options.hpp>

#include "bench_client.hpp"

namespace {

using bench::Clock;
using bench::Outcome;

// Bounds that keep a mistyped command line from running for hours or from
// holding gigabytes of latency samples.
constexpr long kMaxRequests = 20'000'000;
constexpr double kMaxSeconds = 600.0;
constexpr int kMaxConcurrency = 1024;

struct Settings
{
   std::string socketPath;
   std::string uri;
   std::string secret;
   std::string requestFile;
   int concurrency = 1;
   long requests = 0;
   double seconds = 0;
   long pid = 0;
   std::string label;
   bool nonBlockingConnect = false;
   double intervalMs = 0;
};

struct ThreadResult
{
   std::vector<std::uint32_t> latenciesUs;
   long notOk = 0;
   long connectErrors = 0;
   long writeErrors = 0;
   long readErrors = 0;
   long badReplies = 0;
   // Connects that did not wait and that a full backlog refused (EAGAIN):
   // neither requests nor errors, and not in the latencies.
   long refused = 0;
   int firstErrno = 0;
};

// The metric of a typical peer, time-stamped now, as the daemon expects it on
// "/log_metrics".
std::string metricRequest(const Settings& settings)
{
   return bench::monitorPost(
       settings.uri, settings.secret,
       "{\"scope\":\"system\",\"type\":\"gauge\",\"unit\":\"percent\",\"ts\":" +
           std::to_string(std::time(nullptr)) + ",\"name\":\"cpu\",\"value\":12.5}");
}

void worker(const Settings& settings, const sockaddr_un& address, const std::string& fixedRequest,
            std::atomic<long>* pTickets, Clock::time_point deadline, ThreadResult* pResult)
{
   std::string request = fixedRequest;
   std::time_t requestSecond = 0;
   const auto interval = std::chrono::duration_cast<Clock::duration>(
       std::chrono::duration<double, std::milli>(settings.intervalMs));
   Clock::time_point due = Clock::now();
   for (;;)
   {
      if (settings.requests > 0 &&
          pTickets->fetch_add(1, std::memory_order_relaxed) >= settings.requests)
         break;
      // A paced peer, as a periodic poster is: a refused connect does not
      // make the next one come sooner.
      std::this_thread::sleep_until(due);
      Clock::time_point start = Clock::now();
      if (start >= deadline)
         break;
      due = std::max(due + interval, start);
      // The time stamp moves with the clock, as a real peer's would; the text
      // is rebuilt only when the second changes.
      if (settings.requestFile.empty())
      {
         std::time_t now = std::time(nullptr);
         if (now != requestSecond)
         {
            requestSecond = now;
            request = metricRequest(settings);
         }
      }

      const bench::Exchange exchange =
          bench::exchange(address, request, settings.nonBlockingConnect);
      const std::uint32_t elapsedUs = bench::microsecondsSince(start);
      // A blocking connect that times out fails with EAGAIN too: unanswered.
      if (settings.nonBlockingConnect && exchange.outcome == Outcome::ConnectError &&
          (exchange.error == EAGAIN || exchange.error == EWOULDBLOCK))
      {
         ++pResult->refused;
         continue;
      }
      switch (exchange.outcome)
      {
      case Outcome::Ok:
         break;
      case Outcome::NotOk:
         ++pResult->notOk;
         break;
      case Outcome::ConnectError:
         ++pResult->connectErrors;
         break;
      case Outcome::WriteError:
         ++pResult->writeErrors;
         break;
      case Outcome::ReadError:
         ++pResult->readErrors;
         break;
      case Outcome::BadReply:
         ++pResult->badReplies;
         break;
      }
      if (exchange.error != 0 && pResult->firstErrno == 0)
         pResult->firstErrno = exchange.error;
      // Failed attempts count in the latency too: a refused connection is
      // part of what the peer sees.
      pResult->latenciesUs.push_back(elapsedUs);
   }
}

// Reads one "VmXXX:   N kB" line of /proc/<pid>/status; -1 when unreadable.
long procStatusKb(long pid, const std::string& field)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.compare(0, field.size() + 1, field + ":") == 0)
      {
         std::istringstream values(line.substr(field.size() + 1));
         long kb = -1;
         values >> kb;
         return kb;
      }
   }
   return -1;
}

// User plus system CPU time of a process in seconds, from /proc/<pid>/stat;
// -1 when unreadable. The command name may hold spaces, so fields are counted
// from the closing parenthesis.
double procCpuSeconds(long pid)
{
   std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
   std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
   std::size_t end = stat.rfind(')');
   if (end == std::string::npos)
      return -1;
   std::istringstream fields(stat.substr(end + 1));
   std::string field;
   // After the name: state is field 3, utime 14, stime 15.
   for (int i = 3; i < 14; ++i)
      fields >> field;
   unsigned long long utime = 0, stime = 0;
   if (!(fields >> utime >> stime))
      return -1;
   return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool parseSettings(int argc, char** argv, Settings* pSettings)
{
   namespace po = boost::program_options;
   po::options_description options("kestrad-load-client options");
   // clang-format off
   options.add_options()
      ("help", "print this help")
      ("socket", po::value(&pSettings->socketPath)->required(), "Unix-domain socket of the server")
      ("concurrency,c", po::value(&pSettings->concurrency)->default_value(1),
         "requests in flight at once (one thread each)")
      ("requests,n", po::value(&pSettings->requests)->default_value(0),
         "stop after this many requests (0: no count limit)")
      ("seconds,t", po::value(&pSettings->seconds)->default_value(0),
         "stop after this many seconds (0: no time limit)")
      ("uri", po::value(&pSettings->uri)->default_value("/log_metrics"),
         "URI of the built-in metric request")
      ("secret", po::value(&pSettings->secret)->default_value("bench"),
         "value of the header X-VX-Monitor-Shared-Secret")
      ("request-file", po::value(&pSettings->requestFile),
         "send this file's bytes verbatim instead of the built-in metric request")
      ("pid", po::value(&pSettings->pid)->default_value(0),
         "report peak and current resident size of this process")
      ("label", po::value(&pSettings->label)->default_value(""),
         "name of the run in the summary line")
      ("nonblocking-connect", po::bool_switch(&pSettings->nonBlockingConnect),
         "connect without waiting for room in a full backlog, as curl does (refused: EAGAIN)")
      ("interval-ms", po::value(&pSettings->intervalMs)->default_value(0),
         "start each thread's requests at most this often");
   // clang-format on
   if (!bench::readCommandLine(argc, argv, "kestrad-load-client", options))
      return false;
   if (pSettings->requests <= 0 && pSettings->seconds <= 0)
   {
      std::cerr << "kestrad-load-client: give --requests or --seconds\n";
      return false;
   }
   if (pSettings->requests > kMaxRequests || pSettings->seconds > kMaxSeconds ||
       pSettings->concurrency < 1 || pSettings->concurrency > kMaxConcurrency)
   {
      std::cerr << "kestrad-load-client: at most " << kMaxRequests << " requests, " << kMaxSeconds
                << " seconds and " << kMaxConcurrency << " in flight\n";
      return false;
   }
   if (pSettings->seconds <= 0)
      pSettings->seconds = kMaxSeconds;
   return true;
}

} // namespace

int main(int argc, char** argv)
{
   Settings settings;
   if (!parseSettings(argc, argv, &settings))
      return 2;

   sockaddr_un address;
   if (!bench::unixAddress(settings.socketPath, "kestrad-load-client", &address))
      return 2;

   std::string fixedRequest;
   if (!settings.requestFile.empty())
   {
      std::ifstream file(settings.requestFile, std::ios::binary);
      if (!file)
      {
         std::cerr << "kestrad-load-client: cannot read " << settings.requestFile << "\n";
         return 2;
      }
      fixedRequest.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
   }

   std::vector<ThreadResult> results(static_cast<std::size_t>(settings.concurrency));
   if (settings.requests > 0)
   {
      for (auto& result : results)
         result.latenciesUs.reserve(
             static_cast<std::size_t>(settings.requests / settings.concurrency + 1));
   }
   std::atomic<long> tickets{0};
   double serverCpuBefore = settings.pid > 0 ? procCpuSeconds(settings.pid) : -1;
   Clock::time_point begin = Clock::now();
   Clock::time_point deadline = bench::deadlineAfter(begin, settings.seconds);
   std::vector<std::thread> threads;
   for (auto& result : results)
      threads.emplace_back(worker, std::cref(settings), std::cref(address), std::cref(fixedRequest),
                           &tickets, deadline, &result);
   for (auto& thread : threads)
      thread.join();
   double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
   double serverCpuAfter = settings.pid > 0 ? procCpuSeconds(settings.pid) : -1;

   ThreadResult total;
   for (auto& result : results)
   {
      total.latenciesUs.insert(total.latenciesUs.end(), result.latenciesUs.begin(),
                               result.latenciesUs.end());
      total.notOk += result.notOk;
      total.connectErrors += result.connectErrors;
      total.writeErrors += result.writeErrors;
      total.readErrors += result.readErrors;
      total.badReplies += result.badReplies;
      total.refused += result.refused;
      if (total.firstErrno == 0)
         total.firstErrno = result.firstErrno;
   }
   std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
   long done = static_cast<long>(total.latenciesUs.size());
   long errors = total.connectErrors + total.writeErrors + total.readErrors + total.badReplies;
   double rps = elapsed > 0 ? done / elapsed : 0;

   std::printf("requests:        %ld in %.3f s at concurrency %d\n", done, elapsed,
               settings.concurrency);
   std::printf("requests/s:      %.0f\n", rps);
   std::printf(
       "latency ms:      p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n",
       bench::percentileMs(total.latenciesUs, 0.50), bench::percentileMs(total.latenciesUs, 0.90),
       bench::percentileMs(total.latenciesUs, 0.99), bench::percentileMs(total.latenciesUs, 1.0));
   std::printf("non-200 replies: %ld\n", total.notOk);
   std::printf("errors:          %ld (connect %ld, write %ld, read %ld, malformed %ld)%s%s\n",
               errors, total.connectErrors, total.writeErrors, total.readErrors, total.badReplies,
               total.firstErrno ? "; first: " : "",
               total.firstErrno ? std::strerror(total.firstErrno) : "");
   if (settings.nonBlockingConnect)
      std::printf("refused:         %ld of %ld connects (%.2f%%), EAGAIN from a full backlog\n",
                  total.refused, done + total.refused,
                  100.0 * total.refused / std::max(1L, done + total.refused));
   long hwm = -1, rss = -1;
   if (settings.pid > 0)
   {
      hwm = procStatusKb(settings.pid, "VmHWM");
      rss = procStatusKb(settings.pid, "VmRSS");
      std::printf("server pid %ld:  peak RSS (VmHWM) %ld kB, current RSS (VmRSS) %ld kB\n",
                  settings.pid, hwm, rss);
      // A server near 100% of one core is the limit of the run; well below it,
      // the client or the kernel is.
      if (serverCpuBefore >= 0 && serverCpuAfter >= 0 && elapsed > 0)
         std::printf("server CPU:      %.0f%% of one core, %.1f us per request\n",
                     100.0 * (serverCpuAfter - serverCpuBefore) / elapsed,
                     done > 0 ? 1e6 * (serverCpuAfter - serverCpuBefore) / done : 0.0);
   }
   // One line for scripts to pick up.
   std::printf("SUMMARY label=%s concurrency=%d requests=%ld rps=%.0f p50_ms=%.3f p99_ms=%.3f "
               "non200=%ld errors=%ld hwm_kb=%ld rss_kb=%ld refused=%ld max_ms=%.3f\n",
               settings.label.empty() ? "-" : settings.label.c_str(), settings.concurrency, done,
               rps, bench::percentileMs(total.latenciesUs, 0.50),
               bench::percentileMs(total.latenciesUs, 0.99), total.notOk, errors, hwm, rss,
               total.refused, bench::percentileMs(total.latenciesUs, 1.0));
   return errors == 0 && total.notOk == 0 ? 0 : 1;
}
