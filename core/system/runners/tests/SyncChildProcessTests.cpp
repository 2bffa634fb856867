#include <core/system/runners/SyncChildProcess.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/LogRegistry.hpp>
#include <core/system/runners/ProcessSupervisor.hpp>

#include "../../tests/ProcessTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::Failures;
using test::IsolatedOutcome;
using test::RecordingLogWriter;
using test::runInChild;
using test::runIsolated;
using test::TempDir;

std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ChildProcessTests, ExitStatuses)
{
   struct Case
   {
      std::string command;
      int exitStatus;
   };
   // A signal reports its number, the same as the exit code of that value.
   const Case cases[] = {{"exit 0", 0},     {"exit 3", 3},         {"exit 255", 255},
                         {"exit 15", 15},   {"kill -TERM $$", 15}, {"kill -KILL $$", 9},
                         {"/bin/false", 1}, {"/bin/true", 0}};
   for (const Case& c : cases)
   {
      ProcessResult result;
      ASSERT_FALSE(runCommand(c.command, ProcessOptions(), &result)) << c.command;
      EXPECT_EQ(c.exitStatus, result.exitStatus) << c.command;
      EXPECT_EQ("", result.stdOut + result.stdErr) << c.command;
   }
}

// More than a pipe holds on both outputs, the error stream first: reading
// one output to its end before the other would stall on the full pipe.
TEST(ChildProcessTests, BlockingRunCollectsLargeOutputs)
{
   const std::size_t size = 300000;
   ProcessResult result;
   ASSERT_FALSE(runCommand("head -c 300000 /dev/zero | tr '\\0' e >&2; "
                           "head -c 300000 /dev/zero | tr '\\0' o",
                           ProcessOptions(), &result));
   EXPECT_EQ(0, result.exitStatus);
   EXPECT_EQ(std::string(size, 'o'), result.stdOut);
   EXPECT_EQ(std::string(size, 'e'), result.stdErr);
}

// cat echoes while it reads: writing the whole input before reading would
// stall once both pipes are full.
TEST(ChildProcessTests, BlockingRunFeedsLargeInputWhileReading)
{
   std::string input;
   for (int i = 0; input.size() < 1000000; ++i)
      input += "line " + std::to_string(i) + "\n";

   ProcessResult result;
   ASSERT_FALSE(runProgram("/bin/cat", {}, input, ProcessOptions(), &result));
   EXPECT_EQ(0, result.exitStatus);
   EXPECT_TRUE(input == result.stdOut) << result.stdOut.size() << " bytes of " << input.size();

   // The shell form reads the input too.
   ProcessResult count;
   ASSERT_FALSE(runCommand("wc -c", input, ProcessOptions(), &count));
   EXPECT_EQ(std::to_string(input.size()) + "\n", count.stdOut);
}

// Without input the child's input is closed at once, so a reader ends.
TEST(ChildProcessTests, BlockingRunClosesEmptyInput)
{
   ProcessResult result;
   ASSERT_FALSE(runCommand("cat; echo done", ProcessOptions(), &result));
   EXPECT_EQ("done\n", result.stdOut);
   EXPECT_EQ(0, result.exitStatus);
}

TEST(ChildProcessTests, BlockingRunWithChildThatNeverReadsItsInput)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      const std::string input(1000000, 'x');

      // The input cannot go anywhere: the write fails, the child is still waited for.
      // The failed write also terminates the child, and closes the output
      // pipes, which the child may still write to: ignoring both signals and
      // exiting with a status of its own keeps the status from depending on
      // whether the child had already ended.
      ProcessResult result;
      Error error = runCommand("trap '' TERM PIPE; echo out; exec 0<&-; echo err >&2; exit 0",
                               input, ProcessOptions(), &result);
      failures.check(error.code().value() == EPIPE, "write error: " + error.summary());
      failures.check(result.exitStatus == 0, "status " + std::to_string(result.exitStatus));

      // Without a result only a start failure counts, and the child is reaped.
      error = runCommand("exit 4", input, ProcessOptions(), nullptr);
      failures.check(!error, "no result: " + error.summary());
      failures.check(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD,
                     "a child was left unreaped");
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

TEST(ChildProcessTests, Environment)
{
   const std::pair<EnvironmentList, std::string> cases[] = {
       {{}, ""}, {{{"B", "2"}, {"A", "one = 1"}, {"", "x"}}, "B=2\nA=one = 1\n=x\n"}};
   for (const auto& c : cases)
   {
      ProcessOptions options;
      options.environment = c.first;
      ProcessResult result;
      ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", options, &result));
      EXPECT_EQ(c.second, result.stdOut);
   }

   // Absent: the parent's environment.
   ProcessResult result;
   ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", ProcessOptions(), &result));
   EXPECT_NE(std::string::npos, result.stdOut.find("PATH=" + std::string(::getenv("PATH")) + "\n"))
       << result.stdOut;
}

TEST(ChildProcessTests, Arguments)
{
   ProcessResult result;
   ASSERT_FALSE(runProgram("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME"}, "",
                           ProcessOptions(), &result));
   EXPECT_EQ("[a b][][$HOME]", result.stdOut);

   ProcessArgs empty({});
   EXPECT_EQ(nullptr, empty.args());
   EXPECT_EQ(0u, empty.argCount());
   ProcessArgs two({"one", ""});
   ASSERT_EQ(2u, two.argCount());
   EXPECT_STREQ("one", two.args()[0]);
   EXPECT_STREQ("", two.args()[1]);
   EXPECT_EQ(nullptr, two.args()[2]);
}

TEST(ChildProcessTests, WorkingDirectory)
{
   TempDir dir;
   ProcessOptions options;
   options.workingDirectory = FilePath(dir.path());
   ProcessResult result;
   ASSERT_FALSE(runCommand("pwd", options, &result));
   EXPECT_EQ(dir.path() + "\n", result.stdOut);
}

// A forked child (one with a hook to run first) logs a failure to set up
// through the writers it inherited, here standard error, which is the error
// pipe, and ends with 1. A spawned child never starts: the failure is run's.
TEST(ChildProcessTests, FailedSetUp)
{
   TempDir dir;
   ::mkdir(dir.file("work").c_str(), 0700);
   IsolatedOutcome outcome = runIsolated(dir, [&](Failures& failures, const RecordingLogWriter&) {
      initializeStderrLog("child-test", 3);

      for (const bool forked : {true, false})
      {
         const std::string form = forked ? "forked " : "spawned ";
         ProcessOptions options;
         if (forked)
            options.afterForkHook = [] {
            };
         options.workingDirectory = FilePath(dir.file("missing"));
         ProcessResult result;
         Error error = runCommand("echo ran", options, &result);
         if (forked)
         {
            failures.check(!error, error.summary());
            failures.check(result.exitStatus == 1,
                           "chdir: status " + std::to_string(result.exitStatus));
            failures.check(result.stdErr.find("Error changing directory") != std::string::npos,
                           "chdir: " + result.stdErr);
         }
         else
         {
            failures.check(isPathNotFoundError(error), form + "chdir: " + error.summary());
            failures.check(error.getProperty("dir") == dir.file("missing"),
                           form + "chdir: " + error.summary());
         }
         failures.check(result.stdOut.empty(), form + "the program ran: " + result.stdOut);

         // A bare name is not looked up in the search path.
         options.workingDirectory = FilePath(dir.file("work"));
         error = runProgram("sh", {"-c", "echo ran"}, "", options, &result);
         if (forked)
         {
            failures.check(!error, error.summary());
            failures.check(result.exitStatus == 1,
                           "exec: status " + std::to_string(result.exitStatus));
            failures.check(result.stdErr.find("exe=sh") != std::string::npos,
                           "exec: " + result.stdErr);
         }
         else
         {
            failures.check(isPathNotFoundError(error), form + "exec: " + error.summary());
            failures.check(error.getProperty("exe") == "sh", form + "exec: " + error.summary());
         }
      }
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

TEST(ChildProcessTests, OutputFilesOfShellCommands)
{
   TempDir dir;
   ProcessOptions options;
   options.stdOutFile = FilePath(dir.file("out put \"$x\""));
   options.stdErrFile = FilePath(dir.file("err"));
   ProcessResult result;
   // The redirections apply to the command as a whole only when it is one.
   ASSERT_FALSE(runCommand("(echo out; echo err >&2)", options, &result));
   EXPECT_EQ(0, result.exitStatus);
   EXPECT_EQ("", result.stdOut + result.stdErr);
   EXPECT_EQ("out\n", readFile(dir.file("out put \"$x\"")));
   EXPECT_EQ("err\n", readFile(dir.file("err")));

   // The program form ignores them, and says so.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ProcessResult programResult;
      Error error = runProgram("/bin/echo", {"hi"}, "", options, &programResult);
      return std::vector<std::string>{error ? error.summary() : programResult.stdOut.substr(0, 2)};
   });
   EXPECT_EQ(std::vector<std::string>{"hi"}, outcome.lines);
   ASSERT_EQ(1u, outcome.errorEntries.size()) << ::testing::PrintToString(outcome.errorEntries);
   EXPECT_NE(std::string::npos,
             outcome.errorEntries[0].find(
                 "stdOutFile/stdErrFile options cannot be used with runProgram"));
}

TEST(ChildProcessTests, MergeStderrIntoStdout)
{
   ProcessOptions options;
   options.mergeStderrIntoStdout = true;
   ProcessResult result;
   ASSERT_FALSE(runCommand("echo a; echo b >&2; echo c", options, &result));
   EXPECT_EQ("a\nb\nc\n", result.stdOut);
   EXPECT_EQ("", result.stdErr);
}

TEST(ChildProcessTests, WritingAndClosingInput)
{
   SyncChildProcess child("/bin/cat", {}, ProcessOptions());
   ASSERT_FALSE(child.run());
   EXPECT_FALSE(child.writeToStdin("abc", false));
   EXPECT_FALSE(child.writeToStdin("", false));
   EXPECT_FALSE(child.writeToStdin("", true));
   EXPECT_EQ(EBADF, child.writeToStdin("x", false).code().value());
   EXPECT_EQ(EOPNOTSUPP, child.ptySetSize(80, 24).code().value());
   EXPECT_EQ(EOPNOTSUPP, child.ptyInterrupt().code().value());

   std::string out;
   std::string err;
   EXPECT_FALSE(child.readStdOut(&out));
   EXPECT_FALSE(child.readStdErr(&err));
   int status = -1;
   EXPECT_FALSE(child.waitForExit(&status));
   EXPECT_EQ("abc", out);
   EXPECT_EQ("", err);
   EXPECT_EQ(0, status);
}

TEST(ChildProcessTests, BlockingRunRefusesPseudoterminal)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal{80, 24};
   ProcessResult result;
   EXPECT_EQ(EOPNOTSUPP, runCommand("exit 0", options, &result).code().value());
}

TEST(ChildProcessTests, Pseudoterminal)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal{100, 30};
   // newSession has no effect on a pseudo-terminal: the child leads one anyway.
   options.newSession = true;
   {
      // Raw mode: no CR before LF; standard error arrives with the output.
      SyncChildProcess child("/bin/sh", {"-c", "stty size; echo err >&2"}, options);
      ASSERT_FALSE(child.run());
      std::string out;
      EXPECT_FALSE(child.readStdOut(&out));
      std::string err;
      EXPECT_EQ(EBADF, child.readStdErr(&err).code().value());
      int status = -1;
      EXPECT_FALSE(child.waitForExit(&status));
      EXPECT_EQ(0, status);
      EXPECT_EQ("30 100\nerr\n", out);
   }
   {
      // The child waits for a line, so that the size changes before it looks.
      SyncChildProcess child("/bin/sh", {"-c", "read line; echo \"<$line>\"; stty size"}, options);
      ASSERT_FALSE(child.run());
      EXPECT_FALSE(child.ptySetSize(50, 10));
      EXPECT_FALSE(child.writeToStdin("go\n", false));
      std::string out;
      EXPECT_FALSE(child.readStdOut(&out));
      int status = -1;
      EXPECT_FALSE(child.waitForExit(&status));
      EXPECT_EQ(0, status);
      // The line may be echoed when it comes before the child's terminal
      // has been made raw.
      const std::string tail = "<go>\n10 50\n";
      ASSERT_GE(out.size(), tail.size()) << out;
      EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
   }
}

TEST(ChildProcessTests, TerminateOnlyWhileTheChildExists)
{
   SyncChildProcess neverRun("/bin/true", {}, ProcessOptions());
   EXPECT_EQ(ESRCH, neverRun.terminate().code().value());

   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      SyncChildProcess child("/bin/true", {}, ProcessOptions());
      failures.check(!child.run(), "run");
      // Exited, not yet reaped: still there to be signalled.
      siginfo_t info = {};
      ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
      Error error = child.terminate();
      failures.check(!error, "zombie: " + error.summary());
      int status = -1;
      failures.check(!child.waitForExit(&status) && status == 0, "status");
      failures.check(child.terminate().code().value() == ESRCH, "after the reap");
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

// Right after the start the pseudo-terminal child may not lead its own group
// yet; asking for its group then would name ours. The test runs in a process
// that leads its own group, so a signal to the wrong group ends it.
TEST(ChildProcessTests, TerminateRightAfterStartSignalsOnlyTheChild)
{
   for (int round = 0; round < 20; ++round)
   {
      const int status = runInChild([] {
         ::setpgid(0, 0);
         ProcessOptions options;
         options.pseudoterminal = Pseudoterminal{80, 24};
         SyncChildProcess child("/bin/cat", {}, options);
         if (child.run())
            return 2;
         if (child.terminate())
            return 3;
         int exitStatus = -1;
         if (child.waitForExit(&exitStatus))
            return 4;
         return exitStatus == SIGTERM ? 0 : 5;
      });
      ASSERT_EQ(0, status) << "round " << round;
   }
}

TEST(ChildProcessTests, ReapedChildIsNeverWaitedForAgain)
{
   SyncChildProcess first("/bin/sh", {"-c", "exit 3"}, ProcessOptions());
   ASSERT_FALSE(first.run());
   int status = -1;
   ASSERT_FALSE(first.waitForExit(&status));
   EXPECT_EQ(3, status);

   SyncChildProcess second("/bin/sh", {"-c", "exit 5"}, ProcessOptions());
   ASSERT_FALSE(second.run());
   // Must neither wait for nor reap the second child.
   status = -1;
   EXPECT_FALSE(first.waitForExit(&status));
   EXPECT_EQ(3, status);

   EXPECT_FALSE(second.waitForExit(&status));
   EXPECT_EQ(5, status);

   // A child that never ran has nothing to wait for.
   SyncChildProcess neverRun("/bin/true", {}, ProcessOptions());
   EXPECT_FALSE(neverRun.waitForExit(&status));
   EXPECT_EQ(-1, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
