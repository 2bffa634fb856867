// Real processes for the tests that look processes up by name or owner: a
// copy of /bin/sleep under a chosen name, started with a chosen command line
// and, between fork and exec, a chosen change of credentials; killed and
// reaped when the object ends. Used by one test thread.
#ifndef VEXMOOR_CORE_TESTS_SPAWNED_PROCESS_HPP
#define VEXMOOR_CORE_TESTS_SPAWNED_PROCESS_HPP

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

// Copies /bin/sleep into dir as name (once), with dir opened to every user so
// that another account can run it.
inline std::string copySleepProgram(const TempDir& dir, const std::string& name)
{
   const std::string path = dir.file(name);
   if (!boost::filesystem::exists(path))
      boost::filesystem::copy_file("/bin/sleep", path);
   ::chmod(dir.path().c_str(), 0755);
   ::chmod(path.c_str(), 0755);
   return path;
}

// What a spawned child does between its fork and its exec; false when it
// could not, and the start fails.
using BeforeExec = std::function<bool()>;

// Becomes the given user and group for good before the exec.
inline BeforeExec asUser(uid_t uid, gid_t gid)
{
   return [uid, gid] {
      return becomeUser(uid, gid);
   };
}

class SpawnedProcess
{
public:
   // Runs program with the arguments (for sleep: "600" seconds), its command
   // line naming it argv0 (empty: its path), after beforeExec in the child,
   // and returns once the kernel shows the program's name; throws when it
   // cannot start.
   explicit SpawnedProcess(const std::string& program,
                           const std::vector<std::string>& args = {"600"},
                           const BeforeExec& beforeExec = BeforeExec(),
                           const std::string& argv0 = std::string())
   {
      std::vector<char*> argv{const_cast<char*>(argv0.empty() ? program.c_str() : argv0.c_str())};
      for (const std::string& arg : args)
         argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);

      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
         throw std::runtime_error("pipe2 failed");
      pid_ = ::fork();
      if (pid_ < 0)
         throw std::runtime_error("fork failed");
      if (pid_ == 0)
      {
         ::close(fds[0]);
         if (beforeExec && !beforeExec())
         {
            const int error = errno;
            (void)!::write(fds[1], &error, sizeof(error));
            ::_exit(127);
         }
         ::execv(program.c_str(), argv.data());
         const int error = errno;
         (void)!::write(fds[1], &error, sizeof(error));
         ::_exit(127);
      }
      ::close(fds[1]);
      int childError = 0;
      ssize_t got;
      while ((got = ::read(fds[0], &childError, sizeof(childError))) < 0 && errno == EINTR)
      {}
      ::close(fds[0]);
      if (got != 0)
      {
         stop();
         throw std::runtime_error("could not start " + program);
      }
      // The descriptors close before the kernel renames the process, so the
      // end of the pipe alone does not mean that /proc shows the new name.
      const std::string expected =
          boost::filesystem::path(program).filename().string().substr(0, 15) + "\n";
      for (int attempt = 0; attempt < 10000; ++attempt)
      {
         std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
         std::string text((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
         if (text == expected)
            return;
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop();
      throw std::runtime_error("the kernel never showed the name of " + program);
   }

   ~SpawnedProcess() { stop(); }

   SpawnedProcess(const SpawnedProcess&) = delete;
   SpawnedProcess& operator=(const SpawnedProcess&) = delete;

   pid_t pid() const { return pid_; }

   // Kills and reaps it: afterwards its /proc directory is gone.
   void stop()
   {
      if (pid_ <= 0 || stopped_)
         return;
      stopped_ = true;
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
      {}
   }

private:
   pid_t pid_ = -1;
   bool stopped_ = false;
};

} // namespace test
} // namespace vexmoor

#endif
