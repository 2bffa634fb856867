// What the bench tools share as clients of a server on a Unix-domain socket:
// one request on a connection of its own, read until the server closes, the
// monitor's POST with its shared secret, latency percentiles and the reading
// of the command line. Plain functions without shared state: each thread of
// a tool may call them at once.
#ifndef KESTRAD_BENCH_BENCH_CLIENT_HPP
#define KESTRAD_BENCH_BENCH_CLIENT_HPP

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/un.h>

#include <boost/program_options/options_description.hpp>

namespace bench {

using Clock = std::chrono::steady_clock;

// A server that stops answering fails that request instead of hanging the run.
constexpr int kSocketTimeoutSeconds = 10;

enum class Outcome
{
   Ok,
   NotOk,
   ConnectError,
   WriteError,
   ReadError,
   BadReply
};

struct Exchange
{
   Outcome outcome = Outcome::Ok;
   // The reply's status; 0 when no well-formed reply came.
   int status = 0;
   // errno of the failed call; 0 when none failed.
   int error = 0;
};

// Sends request on a connection of its own and reads the reply until the
// server closes; only the status line is kept. With nonBlockingConnect the
// connect does not wait for room in a full backlog, as curl's on a Unix
// socket: it fails at once with EAGAIN.
Exchange exchange(const sockaddr_un& address, const std::string& request,
                  bool nonBlockingConnect = false);

// The address of the socket at path; false, with a message naming program,
// when the path does not fit in one.
bool unixAddress(const std::string& path, const char* program, sockaddr_un* pAddress);

// A POST of a JSON body to uri with the monitor's shared-secret header, as
// the daemon's peers send it.
std::string monitorPost(const std::string& uri, const std::string& secret, const std::string& body);

// The time from start until now in whole microseconds, at most UINT32_MAX.
std::uint32_t microsecondsSince(Clock::time_point start);

// The sample at fraction (0 to 1) of sorted latencies in microseconds, in
// milliseconds; 0 without samples.
double percentileMs(const std::vector<std::uint32_t>& sortedUs, double fraction);

// The end of a run of the given seconds that starts at begin.
Clock::time_point deadlineAfter(Clock::time_point begin, double seconds);

// Stores the command line into the variables options name; false after
// --help or a wrong option, both printed, when the tool should end.
bool readCommandLine(int argc, char** argv, const char* program,
                     const boost::program_options::options_description& options);

} // namespace bench

#endif
