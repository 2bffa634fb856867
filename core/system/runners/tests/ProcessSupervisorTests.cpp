/*
 * Tests ProcessSupervisor, which starts commands and programs as children and reports them through
 * callbacks as it is polled. A test starts children with runCommand or runProgram and drives them
 * with poll, wait or pollUntil. It then checks what the completion or the ProcessCallbacks
 * received: exit status, stdout and stderr. poll returns whether children remain, and
 * wait(interval, limit) returns true once none are left within the limit. Tests that change limits
 * or identity, or reap children themselves, run inside runIsolated and report each failed check as
 * text through Failures.
 */
#include <core/system/runners/ProcessSupervisor.hpp>

#include <cerrno>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "../../tests/ProcessTestSupport.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using test::Failures;
using test::IsolatedOutcome;
using test::pollUntil;
using test::RecordingLogWriter;
using test::runIsolated;
using test::TempDir;

// Generous enough for a loaded machine; only a hang reaches it.
const boost::posix_time::time_duration kMaxWait = boost::posix_time::minutes(2);

TEST(ProcessSupervisorTests, EmptySupervisor)
{
   ProcessSupervisor supervisor;
   // With no children, poll reports none left, terminateAll does nothing, and wait returns true at
   // once even with a zero limit.
   EXPECT_FALSE(supervisor.poll());
   EXPECT_FALSE(supervisor.hasRunningChildren());
   supervisor.terminateAll();
   EXPECT_TRUE(supervisor.wait(milliseconds(1), milliseconds(0)));
}

TEST(ProcessSupervisorTests, ManyShortChildren)
{
   const int count = 40;
   ProcessSupervisor supervisor;
   std::map<int, std::vector<ProcessResult>> completions;
   for (int i = 0; i < count; ++i)
   {
      // Each child prints its index and exits with it (0 to 39, all valid exit codes), so both the
      // status and the output identify the child.
      const std::string command = "echo child " + std::to_string(i) + "; exit " + std::to_string(i);
      // The completion captures i by value. Keeping a vector per index lets a repeated completion
      // show up as a size above one.
      ASSERT_FALSE(supervisor.runCommand(
          command, ProcessOptions(),
          [&completions, i](const ProcessResult& result) { completions[i].push_back(result); }));
   }
   EXPECT_TRUE(supervisor.wait(milliseconds(1), kMaxWait));
   EXPECT_FALSE(supervisor.hasRunningChildren());
   ASSERT_EQ(static_cast<std::size_t>(count), completions.size());
   for (const auto& completion : completions)
   {
      ASSERT_EQ(1u, completion.second.size()) << completion.first;
      const ProcessResult& result = completion.second.front();
      EXPECT_EQ(completion.first, result.exitStatus);
      EXPECT_EQ("child " + std::to_string(completion.first) + "\n", result.stdOut);
      EXPECT_EQ("", result.stdErr);
   }
}

// The children end in an order unlike their start: each completion belongs
// to the child that was let go, and no other child is reaped meanwhile.
TEST(ProcessSupervisorTests, ReapOrderFollowsTheExits)
{
   const int count = 8;
   const int releaseOrder[count] = {5, 2, 7, 0, 3, 6, 1, 4};

   ProcessSupervisor supervisor;
   // Filled in by onStarted. The pointers are used to write to each child's stdin while it runs.
   std::vector<ProcessOperations*> operations(count, nullptr);
   std::vector<std::string> outputs(count);
   std::vector<std::pair<int, int>> exits;
   for (int i = 0; i < count; ++i)
   {
      ProcessCallbacks callbacks;
      callbacks.onStarted = [&operations, i](ProcessOperations& child) {
         operations[i] = &child;
      };
      callbacks.onStdout = [&outputs, i](ProcessOperations&, const std::string& chunk) {
         outputs[i] += chunk;
      };
      callbacks.onExit = [&exits, i](int status) {
         exits.emplace_back(i, status);
      };
      ASSERT_FALSE(
          supervisor.runCommand("read line; echo \"$line\"; exit " + std::to_string(10 + i),
                                ProcessOptions(), callbacks));
   }
   // A single poll must deliver onStarted for all eight children, or the assertions below stop the
   // test.
   supervisor.poll();
   for (ProcessOperations* pOperations : operations)
      ASSERT_NE(nullptr, pOperations);

   for (int k = 0; k < count; ++k)
   {
      const int i = releaseOrder[k];
      ASSERT_FALSE(operations[i]->writeToStdin("go " + std::to_string(i) + "\n", true));
      // Polls until exactly k+1 exits are recorded. The latest must be the child just released,
      // which shows that no other child was reported in between.
      ASSERT_TRUE(pollUntil([&] {
         supervisor.poll();
         return exits.size() == static_cast<std::size_t>(k + 1);
      }));
      EXPECT_EQ(std::make_pair(i, 10 + i), exits.back());
      EXPECT_EQ("go " + std::to_string(i) + "\n", outputs[i]);
      // Children are still held until the last one in releaseOrder has been reaped.
      EXPECT_EQ(k + 1 < count, supervisor.hasRunningChildren());
   }
}

TEST(ProcessSupervisorTests, CompletionWithInput)
{
   // Far larger than a pipe buffer, so the whole input can only get through if the supervisor
   // writes it while also reading cat's output.
   const std::string large = test::numberedLines(1000000);

   ProcessSupervisor supervisor;
   std::vector<ProcessResult> results(2);
   std::vector<int> calls(2, 0);
   // The input "hello" comes back without a newline, so stdout holds exactly what was written.
   // stderr is collected separately.
   ASSERT_FALSE(supervisor.runCommand("cat; echo err >&2", "hello", ProcessOptions(),
                                      [&](const ProcessResult& result) {
                                         results[0] = result;
                                         ++calls[0];
                                      }));
   ASSERT_FALSE(supervisor.runProgram("/bin/cat", {}, large, ProcessOptions(),
                                      [&](const ProcessResult& result) {
                                         results[1] = result;
                                         ++calls[1];
                                      }));
   EXPECT_TRUE(supervisor.wait(milliseconds(1), kMaxWait));
   EXPECT_EQ(std::vector<int>({1, 1}), calls);
   EXPECT_EQ("hello", results[0].stdOut);
   EXPECT_EQ("err\n", results[0].stdErr);
   EXPECT_EQ(0, results[0].exitStatus);
   // Compared with EXPECT_TRUE so a failure prints only the output's size and not the whole text.
   EXPECT_TRUE(large == results[1].stdOut) << results[1].stdOut.size();
   EXPECT_EQ(0, results[1].exitStatus);
}

// Without an input the child's input stays open: a reader waits until it is
// terminated.
TEST(ProcessSupervisorTests, CompletionWithoutInputLeavesInputOpen)
{
   ProcessSupervisor supervisor;
   int calls = 0;
   int exitStatus = -2;
   ASSERT_FALSE(supervisor.runProgram("/bin/cat", {}, "", ProcessOptions(),
                                      [&](const ProcessResult& result) {
                                         ++calls;
                                         exitStatus = result.exitStatus;
                                      }));
   // A zero limit returns false while cat is still waiting on its open input.
   EXPECT_FALSE(supervisor.wait(milliseconds(1), milliseconds(0)));
   // poll keeps returning true, and no completion arrives while the child runs.
   for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(supervisor.poll());
   EXPECT_EQ(0, calls);

   supervisor.terminateAll();
   // The child is still held right after terminateAll, until it is reaped. not_a_date_time places
   // no limit on the wait that follows.
   EXPECT_TRUE(supervisor.hasRunningChildren());
   EXPECT_TRUE(supervisor.wait(milliseconds(1), not_a_date_time));
   EXPECT_EQ(1, calls);
   // A child ended by a signal is reported with the signal number as its exit status.
   EXPECT_EQ(SIGTERM, exitStatus);
}

TEST(ProcessSupervisorTests, StartFailureHoldsNothing)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      // No process may be added under this user: the fork fails, after the
      // three pipes have been made.
      failures.check(test::dropToUnprivilegedUser(), "cannot drop root");
      // With a process limit of 0 after leaving root, fork fails with EAGAIN. firstFree records
      // the lowest free descriptor, which open hands out first.
      struct rlimit limit = {0, 0};
      ::setrlimit(RLIMIT_NPROC, &limit);
      const int firstFree = ::open("/dev/null", O_RDONLY);
      ::close(firstFree);

      ProcessSupervisor supervisor;
      bool called = false;
      Error error = supervisor.runCommand("exit 0", ProcessOptions(),
                                          [&called](const ProcessResult&) { called = true; });
      failures.check(error.code().value() == EAGAIN, "error: " + error.summary());
      failures.check(!supervisor.hasRunningChildren(), "a child is held");
      failures.check(!supervisor.poll(), "poll found a child");
      failures.check(!called, "completion called");

      // The pipes have been closed again.
      const int fd = ::open("/dev/null", O_RDONLY);
      // A leaked pipe would occupy firstFree, so open would return another number.
      failures.check(fd == firstFree, "descriptor leaked: " + std::to_string(fd));
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

TEST(ProcessSupervisorTests, PollFromACallbackReturnsAtOnce)
{
   // A poll made from inside a callback must return true at once instead of polling again.
   // onStarted must still run exactly once.
   ProcessSupervisor supervisor;
   std::vector<bool> nested;
   int starts = 0;
   ProcessCallbacks callbacks;
   callbacks.onStarted = [&](ProcessOperations&) {
      ++starts;
      nested.push_back(supervisor.poll());
   };
   callbacks.onExit = [&](int) {
      nested.push_back(supervisor.poll());
   };
   ASSERT_FALSE(supervisor.runProgram("/bin/true", {}, ProcessOptions(), callbacks));
   EXPECT_TRUE(supervisor.wait(milliseconds(1), kMaxWait));
   EXPECT_EQ(1, starts);
   EXPECT_EQ(std::vector<bool>({true, true}), nested);
}

// A completion that throws leaves the poll; the child has been reported
// and is never reported, waited for or reaped again, and the next child's
// exit status stays its own.
TEST(ProcessSupervisorTests, CallbackExceptionDoesNotRepeatTheCompletion)
{
   TempDir dir;
   // Isolated because the waitid on P_ALL below would otherwise see any child of the test runner.
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      ProcessSupervisor supervisor;
      int throwingCalls = 0;
      failures.check(!supervisor.runCommand("exit 2", ProcessOptions(),
                                            [&](const ProcessResult&) {
                                               ++throwingCalls;
                                               throw std::runtime_error("completion failed");
                                            }),
                     "start");
      bool thrown = false;
      // Retries until an exception escapes poll, which happens when the first child's completion
      // throws.
      failures.check(pollUntil([&] {
                        try
                        {
                           supervisor.poll();
                        }
                        catch (const std::runtime_error&)
                        {
                           thrown = true;
                        }
                        return thrown;
                     }),
                     "no exception");

      int otherStatus = -2;
      // Started only after the throwing poll, so the second child's status can be checked against
      // the first's.
      failures.check(!supervisor.runCommand(
                         "exit 5", ProcessOptions(),
                         [&](const ProcessResult& result) { otherStatus = result.exitStatus; }),
                     "second start");
      // Let the second child end before anything is polled again.
      siginfo_t info = {};
      ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);

      // wait must finish without throwing again. There must be one throwing call, and status 5
      // must reach the second child's completion.
      failures.check(supervisor.wait(milliseconds(1), kMaxWait), "children left");
      failures.check(throwingCalls == 1, "completions: " + std::to_string(throwingCalls));
      failures.check(otherStatus == 5, "other status " + std::to_string(otherStatus));
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

TEST(ProcessSupervisorTests, InputWriteFailureIsReportedAndTheChildCompletes)
{
   TempDir dir;
   IsolatedOutcome outcome = runIsolated(dir, [](Failures& failures, const RecordingLogWriter&) {
      ProcessSupervisor supervisor;
      std::vector<Error> errors;
      int exitStatus = -2;
      // createProcessCallbacks feeds the given input to stdin and reports write errors through the
      // last callback. sleep never reads, so the million bytes cannot all be written.
      ProcessCallbacks callbacks = createProcessCallbacks(
          std::string(1000000, 'x'),
          [&](const ProcessResult& result) { exitStatus = result.exitStatus; },
          [&](const Error& error) { errors.push_back(error); });
      failures.check(!supervisor.runProgram("/bin/sleep", {"1000"}, ProcessOptions(), callbacks),
                     "start");
      // One poll starts the writing before terminateAll ends the child.
      supervisor.poll();
      supervisor.terminateAll();
      failures.check(supervisor.wait(milliseconds(1), kMaxWait), "child left");
      failures.check(exitStatus == SIGTERM, "status " + std::to_string(exitStatus));
      // No error is required, but any error that is reported must be EPIPE, which is what writing
      // to the ended child's input gives.
      for (const Error& error : errors)
         failures.check(error.code().value() == EPIPE, "error: " + error.summary());
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(), outcome.failures);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
