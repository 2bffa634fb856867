// Helpers shared by the core's tests: a temporary directory removed at the
// end of the test, and running a piece of a test in a forked child so that
// process-wide state (credentials, writers, signal masks) never leaks into
// the test runner.
#ifndef VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace vexmoor {
namespace test {

class TempDir
{
public:
   TempDir()
   {
      std::string pattern =
          (boost::filesystem::temp_directory_path() / "kestrad-test-XXXXXX").string();
      if (!::mkdtemp(&pattern[0]))
         throw std::runtime_error("mkdtemp failed");
      path_ = pattern;
   }
   ~TempDir()
   {
      boost::system::error_code ec;
      boost::filesystem::remove_all(path_, ec);
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::string& path() const { return path_; }
   std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
   std::string path_;
};

// Runs fn in a forked child; returns its exit status, or 128 + the signal
// that ended it. Test assertions inside fn do not reach the parent: report
// through the return value.
inline int runInChild(const std::function<int()>& fn)
{
   pid_t pid = ::fork();
   if (pid < 0)
      return -1;
   if (pid == 0)
   {
      int status = 1;
      try
      {
         status = fn();
      }
      catch (...)
      {
         status = 99;
      }
      ::_exit(status);
   }
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0)
   {}
   if (WIFEXITED(status))
      return WEXITSTATUS(status);
   if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
   return -1;
}

// The unprivileged account that a child may drop to: "nobody" on Debian.
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

// In a child: give up root for good. False when that is not possible.
inline bool dropToUnprivilegedUser()
{
   return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGid) == 0 &&
          ::setuid(kUnprivilegedUid) == 0;
}

// Keeps every entry that reaches it. Writers can never be removed from the
// process-wide registry, so add one only in a forked child (or once for good).
class RecordingLogWriter : public core::LogWriter
{
public:
   void log(core::system::LogLevel level, const std::string& message) override
   {
      entries.emplace_back(level, message);
   }
   void log(const std::string&, core::system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   std::vector<std::string> messages(core::system::LogLevel level) const
   {
      std::vector<std::string> found;
      for (const auto& entry : entries)
      {
         if (entry.first == level)
            found.push_back(entry.second);
      }
      return found;
   }

   std::vector<std::pair<core::system::LogLevel, std::string>> entries;
};

struct ChildOutcome
{
   int status = -1;
   std::vector<std::string> lines;        // what the body returned
   std::vector<std::string> errorEntries; // ERROR entries logged meanwhile
};

// Runs body in a forked child whose log registry records entries. The body's
// lines and the ERROR entries come back through a file in dir that the child
// opens before the body runs, so a body that gives up root can still report.
inline ChildOutcome runInChildCapturingLog(const TempDir& dir,
                                           const std::function<std::vector<std::string>()>& body)
{
   const std::string reportFile = dir.file("child-report");
   ChildOutcome outcome;
   outcome.status = runInChild([&] {
      std::ofstream report(reportFile);
      auto pRecorder = std::make_shared<RecordingLogWriter>();
      core::system::addLogWriter(pRecorder);
      std::vector<std::string> lines = body();
      report << lines.size() << '\n';
      for (const std::string& line : lines)
         report << line << '\n';
      for (const std::string& entry : pRecorder->messages(core::system::LogLevelError))
         report << entry << '\n';
      report.close();
      return report ? 0 : 1;
   });

   std::ifstream report(reportFile);
   std::string line;
   std::size_t lineCount = 0;
   if (std::getline(report, line))
      lineCount = std::stoul(line);
   while (std::getline(report, line))
      (outcome.lines.size() < lineCount ? outcome.lines : outcome.errorEntries).push_back(line);
   boost::system::error_code ec;
   boost::filesystem::remove(reportFile, ec);
   return outcome;
}

} // namespace test
} // namespace vexmoor

#endif
