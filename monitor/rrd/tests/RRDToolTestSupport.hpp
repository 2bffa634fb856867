// Helpers of the RRD backend's tests: a forked child that ignores SIGPIPE
// (as the daemon does) and records the log, the real rrdtool to read files
// back, and a look at the test's own child processes in /proc. Running the
// event loop comes from the shared LoopTestSupport.hpp.
#ifndef VEXMOOR_MONITOR_RRD_TESTS_RRDTOOL_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_RRD_TESTS_RRDTOOL_TEST_SUPPORT_HPP

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <core/system/ProcessSupervisor.hpp>

#include <monitor/rrd/RRDToolSession.hpp>

#include "LoopTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

struct IsolatedOutcome
{
   int status = -1;
   std::vector<std::string> failures;
   std::vector<std::string> errors;
   std::vector<std::string> warnings;

   std::string failureText() const
   {
      std::string text;
      for (const std::string& line : failures)
         text += line + "\n";
      return text;
   }
};

inline std::size_t countContaining(const std::vector<std::string>& entries, const std::string& text)
{
   std::size_t count = 0;
   for (const std::string& entry : entries)
   {
      if (boost::algorithm::contains(entry, text))
         ++count;
   }
   return count;
}

// Runs body in a forked child that ignores SIGPIPE and records its log
// entries; body may read what was logged so far. The report file is opened
// before body runs, so a body that gives up root can still report.
inline IsolatedOutcome
runIsolated(const TempDir& dir,
            const std::function<void(Failures&, const RecordingLogWriter&)>& body)
{
   const std::string reportFile = dir.file("isolated-report");
   IsolatedOutcome outcome;
   outcome.status = runInChild([&] {
      std::ofstream report(reportFile);
      ::signal(SIGPIPE, SIG_IGN);
      auto pRecorder = std::make_shared<RecordingLogWriter>();
      core::system::addLogWriter(pRecorder);
      Failures failures;
      body(failures, *pRecorder);
      auto write = [&](char kind, std::string text) {
         boost::algorithm::replace_all(text, "\n", "\\n");
         report << kind << ' ' << text << '\n';
      };
      for (const std::string& line : failures.lines())
         write('F', line);
      for (const auto& entry : pRecorder->entries)
      {
         if (entry.first == core::system::LogLevelError)
            write('E', entry.second);
         else if (entry.first == core::system::LogLevelWarning)
            write('W', entry.second);
      }
      report.close();
      return report ? 0 : 1;
   });

   std::ifstream report(reportFile);
   std::string line;
   while (std::getline(report, line))
   {
      if (line.size() < 2)
         continue;
      const std::string text = line.substr(2);
      if (line[0] == 'F')
         outcome.failures.push_back(text);
      else if (line[0] == 'E')
         outcome.errors.push_back(text);
      else
         outcome.warnings.push_back(text);
   }
   boost::system::error_code ec;
   boost::filesystem::remove(reportFile, ec);
   return outcome;
}

// The session's waits shortened, so that restarts, retries and looks at the
// directory come within moments.
inline monitor::rrd::RRDToolSession::Settings quickSettings()
{
   monitor::rrd::RRDToolSession::Settings settings;
   settings.firstRestartDelay = std::chrono::milliseconds(5);
   settings.maxRestartDelay = std::chrono::milliseconds(40);
   settings.directoryRetryInterval = std::chrono::milliseconds(5);
   settings.directoryCheckInterval = std::chrono::milliseconds(2);
   settings.dropReportInterval = std::chrono::milliseconds(20);
   return settings;
}

// What the real rrdtool prints for "rrdtool <args...>", standard output only.
inline std::string rrdtoolOutput(const std::vector<std::string>& args)
{
   core::system::ProcessResult result;
   core::Error error = core::system::runProgram("/usr/bin/rrdtool", args, std::string(),
                                                core::system::ProcessOptions(), &result);
   return error ? std::string() : result.stdOut;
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

// The processes whose parent is pid, with their command names.
inline std::vector<std::pair<pid_t, std::string>> childProcesses(pid_t pid)
{
   std::vector<std::pair<pid_t, std::string>> children;
   for (boost::filesystem::directory_iterator it("/proc"), end; it != end; ++it)
   {
      std::ifstream stat(it->path().string() + "/stat");
      std::string line;
      if (!std::getline(stat, line))
         continue;
      // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
      const std::size_t open = line.find('(');
      const std::size_t close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open)
         continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid)
      {
         children.emplace_back(static_cast<pid_t>(std::stol(line.substr(0, open))),
                               line.substr(open + 1, close - open - 1));
      }
   }
   return children;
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

} // namespace test
} // namespace vexmoor

#endif
