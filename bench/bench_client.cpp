/*
 * Helpers shared by the bench tools. exchange opens a new Unix-domain stream socket for each
 * request, sends the whole request, reads until the server closes, and classifies the reply by the
 * three-digit status in its first bytes. unixAddress builds the address that exchange connects to,
 * monitorPost builds the request text, and readCommandLine fills each tool's bound option
 * variables. microsecondsSince, deadlineAfter and percentileMs turn steady-clock times into
 * per-request latencies, a run deadline and percentiles over a vector the caller has already
 * sorted. No function keeps state between calls.
 */
#include "bench_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/program_options.hpp>

namespace bench {
namespace {

// send may accept only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL makes
// a closed peer give EPIPE instead of a SIGPIPE that would end the process. On false, errno still
// holds the failing call's error for the caller.
bool sendAll(int fd, const std::string& data)
{
   std::size_t sent = 0;
   while (sent < data.size())
   {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0)
      {
         if (errno == EINTR)
            continue;
         return false;
      }
      sent += static_cast<std::size_t>(n);
   }
   return true;
}

// "HTTP/1.x NNN": the status, or 0 when head is no status line.
int statusOf(const char* head, std::size_t size)
{
   // "HTTP/1.1 200" is exactly 12 bytes, so anything shorter cannot hold a status.
   if (size < 12 || std::memcmp(head, "HTTP/1.", 7) != 0 || head[8] != ' ')
      return 0;
   int status = 0;
   // The loop reads at most three digits and stops at the first non-digit. For example, "HTTP/1.1
   // 404 Not Found" gives 4, then 40, then 404.
   for (std::size_t i = 9; i < 12 && head[i] >= '0' && head[i] <= '9'; ++i)
      status = status * 10 + (head[i] - '0');
   return status;
}

} // namespace

Exchange exchange(const sockaddr_un& address, const std::string& request, bool nonBlockingConnect)
{
   Exchange result;
   int fd =
       ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlockingConnect ? SOCK_NONBLOCK : 0), 0);
   if (fd < 0)
   {
      result.error = errno;
      result.outcome = Outcome::ConnectError;
      return result;
   }
   // With these time-outs, a stalled connect, send or recv fails with EAGAIN instead of blocking
   // forever.
   timeval timeout{kSocketTimeoutSeconds, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
   ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

   int connected;
   do
   {
      // A connect interrupted by a signal is retried. Any other failure leaves errno for the check
      // below.
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
   } while (connected < 0 && errno == EINTR);
   // The rest of the exchange waits, within the time-outs, as before.
   if (connected == 0 && nonBlockingConnect)
      ::fcntl(fd, F_SETFL, 0);
   // errno is saved before close, which could otherwise change it.
   if (connected < 0 || !sendAll(fd, request))
   {
      result.error = errno;
      result.outcome = connected < 0 ? Outcome::ConnectError : Outcome::WriteError;
      ::close(fd);
      return result;
   }

   // Only the status line matters; the rest is drained until the close.
   char buffer[4096];
   // Holds only the first 16 bytes of the reply, enough for the status line. Later bytes go into
   // buffer and are dropped.
   char head[16];
   std::size_t headSize = 0;
   for (;;)
   {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0)
      {
         if (errno == EINTR)
            continue;
         result.error = errno;
         result.outcome = Outcome::ReadError;
         break;
      }
      if (n == 0)
         break;
      // Once headSize reaches 16, take is 0 and the reading only drains.
      std::size_t take = std::min(sizeof(head) - headSize, static_cast<std::size_t>(n));
      std::memcpy(head + headSize, buffer, take);
      headSize += take;
   }
   ::close(fd);
   // A ReadError returns with status 0, even if part of the head arrived.
   if (result.outcome != Outcome::Ok)
      return result;

   result.status = statusOf(head, headSize);
   if (result.status == 0)
      result.outcome = Outcome::BadReply;
   else if (result.status != 200)
      result.outcome = Outcome::NotOk;
   return result;
}

bool unixAddress(const std::string& path, const char* program, sockaddr_un* pAddress)
{
   *pAddress = sockaddr_un{};
   pAddress->sun_family = AF_UNIX;
   // The check uses >= because the terminating NUL is copied too, and it needs one more byte.
   if (path.size() >= sizeof(pAddress->sun_path))
   {
      std::cerr << program << ": socket path too long\n";
      return false;
   }
   std::memcpy(pAddress->sun_path, path.c_str(), path.size() + 1);
   return true;
}

std::string monitorPost(const std::string& uri, const std::string& secret, const std::string& body)
{
   return "POST " + uri +
          " HTTP/1.1\r\n"
          "Host: localhost\r\n"
          "Content-Type: application/json\r\n"
          "X-VX-Monitor-Shared-Secret: " +
          secret + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::uint32_t microsecondsSince(Clock::time_point start)
{
   auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
   // The clamp matters only beyond 2^32 µs, about 71.6 minutes.
   return static_cast<std::uint32_t>(std::min<long long>(elapsed.count(), UINT32_MAX));
}

double percentileMs(const std::vector<std::uint32_t>& sortedUs, double fraction)
{
   if (sortedUs.empty())
      return 0;
   // The index is truncated. With 5 samples, 0.99 gives 3.96, so index 3; 1.0 gives index 4, the
   // maximum.
   std::size_t index =
       static_cast<std::size_t>(fraction * static_cast<double>(sortedUs.size() - 1));
   return sortedUs[index] / 1000.0;
}

Clock::time_point deadlineAfter(Clock::time_point begin, double seconds)
{
   return begin +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool readCommandLine(int argc, char** argv, const char* program,
                     const boost::program_options::options_description& options)
{
   namespace po = boost::program_options;
   try
   {
      po::variables_map values;
      po::store(po::parse_command_line(argc, argv, options), values);
      // --help is checked before notify. notify is what throws on a missing required option and
      // writes the bound variables, so --help works without --socket.
      if (values.count("help"))
      {
         std::cout << options << "\n";
         return false;
      }
      po::notify(values);
   }
   catch (const std::exception& e)
   {
      std::cerr << program << ": " << e.what() << "\n" << options << "\n";
      return false;
   }
   return true;
}

} // namespace bench
