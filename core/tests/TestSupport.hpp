// Helpers shared by the core's tests: a temporary directory removed at the
// end of the test, and running a piece of a test in a forked child so that
// process-wide state (credentials, writers, signal masks) never leaks into
// the test runner.
#ifndef VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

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
   {
   }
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

} // namespace test
} // namespace vexmoor

#endif
