/*
 * These tests check launchChildProcess by calling it inside a forked child whose standard streams
 * are redirected to files, then reading back what the launched shell recorded about itself. The
 * fixture's script writes the state of descriptors 0 to 2 and copies of its /proc cmdline,
 * environ, status and limits into a report directory that every account may write to. The forking
 * child writes the launch error code and the child's exit status into that same directory.
 * launch() clears the directory, runs the forking child and parses the files into a Launch.
 * LaunchAsUserTests reuse the fixture with a throwaway account to check the switch of identity,
 * the limits and the environment.
 */
#include <core/system/runners/LaunchChildProcess.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/ProcessEnvironment.hpp>
#include <core/system/User.hpp>
#include <core/system/runners/Privileges.hpp>

#include "../../tests/ProcessTestSupport.hpp"
#include "../../tests/ThrowawayUser.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

namespace fs = boost::filesystem;

std::string readFile(const std::string& path)
{
   std::ifstream file(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// /proc cmdline and environ end with a NUL, so splitting gives a trailing empty part, which is
// dropped: "a\0b\0" gives {"a","b"}. Empty text gives no parts instead of one empty string.
std::vector<std::string> splitAtNul(const std::string& text)
{
   std::vector<std::string> parts;
   if (text.empty())
      return parts;
   boost::algorithm::split(parts, text, [](char c) { return c == '\0'; });
   if (parts.back().empty())
      parts.pop_back();
   return parts;
}

// The line of a /proc file that begins with the key, blanks squeezed.
std::string procLine(const std::string& text, const std::string& key)
{
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line))
   {
      if (boost::algorithm::starts_with(line, key))
      {
         // trim_all cuts each run of blanks to its first character, and the tabs then become
         // spaces. For example, "Uid:\t1000\t1000\t1000\t1000" with key "Uid:" gives "1000 1000
         // 1000 1000".
         std::string rest = line.substr(key.size());
         boost::algorithm::trim_all(rest);
         boost::algorithm::replace_all(rest, "\t", " ");
         return rest;
      }
   }
   // Empty when no line begins with the key.
   return std::string();
}

// What the launched program saw of itself, and how its launch ended.
struct Launch
{
   int launchError = -1;
   int exitStatus = -1;
   std::vector<std::string> args;
   std::vector<std::string> environment;
   std::string streams;
   std::string stdOut;
   std::string procStatus;
   std::string limits;
   std::string log;
   // args come from the cmdline file, which the script writes only once it runs, so empty args
   // means the program never got that far.
   bool ran() const { return !args.empty(); }
};

// A report directory that any account may write to, and a shell script
// that records into it what the program was given. The script checks the
// standard descriptors before it opens anything.
class LaunchChildProcessTests : public ::testing::Test
{
protected:
   // The directory is opened to all accounts so that a program running as another user can reach
   // the report directory. The report directory itself is made writable by all.
   void SetUp() override
   {
      // The launched program may run as another account.
      ::chmod(dir_.path().c_str(), 0755);
      report_ = dir_.file("report");
      fs::create_directory(report_);
      ::chmod(report_.c_str(), 0777);
   }

   std::string script() const
   {
      // For each of fds 0 to 2 the script records closed (no /proc entry), null (the same file as
      // /dev/null) or open. Only when stdin is /dev/null does it try a read, recording data or
      // eof. It does this before its first redirection opens a descriptor. The final true makes it
      // exit with 0.
      return "D='" + report_ +
             "'\n"
             "s=''\n"
             "for fd in 0 1 2; do\n"
             "  if [ ! -e /proc/$$/fd/$fd ]; then s=\"$s closed\";\n"
             "  elif [ /proc/$$/fd/$fd -ef /dev/null ]; then s=\"$s null\";\n"
             "  else s=\"$s open\"; fi\n"
             "done\n"
             "if [ /proc/$$/fd/0 -ef /dev/null ]; then\n"
             "  if read line; then s=\"$s data\"; else s=\"$s eof\"; fi\n"
             "fi\n"
             "echo \"$s\" > \"$D/streams\"\n"
             "/bin/cat /proc/$$/cmdline > \"$D/cmdline\"\n"
             "/bin/cat /proc/$$/environ > \"$D/environ\"\n"
             "/bin/cat /proc/$$/status > \"$D/status\"\n"
             "/bin/cat /proc/$$/limits > \"$D/limits\"\n"
             "echo hello\n"
             "true\n";
   }

   // Runs the shell with the script and the given arguments after it.
   ProcessConfig scriptConfig(const EnvironmentList& extraArgs = EnvironmentList()) const
   {
      ProcessConfig config;
      // Arguments are pairs; the test below expects the pair ("-v", "") to appear as the single
      // argument "-v".
      config.args.emplace_back("-c", script());
      config.args.insert(config.args.end(), extraArgs.begin(), extraArgs.end());
      return config;
   }

   // In a forked child (whose environment and credentials the preparation
   // may change): standard input from a file, standard output to a file,
   // log entries on standard error to a file; then the launch and the wait.
   Launch launch(const std::string& path, const std::string& runAsUser, const ProcessConfig& config,
                 const ProcessConfigFilter& filter = ProcessConfigFilter(),
                 const std::function<void()>& prepare = std::function<void()>())
   {
      // Nothing of an earlier launch may pass for this one's report.
      for (const fs::directory_entry& entry : fs::directory_iterator(report_))
         fs::remove(entry.path());
      const std::string input = dir_.file("stdin");
      std::ofstream(input) << "some input\n";
      // The lambda's return value becomes the forked child's status. 2 means a redirection failed,
      // 3 means waitpid failed, and 0 means the outcome is in the report files.
      int status = test::runInChild([&] {
         int in = ::open(input.c_str(), O_RDONLY);
         int out = ::open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
         int log = ::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
         if (in < 0 || out < 0 || log < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
             ::dup2(log, 2) < 0)
            return 2;
         // Warnings go to stderr, which is now the log file; tests look for launch failures in
         // that text.
         initializeStderrLog("launch-tests", LogLevelWarning);
         if (prepare)
            prepare();

         PidType pid = -1;
         Error error = launchChildProcess(path, runAsUser, config, filter, &pid);
         // Written on success too, as 0.
         std::ofstream(report_ + "/launch") << error.code().value();
         if (error)
            return 0;
         int childStatus = 0;
         if (::waitpid(pid, &childStatus, 0) != pid)
            return 3;
         // A signalled child is recorded as 128 plus the signal number, the way a shell reports
         // it.
         std::ofstream(report_ + "/exit")
             << (WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 128 + WTERMSIG(childStatus));
         return 0;
      });
      EXPECT_EQ(0, status) << "the launching child could not set itself up";

      Launch result;
      // The "0" prefix makes a missing or empty file parse as 0 instead of throwing. "13" becomes
      // "013", which still parses as 13.
      result.launchError = std::stoi("0" + readFile(report_ + "/launch"));
      std::string exitText = readFile(report_ + "/exit");
      // Stays -1 when launch failed or the forking child did not reach the wait.
      result.exitStatus = exitText.empty() ? -1 : std::stoi(exitText);
      result.args = splitAtNul(readFile(report_ + "/cmdline"));
      result.environment = splitAtNul(readFile(report_ + "/environ"));
      result.streams = boost::algorithm::trim_copy(readFile(report_ + "/streams"));
      result.stdOut = readFile(dir_.file("stdout"));
      result.procStatus = readFile(report_ + "/status");
      result.limits = readFile(report_ + "/limits");
      result.log = readFile(dir_.file("log"));
      return result;
   }

   test::TempDir dir_;
   std::string report_;
};

user::User currentAccount()
{
   user::User account;
   EXPECT_FALSE(user::currentUser(&account));
   return account;
}

TEST_F(LaunchChildProcessTests, ArgumentsAndEnvironmentOfTheParentsUser)
{
   const user::User account = currentAccount();
   // "-v" with an empty value and "--port" with "8080" must show up as three arguments after the
   // script.
   ProcessConfig config = scriptConfig({{"-v", ""}, {"--port", "8080"}});
   config.environment = {{"HOME", "/custom/home"}, {"EXTRA", "1"}};
   // Without a login name no limit is applied.
   config.limits.openFilesLimit = 64;

   // Runs in the forking child before the launch, so it changes only that child's environment.
   Launch launched = launch("/bin/sh", "", config, ProcessConfigFilter(), [&] {
      system::setenv("PATH", "/usr/bin:/bin");
      system::setenv("MANPATH", "/usr/share/man");
      system::setenv("LANG", "C.UTF-8");
      system::setenv("SHELL", "/bin/sh");
      system::setenv("NOT_HANDED_ON", "x");
   });

   ASSERT_EQ(0, launched.launchError);
   EXPECT_EQ(0, launched.exitStatus) << launched.log;
   EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", script(), "-v", "--port", "8080"}),
             launched.args);
   // Only PATH, MANPATH, LANG and SHELL are carried over from the parent; NOT_HANDED_ON is
   // dropped. USER and LOGNAME come from the account. The config's HOME takes HOME's slot between
   // LOGNAME and SHELL, and EXTRA is appended last.
   EXPECT_EQ(
       (std::vector<std::string>{"PATH=/usr/bin:/bin", "MANPATH=/usr/share/man", "LANG=C.UTF-8",
                                 "USER=" + account.username, "LOGNAME=" + account.username,
                                 "HOME=/custom/home", "SHELL=/bin/sh", "EXTRA=1"}),
       launched.environment);
   EXPECT_EQ("open open open", launched.streams);
   EXPECT_EQ("hello\n", launched.stdOut);

   struct rlimit own = {};
   ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
   // The program keeps this process's own soft and hard limits, which /proc shows as "soft hard
   // files".
   EXPECT_EQ(std::to_string(own.rlim_cur) + " " + std::to_string(own.rlim_max) + " files",
             procLine(launched.limits, "Max open files"));
   const std::string uid = std::to_string(::geteuid());
   // The first field of the Uid line, the real uid, must equal this process's effective uid: no
   // identity change happened.
   EXPECT_EQ(uid, procLine(launched.procStatus, "Uid:").substr(0, uid.size()));
}

TEST_F(LaunchChildProcessTests, MissingAndEmptyVariablesAreNotHandedOn)
{
   const user::User account = currentAccount();
   Launch launched = launch("/bin/sh", "", scriptConfig(), ProcessConfigFilter(), [] {
      system::setenv("PATH", "/usr/bin:/bin");
      system::unsetenv("MANPATH");
      // An empty LANG is dropped like an unset one. With no HOME in the config, HOME comes from
      // the account.
      system::setenv("LANG", "");
      system::unsetenv("SHELL");
   });
   ASSERT_EQ(0, launched.exitStatus) << launched.log;
   EXPECT_EQ(
       (std::vector<std::string>{"PATH=/usr/bin:/bin", "USER=" + account.username,
                                 "LOGNAME=" + account.username, "HOME=" + account.homeDirectory}),
       launched.environment);
}

TEST_F(LaunchChildProcessTests, FilterChangesArgumentsAndEnvironment)
{
   const user::User account = currentAccount();
   // The filter receives the resolved account and the config; whatever it appends ends up last in
   // the arguments and the environment.
   ProcessConfigFilter filter = [](const user::User& user, ProcessConfig* pConfig) {
      pConfig->environment.emplace_back("FROM_FILTER", user.username);
      pConfig->args.emplace_back("--added", "");
      // Too late: the descriptors have been dealt with.
      pConfig->standardStreams = StandardStreamsClosed;
   };
   Launch launched = launch("/bin/sh", "", scriptConfig(), filter);
   ASSERT_EQ(0, launched.exitStatus) << launched.log;
   EXPECT_EQ("--added", launched.args.back());
   EXPECT_EQ("FROM_FILTER=" + account.username, launched.environment.back());
   EXPECT_EQ("open open open", launched.streams);
}

TEST_F(LaunchChildProcessTests, StandardStreamModes)
{
   // The value 7 names no mode and is expected to behave like StandardStreamsInherited.
   struct Case
   {
      StandardStreamMode mode;
      std::string streams;
      std::string stdOut;
   } cases[] = {
       // Free for the program's own first files, not mapped anywhere.
       {StandardStreamsClosed, "closed closed closed", ""},
       {StandardStreamsToDevNull, "null null null eof", ""},
       {StandardStreamsInherited, "open open open", "hello\n"},
       {static_cast<StandardStreamMode>(7), "open open open", "hello\n"},
   };
   for (const Case& c : cases)
   {
      ProcessConfig config = scriptConfig();
      config.standardStreams = c.mode;
      Launch launched = launch("/bin/sh", "", config);
      EXPECT_EQ(0, launched.exitStatus) << c.mode;
      EXPECT_EQ(c.streams, launched.streams) << c.mode;
      EXPECT_EQ(c.stdOut, launched.stdOut) << c.mode;
   }
}

// The program ignores nothing that the launching process ignores (as the
// daemon ignores SIGPIPE) and has nothing blocked that it blocks.
TEST_F(LaunchChildProcessTests, TheProgramStartsWithDefaultSignalActions)
{
   // The forking child ignores SIGPIPE and SIGHUP and blocks SIGUSR1. The program must still start
   // with no signal ignored and none blocked.
   Launch launched = launch("/bin/sh", "", scriptConfig(), ProcessConfigFilter(), [] {
      ::signal(SIGPIPE, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
      sigset_t blocked;
      ::sigemptyset(&blocked);
      ::sigaddset(&blocked, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
   });
   ASSERT_EQ(0, launched.exitStatus) << launched.log;
   EXPECT_EQ(0u, test::ignoredSignals(launched.procStatus)) << launched.procStatus;
   EXPECT_EQ(0u, test::statusMask(launched.procStatus, "SigBlk")) << launched.procStatus;
}

TEST_F(LaunchChildProcessTests, ProgramThatCannotRunEndsTheChildWithStatusOne)
{
   // Failing to run the program is not a launch error: the forked child logs under "child-path",
   // names the path and exits with 1.
   const std::string missing = dir_.file("no-such-program");
   Launch launched = launch(missing, "", ProcessConfig());
   EXPECT_EQ(0, launched.launchError);
   EXPECT_EQ(1, launched.exitStatus);
   EXPECT_NE(std::string::npos, launched.log.find("child-path")) << launched.log;
   EXPECT_NE(std::string::npos, launched.log.find(missing)) << launched.log;
}

TEST_F(LaunchChildProcessTests, NullProcessIdIsAccepted)
{
   // With a null pid pointer the launch must still work; waitpid(-1) reaps the one child, whose
   // pid is unknown here.
   int status = test::runInChild([&] {
      if (launchChildProcess("/bin/sh", "", scriptConfig(), ProcessConfigFilter(), nullptr))
         return 2;
      int childStatus = 0;
      if (::waitpid(-1, &childStatus, 0) < 0)
         return 3;
      return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 4;
   });
   EXPECT_EQ(0, status);
   EXPECT_FALSE(readFile(report_ + "/cmdline").empty());
}

TEST_F(LaunchChildProcessTests, ForkFailureIsReturned)
{
   int status = test::runInChild([&] {
      // Root is exempt from the process-count limit.
      if (::geteuid() == 0 && !test::dropToUnprivilegedUser())
         return 2;
      // A process limit of zero makes fork fail with EAGAIN.
      struct rlimit none = {0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0)
         return 3;
      PidType pid = -1;
      Error error =
          launchChildProcess("/bin/true", "", ProcessConfig(), ProcessConfigFilter(), &pid);
      if (error.code().value() != EAGAIN)
         return 4;
      // The error carries the program path under the property "commmand".
      if (error.getProperty("commmand") != "/bin/true")
         return 5;
      // On failure the pid output is left untouched at -1.
      return pid == -1 ? 0 : 6;
   });
   EXPECT_EQ(0, status);
}

// Adds a temporary account, reached through s_pUser, to the fixture.
class LaunchAsUserTests : public test::ThrowawayUserTest<LaunchChildProcessTests>
{};

TEST_F(LaunchAsUserTests, RunsAsTheAccountWithLimitsAppliedBeforeTheDrop)
{
   user::User account;
   ASSERT_FALSE(user::userFromUsername(s_pUser->name(), &account));
   ProcessConfig config = scriptConfig();
   config.limits.openFilesLimit = 64;

   // As a service would: its effective identity temporarily dropped, which
   // the child takes back before it drops for good.
   Launch launched = launch("/bin/sh", s_pUser->name(), config, ProcessConfigFilter(), [] {
      // Leaves only PATH to carry over, then drops the effective identity the way a service would.
      // Exit status 5 marks a failed drop.
      system::setenv("PATH", "/usr/bin:/bin");
      system::unsetenv("MANPATH");
      system::unsetenv("LANG");
      system::unsetenv("SHELL");
      if (temporarilyDropPriv(s_pUser->name()))
         ::_exit(5);
   });

   ASSERT_EQ(0, launched.exitStatus) << launched.log;
   const std::string uid = std::to_string(account.userId);
   const std::string gid = std::to_string(account.groupId);
   // Real, effective, saved and filesystem ids must all be the account's, and its primary group
   // must be the only supplementary group.
   EXPECT_EQ(uid + " " + uid + " " + uid + " " + uid, procLine(launched.procStatus, "Uid:"));
   EXPECT_EQ(gid + " " + gid + " " + gid + " " + gid, procLine(launched.procStatus, "Gid:"));
   EXPECT_EQ(gid, procLine(launched.procStatus, "Groups:"));
   // Both the soft and the hard limit are 64, so the limit was applied while the child could still
   // raise it, before the drop.
   EXPECT_EQ("64 64 files", procLine(launched.limits, "Max open files"));
   EXPECT_EQ(
       (std::vector<std::string>{"PATH=/usr/bin:/bin", "USER=" + account.username,
                                 "LOGNAME=" + account.username, "HOME=" + account.homeDirectory}),
       launched.environment);
}

TEST_F(LaunchAsUserTests, UnknownAccountEndsTheChildBeforeTheProgram)
{
   // An unknown account is not a launch error either: the forked child logs the name and exits
   // with 1 before the script can run.
   Launch launched = launch("/bin/sh", "kestrad-no-such-user", scriptConfig());
   EXPECT_EQ(0, launched.launchError);
   EXPECT_EQ(1, launched.exitStatus);
   EXPECT_FALSE(launched.ran());
   EXPECT_NE(std::string::npos, launched.log.find("kestrad-no-such-user")) << launched.log;
   EXPECT_NE(std::string::npos, launched.log.find("error 13")) << launched.log;
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace vexmoor
