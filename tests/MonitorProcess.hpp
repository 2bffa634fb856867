// Starts the real kestrad-monitor as a child process on a socket in a
// temporary directory, speaks raw HTTP to it over the Unix socket as a peer
// does, and ends it with SIGTERM. Standard error goes to a file to be read.
#ifndef KESTRAD_TESTS_MONITOR_PROCESS_HPP
#define KESTRAD_TESTS_MONITOR_PROCESS_HPP

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.hpp"

namespace kestrad {
namespace e2e {

inline std::string readWholeFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A field of /proc/<pid>/status in kB, or -1.
inline long statusKb(pid_t pid, const std::string& field)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line))
   {
      if (line.compare(0, field.size() + 1, field + ":") == 0)
         return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
   }
   return -1;
}

// "Within tens of MiB": what the allocator may keep of a request's memory
// once it has been answered.
constexpr long kResidentSlackKb = 16 * 1024;

// For the daemon's child, before it starts (MonitorProcess's inChild):
// AddressSanitizer keeps freed blocks aside for a while to catch late uses,
// and the daemon's memory would then look kept when it was given back.
inline void freedMemoryGoesBack()
{
   std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
   options += (options.empty() ? "" : ":") + std::string("quarantine_size_mb=0");
   ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

struct RunResult
{
   int exitCode = -1;
   std::string out;
   std::string err;
};

// In a forked child: becomes the daemon with these arguments.
[[noreturn]] inline void execMonitor(const std::vector<std::string>& args)
{
   std::vector<char*> argv;
   argv.push_back(const_cast<char*>(KESTRAD_MONITOR_BINARY));
   for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
   argv.push_back(nullptr);
   ::execv(KESTRAD_MONITOR_BINARY, argv.data());
   ::_exit(127);
}

// Runs the daemon to its end (for option errors, help, test-config).
inline RunResult runMonitor(const vexmoor::test::TempDir& dir, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {})
{
   const std::string outFile = dir.file("run.out");
   const std::string errFile = dir.file("run.err");
   pid_t pid = ::fork();
   if (pid == 0)
   {
      int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      for (const auto& var : env)
         ::setenv(var.first.c_str(), var.second.c_str(), 1);
      execMonitor(args);
   }
   RunResult result;
   result.exitCode = vexmoor::test::waitForExit(pid);
   result.out = readWholeFile(outFile);
   result.err = readWholeFile(errFile);
   return result;
}

struct HttpReply
{
   bool answered = false;
   std::string raw;
   int status = 0;
   std::string body;
};

using vexmoor::test::statusOf;

// How often part occurs in text, overlapping occurrences included.
inline std::size_t countOf(const std::string& text, const std::string& part)
{
   std::size_t count = 0;
   for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
   return count;
}

// One request per connection, as peers do; reads until the daemon closes.
inline HttpReply sendRaw(const std::string& socketPath, const std::string& request)
{
   HttpReply reply;
   reply.raw = vexmoor::test::askUnixSocket(socketPath, request);
   reply.status = statusOf(reply.raw);
   if (reply.status != 0)
   {
      reply.answered = true;
      std::size_t headerEnd = reply.raw.find("\r\n\r\n");
      if (headerEnd != std::string::npos)
         reply.body = reply.raw.substr(headerEnd + 4);
   }
   return reply;
}

inline std::string postRequest(const std::string& uri, const std::string& body,
                               const std::string& secret)
{
   std::string request = "POST " + uri + " HTTP/1.1\r\nHost: localhost\r\n";
   if (!secret.empty())
      request += "X-VX-Monitor-Shared-Secret: " + secret + "\r\n";
   request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
   return request;
}

// The status of the reply to one request on a connection of its own, or 0
// when none came within the seconds given: for a fault that would keep the
// peer waiting far longer, until the daemon's own deadline.
inline int statusWithin(const std::string& socketPath, const std::string& request, int seconds)
{
   const int fd = vexmoor::test::connectUnixSocket(socketPath);
   if (fd < 0)
      return 0;
   int status = 0;
   if (vexmoor::test::boundReceiveWait(fd, std::chrono::seconds(seconds)))
   {
      vexmoor::test::sendAll(fd, request);
      status = statusOf(vexmoor::test::receiveAll(fd));
   }
   ::close(fd);
   return status;
}

// An export of chart data; the route needs no secret.
inline std::string chartRequest(const std::string& query)
{
   return "GET /rrd_export_flot?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// What a shell command prints on standard output.
inline std::string runCommand(const std::string& command)
{
   std::string output;
   FILE* pipe = ::popen(command.c_str(), "r");
   if (!pipe)
      return output;
   char buffer[4096];
   std::size_t n;
   while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      output.append(buffer, n);
   ::pclose(pipe);
   return output;
}

// Looks every 20 ms until the condition holds (each look reads a file or
// runs a program), within the same ceiling in time as pollUntil; false when
// it is reached first.
inline bool lookUntil(const std::function<bool()>& condition)
{
   constexpr int kPauseMillis = 20;
   for (int i = 0; i < vexmoor::test::kMaxPollIterations / kPauseMillis; ++i)
   {
      if (condition())
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMillis));
   }
   return condition();
}

// Waits (bounded) until `rrdtool lastupdate` of the file shows the text.
inline bool waitForLastUpdate(const std::string& file, const std::string& text)
{
   return lookUntil([&] {
      return ::access(file.c_str(), R_OK) == 0 &&
             runCommand("rrdtool lastupdate '" + file + "' 2>/dev/null").find(text) !=
                 std::string::npos;
   });
}

// The daemon running in the background for the life of the object.
class MonitorProcess
{
public:
   // inChild runs in the forked child just before the daemon is started:
   // for limits or environment of the daemon's own.
   MonitorProcess(const vexmoor::test::TempDir& dir, std::vector<std::string> extraArgs = {},
                  const std::string& secret = "e2e-secret",
                  const std::function<void()>& inChild = {})
       : socketPath_(dir.file("sockets/monitor.socket")), dataPath_(dir.file("data")),
         errFile_(dir.file("monitor.err")), secret_(secret)
   {
      std::vector<std::string> args = {"--config-file=none",
                                       "--monitor-domain-socket=" + socketPath_,
                                       "--monitor-data-path=" + dataPath_,
                                       "--audit-data-path=" + dir.file("audit"),
                                       "--monitor-create-data-dirs=1",
                                       "--monitor-stderr-enabled=1",
                                       "--monitor-rrd-enabled=0"};
      // An option may be given only once: an extra one replaces the default.
      for (const std::string& extra : extraArgs)
      {
         const std::string name = extra.substr(0, extra.find('=') + 1);
         for (std::string& arg : args)
         {
            if (arg.compare(0, name.size(), name) == 0)
               arg.clear();
         }
      }
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      args.erase(std::remove(args.begin(), args.end(), std::string()), args.end());

      pid_ = ::fork();
      if (pid_ == 0)
      {
         int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ::dup2(err, STDERR_FILENO);
         ::setenv("VX_MONITOR_SHARED_SECRET", secret.c_str(), 1);
         if (inChild)
            inChild();
         execMonitor(args);
      }
      waitForSocket();
   }

   ~MonitorProcess() { stop(); }

   MonitorProcess(const MonitorProcess&) = delete;
   MonitorProcess& operator=(const MonitorProcess&) = delete;

   const std::string& socketPath() const { return socketPath_; }
   const std::string& dataPath() const { return dataPath_; }
   const std::string& secret() const { return secret_; }
   pid_t pid() const { return pid_; }
   std::string stderrText() const { return readWholeFile(errFile_); }

   HttpReply post(const std::string& uri, const std::string& body) const
   {
      return sendRaw(socketPath_, postRequest(uri, body, secret_));
   }

   // Waits (bounded) until standard error holds the text; false if it never does.
   bool waitForStderr(const std::string& text) const
   {
      return lookUntil([&] { return stderrText().find(text) != std::string::npos; });
   }

   // Ends the daemon with the signal and returns how it ended.
   int stop(int signal = SIGTERM)
   {
      if (pid_ > 0)
         ::kill(pid_, signal);
      return waitForEnd();
   }

   // How the daemon ended, once it has, after a signal sent by the caller.
   int waitForEnd()
   {
      if (pid_ <= 0)
         return exitStatus_;
      exitStatus_ = vexmoor::test::waitForExit(pid_);
      pid_ = -1;
      return exitStatus_;
   }

private:
   // A sanitized daemon on a busy machine may take tens of seconds to
   // start. One that never serves is ended here: the constructor throws, so
   // no destructor would, and the daemon would outlive the test holding its
   // standard output, which the test runner waits on.
   void waitForSocket()
   {
      bool ended = false;
      const bool serving = lookUntil([&] {
         const int fd = vexmoor::test::connectUnixSocket(socketPath_);
         if (fd >= 0)
            ::close(fd);
         else
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
         return fd >= 0 || ended;
      });
      if (serving && !ended)
         return;
      if (ended)
         pid_ = -1; // reaped already
      stop(SIGKILL);
      throw std::runtime_error(std::string(ended ? "kestrad-monitor ended at start-up: "
                                                 : "kestrad-monitor did not create its socket: ") +
                               stderrText());
   }

   std::string socketPath_;
   std::string dataPath_;
   std::string errFile_;
   std::string secret_;
   pid_t pid_ = -1;
   int exitStatus_ = -1;
};

} // namespace e2e
} // namespace kestrad

#endif
