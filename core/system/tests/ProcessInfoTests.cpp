#include <core/system/ProcessInfo.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "TestSupport.hpp"
#include "ThrowawayUser.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

namespace fs = boost::filesystem;
using test::TempDir;

// How a started program's process is set up before its exec.
enum class RunAs
{
   Caller,
   ThrowawayUser,
   // Real user the throwaway account, effective user still root: the
   // process's /proc files then belong to root.
   ThrowawayRealUserOnly
};

// A program started with the given first argument and left running ("sleep"
// copied under a name of the test's choosing) until the end of the test.
class RunningProgram
{
public:
   RunningProgram(const std::string& executable, const std::string& argv0, RunAs runAs,
                  const test::ThrowawayUser* pUser = nullptr)
   {
      // The write end closes at a successful exec: reading to its end
      // waits exactly until the program runs under its own name.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) < 0)
         return;
      pid_ = ::fork();
      if (pid_ == 0)
      {
         ::close(fds[0]);
         bool ready = true;
         if (runAs == RunAs::ThrowawayUser)
            ready = pUser->becomeInChild();
         else if (runAs == RunAs::ThrowawayRealUserOnly)
            ready = ::setresuid(pUser->uid(), 0, 0) == 0;
         if (ready)
         {
            const char* argv[] = {argv0.c_str(), "600", nullptr};
            ::execv(executable.c_str(), const_cast<char* const*>(argv));
         }
         const char failed = 'x';
         (void)::write(fds[1], &failed, 1);
         ::_exit(127);
      }
      ::close(fds[1]);
      char buffer = 0;
      ssize_t count = 0;
      while ((count = ::read(fds[0], &buffer, 1)) < 0 && errno == EINTR)
      {}
      ::close(fds[0]);
      running_ = pid_ > 0 && count == 0;
   }

   ~RunningProgram()
   {
      if (pid_ <= 0)
         return;
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
      {}
   }

   RunningProgram(const RunningProgram&) = delete;
   RunningProgram& operator=(const RunningProgram&) = delete;

   bool running() const { return running_; }
   PidType pid() const { return pid_; }

private:
   PidType pid_ = -1;
   bool running_ = false;
};

// "sleep" under a new name in a directory every user may enter.
std::string copyOfSleep(const TempDir& dir, const std::string& name)
{
   const std::string path = dir.file(name);
   fs::copy_file("/bin/sleep", path);
   ::chmod(dir.path().c_str(), 0755);
   ::chmod(path.c_str(), 0755);
   return path;
}

TEST(ProcessInfoTests, ProcessInfoIsWrittenAsIdAndUser)
{
   ProcessInfo info;
   info.pid = 42;
   info.username = "alice";
   std::ostringstream text;
   text << info;
   EXPECT_EQ("42 - alice", text.str());
}

TEST(ProcessInfoTests, IdsThatSelectSeveralProcessesAreRefused)
{
   // kill(0) or kill(-1) would signal this test's own process group or every
   // process the runner may signal: the runner surviving is part of the test.
   for (PidType pid : {0, -1, -2, INT_MIN})
   {
      Error error = terminateProcess(pid);
      EXPECT_EQ(EINVAL, error.code().value()) << pid;
      error = waitForProcessExit(pid);
      EXPECT_EQ(EINVAL, error.code().value()) << pid;
   }
}

TEST(ProcessInfoTests, TerminateAndWait)
{
   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0)
   {
      for (;;)
         ::pause();
   }

   EXPECT_FALSE(terminateProcess(child));
   EXPECT_FALSE(waitForProcessExit(child));
   // Already reaped: nothing left to wait for.
   EXPECT_FALSE(waitForProcessExit(child));
   EXPECT_EQ(-1, ::kill(child, 0));

   // Beyond the largest id the kernel hands out no process can exist.
   std::ifstream pidMaxFile("/proc/sys/kernel/pid_max");
   PidType pidMax = 0;
   ASSERT_TRUE(pidMaxFile >> pidMax);
   EXPECT_EQ(ESRCH, terminateProcess(pidMax + 1).code().value());

   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to try a process of another user";
   const PidType runner = ::getpid();
   const int code = test::runInChild([&] {
      if (!test::dropToUnprivilegedUser())
         return 100;
      return terminateProcess(runner).code().value();
   });
   EXPECT_EQ(EPERM, code);
}

TEST(ProcessInfoTests, PidofPassesTheNameUnchanged)
{
   TempDir dir;
   const std::string suffix = std::to_string(::getpid());
   const std::vector<std::string> names = {
       "kestrad sleep " + suffix,
       "kestrad'quote\"" + suffix,
       "kestrad!bang$HOME`x`" + suffix,
   };
   for (const std::string& name : names)
   {
      RunningProgram program(copyOfSleep(dir, name), name, RunAs::Caller);
      ASSERT_TRUE(program.running()) << name;

      std::vector<PidType> pids = {7};
      ASSERT_FALSE(pidof(name, &pids)) << name;
      // The list is appended to, not emptied.
      EXPECT_EQ((std::vector<PidType>{7, program.pid()}), pids) << name;
   }

   std::vector<PidType> none;
   EXPECT_FALSE(pidof("kestrad-nothing-runs-as-this-" + suffix, &none));
   EXPECT_TRUE(none.empty());
}

class ProcessOwnerTests : public test::ThrowawayUserTest<>
{};

TEST_F(ProcessOwnerTests, ProcessInfoNamesTheRealUserOfEachProcess)
{
   TempDir dir;
   const std::string name = "kestrad-owners-" + std::to_string(::getpid());
   const std::string executable = copyOfSleep(dir, name);

   std::vector<std::unique_ptr<RunningProgram>> programs;
   // Started through its path: the name alone still matches.
   programs.emplace_back(new RunningProgram(executable, executable, RunAs::Caller));
   programs.emplace_back(new RunningProgram(executable, name, RunAs::ThrowawayUser, s_pUser.get()));
   programs.emplace_back(
       new RunningProgram(executable, name, RunAs::ThrowawayRealUserOnly, s_pUser.get()));
   for (const auto& pProgram : programs)
      ASSERT_TRUE(pProgram->running());

   std::vector<ProcessInfo> found = {ProcessInfo()};
   ASSERT_FALSE(processInfo(name, &found));

   std::set<std::pair<PidType, std::string>> owners;
   for (const ProcessInfo& info : found)
      owners.emplace(info.pid, info.username);
   const std::set<std::pair<PidType, std::string>> expected = {
       {programs[0]->pid(), "root"},
       {programs[1]->pid(), s_pUser->name()},
       {programs[2]->pid(), s_pUser->name()},
   };
   EXPECT_EQ(expected, owners);
   EXPECT_EQ(3u, found.size());

   // Another name, or a prefix of it, matches none of them.
   ASSERT_FALSE(processInfo(name.substr(0, name.size() - 1), &found));
   EXPECT_TRUE(found.empty());
}

TEST(ProcessInfoTests, SystemInformation)
{
   SysInfo info;
   ASSERT_FALSE(systemInformation(&info));
   EXPECT_EQ(static_cast<std::int32_t>(std::thread::hardware_concurrency()), info.cores);
   EXPECT_GE(info.load1, 0.0);
   EXPECT_GE(info.load5, 0.0);
   EXPECT_GE(info.load15, 0.0);
}

// The IPv4 addresses the system lists, in numeric form.
std::multiset<std::pair<std::string, std::string>> systemIpv4Addresses()
{
   std::multiset<std::pair<std::string, std::string>> addresses;
   struct ifaddrs* pList = nullptr;
   if (::getifaddrs(&pList) < 0)
      return addresses;
   for (const struct ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
   {
      if (!pEntry->ifa_addr || pEntry->ifa_addr->sa_family != AF_INET)
         continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* pAddress = reinterpret_cast<const struct sockaddr_in*>(pEntry->ifa_addr);
      ::inet_ntop(AF_INET, &pAddress->sin_addr, text, sizeof(text));
      addresses.emplace(pEntry->ifa_name, text);
   }
   ::freeifaddrs(pList);
   return addresses;
}

TEST(ProcessInfoTests, IpAddressesListsEveryIpv4AddressWithLoopback)
{
   std::vector<IpAddress> addresses = {{"kept", "0.0.0.0"}};
   ASSERT_FALSE(ipAddresses(&addresses));
   ASSERT_FALSE(addresses.empty());
   EXPECT_EQ("kept", addresses.front().name);

   std::multiset<std::pair<std::string, std::string>> found;
   for (auto it = addresses.begin() + 1; it != addresses.end(); ++it)
      found.emplace(it->name, it->address);
   EXPECT_EQ(systemIpv4Addresses(), found);
   EXPECT_EQ(1u, found.count({"lo", "127.0.0.1"}));
}

TEST(ProcessInfoTests, AddressConversionFailuresAreLoggedWithTheirOwnText)
{
   const std::size_t interfaceCount = systemIpv4Addresses().size();
   ASSERT_GT(interfaceCount, 0u);

   TempDir dir;
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      std::vector<IpAddress> addresses;
      // errno holds an unrelated value that must not be reported.
      const NameInfoFunction failing = [](const struct sockaddr*, socklen_t, char*, socklen_t,
                                          char*, socklen_t, int) {
         errno = EBADF;
         return EAI_FAIL;
      };
      Error error = ipAddresses(failing, &addresses);
      return std::vector<std::string>{error ? error.summary() : "success",
                                      std::to_string(addresses.size())};
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(2u, outcome.lines.size());
   EXPECT_EQ("success", outcome.lines[0]);
   EXPECT_EQ("0", outcome.lines[1]);
   ASSERT_EQ(interfaceCount, outcome.errorEntries.size());
   for (const std::string& entry : outcome.errorEntries)
   {
      EXPECT_NE(std::string::npos, entry.find(::gai_strerror(EAI_FAIL))) << entry;
      EXPECT_EQ(std::string::npos, entry.find(std::strerror(EBADF))) << entry;
   }
}

TEST(ProcessInfoTests, GenerateUuid)
{
   const std::string withDashes = generateUuid(true);
   EXPECT_TRUE(boost::regex_match(
       withDashes, boost::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
       << withDashes;

   const std::string withoutDashes = generateUuid(false);
   EXPECT_TRUE(boost::regex_match(withoutDashes, boost::regex("[0-9a-f]{32}"))) << withoutDashes;
   EXPECT_NE(generateUuid(false), withoutDashes);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
