// Helpers of the RRD backend's tests: the session's waits shortened, the
// real rrdtool to read files back, the backend run in a forked child, the
// session's commands and responses, and a look at the test's own child
// processes in /proc. Isolated children come from the shared TestSupport.hpp,
// running the event loop from EventLoopSupport.hpp.
#ifndef VEXMOOR_MONITOR_RRD_TESTS_RRDTOOL_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_RRD_TESTS_RRDTOOL_TEST_SUPPORT_HPP

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/FilePath.hpp>
#include <core/system/runners/ProcessSupervisor.hpp>

#include <monitor/rrd/RRDTool.hpp>
#include <monitor/rrd/RRDToolSession.hpp>

#include "EventLoopSupport.hpp"
#include "RRDFetchRows.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

// The session's waits shortened, so that restarts, retries and looks at the
// directory come within moments.
inline monitor::rrd::RRDToolSession::Settings quickSettings()
{
   monitor::rrd::RRDToolSession::Settings settings;
   settings.firstRestartDelay = std::chrono::milliseconds(5);
   settings.maxRestartDelay = std::chrono::milliseconds(40);
   settings.directoryRetryInterval = std::chrono::milliseconds(5);
   settings.directoryCheckInterval = std::chrono::milliseconds(2);
   settings.firstLockRetryDelay = std::chrono::milliseconds(1);
   settings.maxLockRetryDelay = std::chrono::milliseconds(4);
   return settings;
}

// A step boundary at least 70 seconds ahead. rrdtool dates a new file ten
// seconds back, so the whole step before this time lies after the file's
// start and within the heartbeat: its average is the value written here.
inline std::time_t nextMinute()
{
   return (std::time(nullptr) / 60 + 2) * 60;
}

// What the real rrdtool prints for "rrdtool <args...>", standard output only.
inline std::string rrdtoolOutput(const std::vector<std::string>& args)
{
   core::system::ProcessResult result;
   core::Error error = core::system::runProgram("/usr/bin/rrdtool", args, std::string(),
                                                core::system::ProcessOptions(), &result);
   return error ? std::string() : result.stdOut;
}

// What one "rrdtool -" prints for each of the commands: the lines before the
// "OK" (or "ERROR") line that ends its reply, and that line last.
inline std::vector<std::vector<std::string>>
rrdtoolReplies(const std::vector<std::string>& commands)
{
   std::string input;
   for (const std::string& command : commands)
      input += command + "\n";
   core::system::ProcessResult result;
   core::Error error = core::system::runProgram("/usr/bin/rrdtool", {"-"}, input,
                                                core::system::ProcessOptions(), &result);
   std::vector<std::vector<std::string>> replies(1);
   std::istringstream lines(error ? std::string() : result.stdOut);
   std::string line;
   while (std::getline(lines, line))
   {
      replies.back().push_back(line);
      if (boost::algorithm::starts_with(line, "OK ") ||
          boost::algorithm::starts_with(line, "ERROR"))
         replies.emplace_back();
   }
   replies.pop_back();
   return replies;
}

// The value of one key of "rrdtool info", or empty text.
inline std::string rrdInfo(const std::string& file, const std::string& key)
{
   std::istringstream lines(rrdtoolOutput({"info", file}));
   std::string line;
   const std::string prefix = key + " = ";
   while (std::getline(lines, line))
   {
      if (boost::algorithm::starts_with(line, prefix))
         return line.substr(prefix.size());
   }
   return std::string();
}

inline std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream os;
   os << in.rdbuf();
   return os.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
   std::ofstream(path, std::ios::binary) << text;
   ::chmod(path.c_str(), mode);
}

inline std::size_t entryCount(const std::string& directory)
{
   std::size_t count = 0;
   for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it)
      ++count;
   return count;
}

// The permission bits of the path, 0 when it is not there.
inline mode_t modeOf(const std::string& path)
{
   struct stat status = {};
   return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The names of the directory's entries, sorted.
inline std::vector<std::string> entryNames(const std::string& directory)
{
   std::vector<std::string> names;
   for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it)
      names.push_back(it->path().filename().string());
   std::sort(names.begin(), names.end());
   return names;
}

// What /proc/<pid>/stat tells of a process.
struct ProcessStat
{
   pid_t pid = 0;
   std::string name;
   char state = 0;
   pid_t parent = 0;
   pid_t group = 0;
};

// Every process there is now.
inline std::vector<ProcessStat> processStats()
{
   std::vector<ProcessStat> processes;
   for (boost::filesystem::directory_iterator it("/proc"), end; it != end; ++it)
   {
      std::ifstream stat(it->path().string() + "/stat");
      std::string line;
      if (!std::getline(stat, line))
         continue;
      // "pid (comm) state ppid pgrp ...": the name may hold blanks and
      // parentheses.
      const std::size_t open = line.find('(');
      const std::size_t close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open)
         continue;
      ProcessStat process;
      process.pid = static_cast<pid_t>(std::stol(line.substr(0, open)));
      process.name = line.substr(open + 1, close - open - 1);
      std::istringstream rest(line.substr(close + 1));
      rest >> process.state >> process.parent >> process.group;
      processes.push_back(process);
   }
   return processes;
}

// The processes whose parent is pid, with their command names.
inline std::vector<std::pair<pid_t, std::string>> childProcesses(pid_t pid)
{
   std::vector<std::pair<pid_t, std::string>> children;
   for (const ProcessStat& process : processStats())
   {
      if (process.parent == pid)
         children.emplace_back(process.pid, process.name);
   }
   return children;
}

// The members of a process group that have not ended (a zombie has), with
// their command names.
inline std::vector<std::pair<pid_t, std::string>> liveGroupMembers(pid_t group)
{
   std::vector<std::pair<pid_t, std::string>> members;
   for (const ProcessStat& process : processStats())
   {
      if (process.group == group && process.state != 'Z' && process.state != 'X')
         members.emplace_back(process.pid, process.name);
   }
   return members;
}

// Every descendant of pid, the deepest last.
inline std::vector<std::pair<pid_t, std::string>> descendantProcesses(pid_t pid)
{
   std::vector<std::pair<pid_t, std::string>> found = childProcesses(pid);
   for (std::size_t i = 0; i < found.size(); ++i)
   {
      for (const auto& child : childProcesses(found[i].first))
         found.push_back(child);
   }
   return found;
}

// The rrdtool processes this process started, directly or through a shell.
inline std::vector<pid_t> rrdtoolProcesses()
{
   std::vector<pid_t> pids;
   for (const auto& process : descendantProcesses(::getpid()))
   {
      if (process.second == "rrdtool")
         pids.push_back(process.first);
   }
   return pids;
}

// Sends the signal to every rrdtool this process started; false when there
// is none.
inline bool signalRRDTool(int signal)
{
   bool signalled = false;
   for (pid_t pid : rrdtoolProcesses())
      signalled = ::kill(pid, signal) == 0 || signalled;
   return signalled;
}

// A stand-in for rrdtool, for what the real one cannot be made to do.
inline std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body)
{
   const std::string path = dir.file(name);
   writeFile(path, "#!/bin/sh\n" + body, 0755);
   return path;
}

// The real rrdtool.
const char* const kRRDTool = "/usr/bin/rrdtool";

inline boost::posix_time::ptime at(std::time_t seconds)
{
   return boost::posix_time::from_time_t(seconds);
}

inline std::string text(std::time_t seconds)
{
   return std::to_string(seconds);
}

// "<time>: <value> ..." rows of "rrdtool fetch" of the one-minute averages.
inline std::map<std::string, std::string> averages(const std::string& file, std::time_t from,
                                                   std::time_t to)
{
   return test::fetchRows(
       rrdtoolOutput({"fetch", file, "AVERAGE", "-r", "60", "-s", text(from), "-e", text(to)}));
}

// Nothing queued and nothing awaiting a reply.
inline bool idle(const monitor::rrd::RRDToolSession& session)
{
   return session.pendingCommandCount() == 0 && session.awaitingCommandCount() == 0;
}

inline bool idle(const monitor::rrd::RRDTool& rrdTool)
{
   return idle(rrdTool.session());
}

inline bool runUntilIdle(boost::asio::io_context& ioContext, const monitor::rrd::RRDTool& rrdTool)
{
   return runLoopUntil(ioContext, [&] { return idle(rrdTool); });
}

// The running backend in a forked child; body gets it after initialize,
// with the loop that serves it.
inline IsolatedOutcome runBackend(
    const TempDir& dir, const std::string& rrdDir,
    const std::function<void(Failures&, boost::asio::io_context&, monitor::rrd::RRDTool&)>& body,
    const std::string& rrdtool = kRRDTool)
{
   return runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      boost::asio::io_context ioContext;
      monitor::rrd::RRDTool rrdTool(ioContext, rrdtool, core::FilePath(rrdDir));
      failures.check(!rrdTool.initialize(), "initialize");
      body(failures, ioContext, rrdTool);
   });
}

const char* const kSmallCreate = "--step 60 DS:x:GAUGE:300:U:U RRA:AVERAGE:0.5:1:10";
const char* const kOk = "OK u:0.00 s:0.00 r:0.00";

// A "create" of a small file, as a line.
inline monitor::rrd::Command smallCreate(const std::string& fileName)
{
   monitor::rrd::Command command{"create", {fileName}};
   std::istringstream words(kSmallCreate);
   std::string word;
   while (words >> word)
      command.args.push_back(word);
   return command;
}

// An update of one value held as numbers, as the backend queues it.
inline monitor::rrd::Update update(const std::string& file, long time, double value)
{
   return monitor::rrd::Update{file, false, false, {{time, {value}}}};
}

// The session hands every reaction back as it was given, so the tests use
// the backend's two as labels: the responses of the commands submitted with
// kRecorded are recorded, the others not.
constexpr monitor::rrd::Reaction kRecorded = monitor::rrd::Reaction::Update;
constexpr monitor::rrd::Reaction kUnrecorded = monitor::rrd::Reaction::Create;

// The session's handler: records the responses of kRecorded.
struct Responses
{
   monitor::rrd::ResponseHandler handler()
   {
      return
          [this](monitor::rrd::Reaction reaction, const monitor::rrd::CommandResponse& response) {
             if (reaction == kRecorded)
                received.push_back(response);
          };
   }
   std::vector<monitor::rrd::CommandResponse> received;
};

// The handler of a test that does not look at the responses.
inline void ignoreResponses(monitor::rrd::Reaction, const monitor::rrd::CommandResponse&) {}

// Ends what the test started and lets the session notice.
inline void killChildren(boost::asio::io_context& ioContext, monitor::rrd::RRDToolSession& session)
{
   for (const auto& process : descendantProcesses(::getpid()))
      ::kill(process.first, SIGKILL);
   runLoopUntil(ioContext, [&] { return !session.childRunning(); });
}

// rrdtool run again and again on one file, as chart requests may run it: each
// run holds a read lock on the file while it reads, the way rrdtool 1.7 takes
// it (fcntl F_SETLK, F_RDLCK, whole file). The loop runs in a process group
// of its own, which ends with the object.
class RRDToolReaderLoop
{
public:
   RRDToolReaderLoop(const std::string& directory, const std::string& args)
   {
      const std::string loop = "cd '" + directory + "' && while :; do /usr/bin/rrdtool " + args +
                               " >/dev/null 2>&1; done";
      pid_ = ::fork();
      if (pid_ == 0)
      {
         ::setpgid(0, 0);
         ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
         ::_exit(127);
      }
      // Both sides set the group, so that it exists before either goes on.
      if (pid_ > 0)
         ::setpgid(pid_, pid_);
   }
   ~RRDToolReaderLoop()
   {
      if (pid_ <= 0)
         return;
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
      {}
   }
   RRDToolReaderLoop(const RRDToolReaderLoop&) = delete;
   RRDToolReaderLoop& operator=(const RRDToolReaderLoop&) = delete;

   bool running() const { return pid_ > 0; }

private:
   pid_t pid_ = -1;
};

} // namespace test
} // namespace vexmoor

#endif
