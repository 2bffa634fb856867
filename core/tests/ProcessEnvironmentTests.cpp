/*
 * Tests the environment wrappers setenv, unsetenv and getenv, as well as userHomePath and
 * isHiddenFile. Tests that change variables do it inside runInChild and report the first failing
 * step through the exit status, as 10 plus its index. The last test runs this binary again with a
 * prepared environment to run the disabled probe test. The probe removes a secret variable and
 * reports over two pipes. The parent reads the probe's /proc environ block while the probe waits,
 * and checks whether the secret's value is still visible there.
 */
#include <core/ProcessEnvironment.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include <core/FileInfo.hpp>
#include <core/FilePath.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::runInChild;
using test::TempDir;

TEST(PosixSystemTests, Environment)
{
   enum Action
   {
      Set,
      Unset
   };
   struct Step
   {
      Action action;
      std::string name;
      std::string value;
      // What getenv of the name gives after the step, and whether the C
      // library still holds the variable.
      std::string expected;
      // getenv returns an empty string for both an unset and an empty variable, so present,
      // checked against the C library's ::getenv, is what tells the two apart, as the first two
      // steps show.
      bool present;
   };
   const std::vector<Step> steps = {
       {Unset, "VX_TEST_VAR", "", "", false},
       {Set, "VX_TEST_VAR", "", "", true},
       {Set, "VX_TEST_VAR", "one", "one", true},
       {Set, "VX_TEST_VAR", "two = 2 ", "two = 2 ", true},
       {Unset, "VX_TEST_VAR", "", "", false},
       {Unset, "VX_TEST_VAR", "", "", false},
       // A name holding "=" is refused by the C library, silently.
       {Set, "VX_TEST=VAR", "x", "", false},
       {Unset, "VX_TEST=VAR", "", "", false},
       {Set, "VX_TEST_OTHER", "kept", "kept", true},
       {Unset, "VX_TEST_VAR", "", "", false},
       {Unset, "", "", "", false},
   };

   int status = runInChild([&] {
      for (std::size_t i = 0; i < steps.size(); ++i)
      {
         const Step& step = steps[i];
         if (step.action == Set)
            setenv(step.name, step.value);
         else
            unsetenv(step.name);
         // Each step is checked through both the wrapper's getenv and the C library's, so a
         // wrapper that only hides a variable would still fail.
         if (getenv(step.name) != step.expected ||
             (::getenv(step.name.c_str()) != nullptr) != step.present)
            return static_cast<int>(10 + i);
      }
      // A variable set earlier must survive the later unsets of other names, the empty name
      // included.
      return getenv("VX_TEST_OTHER") == "kept" ? 0 : 2;
   });
   EXPECT_EQ(0, status) << "a step failed: 10 + its index";
}

TEST(PosixSystemTests, UserHomePath)
{
   TempDir dir;
   const std::string homeA = dir.file("home-a");
   const std::string homeB = dir.file("home-b");
   const std::string plainFile = dir.file("file");
   const std::string missing = dir.file("missing");
   ASSERT_EQ(0, ::mkdir(homeA.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(homeB.c_str(), 0755));
   std::ofstream(plainFile) << "x";

   using Variables = std::map<std::string, boost::optional<std::string>>;
   const boost::none_t unset = boost::none;
   struct Case
   {
      std::string overrideList;
      Variables variables;
      std::string expected;
   };
   // HOME is used as it is, even for a missing path. Each name in the "|"-separated list wins only
   // when it is set, non-empty and names an existing path, the first such name in order. Empty
   // list entries are skipped, and with no match and HOME unset the result is empty.
   const std::vector<Case> cases = {
       {"", {{"HOME", std::string("/home/u")}, {"A", homeA}}, "/home/u"},
       {"", {{"HOME", missing}}, missing},
       {"", {{"HOME", unset}}, ""},
       {"", {{"HOME", std::string()}}, ""},
       {"A|B", {{"HOME", std::string("/home/u")}, {"A", unset}, {"B", homeB}}, homeB},
       {"A|B", {{"HOME", std::string("/home/u")}, {"A", missing}, {"B", unset}}, "/home/u"},
       {"A|B", {{"HOME", std::string("/home/u")}, {"A", homeA}, {"B", homeB}}, homeA},
       {"A|B", {{"HOME", std::string("/home/u")}, {"A", std::string()}, {"B", homeB}}, homeB},
       {"|A", {{"HOME", std::string("/home/u")}, {"A", homeA}}, homeA},
       {"A|", {{"HOME", unset}, {"A", missing}}, ""},
       // Any existing path will do, not only a directory.
       {"A", {{"HOME", std::string("/home/u")}, {"A", plainFile}}, plainFile},
   };

   int status = runInChild([&] {
      for (std::size_t i = 0; i < cases.size(); ++i)
      {
         // Variables carry over from one case to the next, since each case sets only the names it
         // lists.
         for (const auto& variable : cases[i].variables)
         {
            if (variable.second)
               setenv(variable.first, *variable.second);
            else
               unsetenv(variable.first);
         }
         if (userHomePath(cases[i].overrideList).absolutePath() != cases[i].expected)
            return static_cast<int>(10 + i);
      }
      return 0;
   });
   EXPECT_EQ(0, status) << "a case failed: 10 + its index";
}

TEST(PosixSystemTests, IsHiddenFile)
{
   struct Case
   {
      std::string path;
      bool hidden;
   };
   // Only the last component counts: a leading dot there, including "." and "..", makes the path
   // hidden, while a dot deeper in the path or inside the name does not. FilePath and FileInfo
   // must agree on each path.
   const std::vector<Case> cases = {
       {"/home/u/.profile", true}, {"/home/u/", true},
       {"/home/u/profile", false}, {"", false},
       {".hidden", true},          {"/home/.u/profile", false},
       {"/home/u/.", true},        {"/home/u/..", true},
       {"/home/u/a.b", false},     {"/", false},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.hidden, isHiddenFile(FilePath(c.path))) << c.path;
      EXPECT_EQ(c.hidden, isHiddenFile(FileInfo(c.path))) << c.path;
   }
}

// The environment of the monitor's start carries its shared secret; once it
// is removed, nobody who may read the process's /proc/<pid>/environ must find it.
const char* const kSecretName = "VX_MONITOR_SHARED_SECRET";
const char* const kSecretValue = "s3cret-Value-7f2a";
const char* const kProbeModeName = "KESTRAD_UNSETENV_PROBE";
// The probe's pipe ends are placed on these fixed descriptors in the child, so the probe needs no
// arguments to find them.
constexpr int kProbeReadyFd = 3;
constexpr int kProbeGoFd = 4;

// Runs only in the process that UnsetenvClearsTheStartEnvironment starts with
// the secret in its start environment: removes it as the mode says, reports
// on kProbeReadyFd and waits on kProbeGoFd while the parent reads its environ.
TEST(PosixSystemTests, DISABLED_UnsetenvProbe)
{
   // An empty mode means the probe was started directly rather than by its launcher, so it skips.
   const std::string mode = getenv(kProbeModeName);
   if (mode.empty())
      GTEST_SKIP() << "started only by UnsetenvClearsTheStartEnvironment";

   // In replaced mode the secret first gets a new value and is then removed through the wrapper,
   // as in removed mode.
   if (mode == "replaced")
      setenv(kSecretName, "replacement");
   if (mode == "c-library")
      ::unsetenv(kSecretName);
   else
      unsetenv(kSecretName);

   // Reports whether the C library still sees the variable, then blocks until the parent has read
   // the environ block, so the block is read while the process is alive.
   char verdict = ::getenv(kSecretName) == nullptr ? 'y' : 'n';
   ASSERT_EQ(1, ::write(kProbeReadyFd, &verdict, 1));
   char go = 0;
   ASSERT_EQ(1, ::read(kProbeGoFd, &go, 1));
}

// verdict stays 0 and status stays -1 when a pipe, the fork or the read fails, or when the child
// does not exit normally.
struct ProbeOutcome
{
   char verdict = 0;
   std::string environ;
   int status = -1;
};

ProbeOutcome runUnsetenvProbe(const std::string& mode)
{
   ProbeOutcome outcome;
   int ready[2];
   int go[2];
   // O_CLOEXEC keeps the original pipe ends from passing through execve; only the dup2 copies on
   // descriptors 3 and 4 survive it, since dup2 does not copy the close-on-exec flag.
   if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
      return outcome;

   const std::string modeEntry = std::string(kProbeModeName) + "=" + mode;
   const std::string secretEntry = std::string(kSecretName) + "=" + kSecretValue;
   // The secret sits between two marker entries, so the test can check that removing it leaves its
   // neighbours readable.
   std::vector<const char*> environment = {"KESTRAD_BEFORE=kept-before", modeEntry.c_str(),
                                           secretEntry.c_str(), "KESTRAD_AFTER=kept-after",
                                           nullptr};
   // Selects only the probe, which gtest would otherwise skip as a DISABLED_ test.
   std::vector<const char*> arguments = {"core_tests",
                                         "--gtest_filter=PosixSystemTests.DISABLED_UnsetenvProbe",
                                         "--gtest_also_run_disabled_tests", nullptr};

   pid_t pid = ::fork();
   if (pid == 0)
   {
      // Above the two target descriptors first, so that neither dup2 can
      // overwrite the other pipe end.
      int readyEnd = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
      int goEnd = ::fcntl(go[0], F_DUPFD_CLOEXEC, 10);
      // Sending stdout and stderr to /dev/null keeps the child's gtest output out of this test's
      // output.
      int devNull = ::open("/dev/null", O_WRONLY);
      if (readyEnd < 0 || goEnd < 0 || devNull < 0 || ::dup2(readyEnd, kProbeReadyFd) < 0 ||
          ::dup2(goEnd, kProbeGoFd) < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
          ::dup2(devNull, STDERR_FILENO) < 0)
         ::_exit(126);
      ::execve("/proc/self/exe", const_cast<char* const*>(arguments.data()),
               const_cast<char* const*>(environment.data()));
      ::_exit(127);
   }
   ::close(ready[1]);
   ::close(go[0]);

   // environ is read only after the verdict arrives, so the probe has already removed the secret.
   if (pid > 0 && ::read(ready[0], &outcome.verdict, 1) == 1)
   {
      std::ifstream environFile("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      outcome.environ.assign(std::istreambuf_iterator<char>(environFile),
                             std::istreambuf_iterator<char>());
   }
   // The go byte is sent even when the read failed, so a child that is still waiting is released
   // before waitpid; the write result is ignored.
   char goByte = 'g';
   (void)!::write(go[1], &goByte, 1);
   ::close(go[1]);
   ::close(ready[0]);

   int status = 0;
   // A child killed by a signal leaves status at -1, which fails the status check.
   if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
   return outcome;
}

TEST(PosixSystemTests, UnsetenvClearsTheStartEnvironment)
{
   struct Case
   {
      std::string mode;
      bool secretVisible;
   };
   const std::vector<Case> cases = {
       {"removed", false},
       // A replaced value leaves the started one in the block all the same.
       {"replaced", false},
       // The C library alone leaves it there: what this guards against.
       {"c-library", true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.mode);
      ProbeOutcome outcome = runUnsetenvProbe(c.mode);
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ('y', outcome.verdict);
      // An empty block means the read failed, which would make the find checks below meaningless.
      ASSERT_FALSE(outcome.environ.empty());
      // After removal or replacement the secret's value must be gone from the block, but it stays
      // when only the C library removed it. The name followed by "=" remains in every mode.
      EXPECT_EQ(c.secretVisible, outcome.environ.find(kSecretValue) != std::string::npos);
      // The neighbouring entries stay readable.
      EXPECT_NE(std::string::npos,
                outcome.environ.find(std::string("KESTRAD_BEFORE=kept-before") + '\0'));
      EXPECT_NE(std::string::npos,
                outcome.environ.find(std::string("KESTRAD_AFTER=kept-after") + '\0'));
      EXPECT_NE(std::string::npos, outcome.environ.find(std::string(kSecretName) + "="));
   }
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
