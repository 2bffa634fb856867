/*
 * Tests the process helpers: printing ProcessInfo, terminateProcess and waitForProcessExit, pidof,
 * processInfo with each process's owner, systemInformation and ipAddresses. Real processes are
 * made by fork or by SpawnedProcess, which runs a copy of a sleep program under a chosen name, and
 * the results are checked against their pids. ipAddresses is compared with a reference list that
 * systemIpv4Addresses builds from getifaddrs. Parts that need another user skip unless run as
 * root.
 */
#include <core/system/runners/ProcessInfo.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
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

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "../../tests/ThrowawayUser.hpp"
#include "SpawnedProcess.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::TempDir;

TEST(ProcessInfoTests, ProcessInfoIsWrittenAsIdAndUser)
{
   ProcessInfo info;
   info.pid = 42;
   info.username = "alice";
   std::ostringstream text;
   text << info;
   // A ProcessInfo is written as "pid - username".
   EXPECT_EQ("42 - alice", text.str());
}

TEST(ProcessInfoTests, IdsThatSelectSeveralProcessesAreRefused)
{
   // kill(0) or kill(-1) would signal this test's own process group or every
   // process the runner may signal: the runner surviving is part of the test.
   for (PidType pid : {0, -1, -2, INT_MIN})
   {
      // Zero and every negative id, INT_MIN included, are refused with EINVAL by both calls before
      // anything is signalled or waited for.
      Error error = terminateProcess(pid);
      EXPECT_EQ(EINVAL, error.code().value()) << pid;
      error = waitForProcessExit(pid);
      EXPECT_EQ(EINVAL, error.code().value()) << pid;
   }
}

TEST(ProcessInfoTests, TerminateAndWait)
{
   // The child pauses forever, so only the signal from terminateProcess can end it.
   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0)
   {
      for (;;)
         ::pause();
   }

   // Both calls return a false Error on success, and waitForProcessExit reaps the child. A second
   // wait on the reaped pid still succeeds, and kill(child, 0) returning -1 confirms that the
   // process is gone.
   EXPECT_FALSE(terminateProcess(child));
   EXPECT_FALSE(waitForProcessExit(child));
   // Already reaped: nothing left to wait for.
   EXPECT_FALSE(waitForProcessExit(child));
   EXPECT_EQ(-1, ::kill(child, 0));

   // Beyond the largest id the kernel hands out no process can exist.
   std::ifstream pidMaxFile("/proc/sys/kernel/pid_max");
   PidType pidMax = 0;
   ASSERT_TRUE(pidMaxFile >> pidMax);
   // A positive id that cannot exist passes the range check and fails with ESRCH rather than
   // EINVAL.
   EXPECT_EQ(ESRCH, terminateProcess(pidMax + 1).code().value());

   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to try a process of another user";
   const PidType runner = ::getpid();
   // The child becomes an unprivileged user and tries to signal the root-owned runner, which must
   // fail with EPERM. 100 marks a setup failure that cannot equal EPERM.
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
   // Spaces, quotes, "!", "$" and backticks would all change under shell expansion, so each of
   // these names matches only if pidof compares it literally. The pid suffix keeps the names
   // unique to this run.
   const std::vector<std::string> names = {
       "kestrad sleep " + suffix,
       "kestrad'quote\"" + suffix,
       "kestrad!bang$HOME`x`" + suffix,
   };
   for (const std::string& name : names)
   {
      test::SpawnedProcess program(test::copySleepProgram(dir, name), {"600"}, {}, name);

      std::vector<PidType> pids = {7};
      ASSERT_FALSE(pidof(name, &pids)) << name;
      // The list is appended to, not emptied.
      EXPECT_EQ((std::vector<PidType>{7, program.pid()}), pids) << name;
   }

   std::vector<PidType> none;
   // A name no process has is still success and adds nothing to the list.
   EXPECT_FALSE(pidof("kestrad-nothing-runs-as-this-" + suffix, &none));
   EXPECT_TRUE(none.empty());
}

class ProcessOwnerTests : public test::ThrowawayUserTest<>
{};

TEST_F(ProcessOwnerTests, ProcessInfoNamesTheRealUserOfEachProcess)
{
   TempDir dir;
   const std::string name = "kestrad-owners-" + std::to_string(::getpid());
   const std::string executable = test::copySleepProgram(dir, name);
   const uid_t uid = s_pUser->uid();

   std::vector<std::unique_ptr<test::SpawnedProcess>> programs;
   // Started through its path: the name alone still matches.
   programs.emplace_back(new test::SpawnedProcess(executable));
   programs.emplace_back(
       new test::SpawnedProcess(executable, {"600"}, test::asUser(uid, s_pUser->gid()), name));
   // Real user the throwaway account, effective user still root: the
   // process's /proc files then belong to root.
   programs.emplace_back(new test::SpawnedProcess(
       executable, {"600"}, [uid] { return ::setresuid(uid, 0, 0) == 0; }, name));

   // Seeded with one default entry, yet three entries are expected afterwards, so processInfo
   // replaces the list rather than appending to it as pidof does.
   std::vector<ProcessInfo> found = {ProcessInfo()};
   ASSERT_FALSE(processInfo(name, &found));

   // A set of (pid, user) pairs makes the comparison independent of the order processes are found
   // in.
   std::set<std::pair<PidType, std::string>> owners;
   for (const ProcessInfo& info : found)
      owners.emplace(info.pid, info.username);
   const std::set<std::pair<PidType, std::string>> expected = {
       {programs[0]->pid(), "root"},
       {programs[1]->pid(), s_pUser->name()},
       {programs[2]->pid(), s_pUser->name()},
   };
   // The third program is reported under the throwaway account, so the user comes from the real
   // uid, not from the owner of its /proc files.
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
   // cores must equal std::thread::hardware_concurrency, and each load average must be
   // non-negative.
   EXPECT_EQ(static_cast<std::int32_t>(std::thread::hardware_concurrency()), info.cores);
   EXPECT_GE(info.load1, 0.0);
   EXPECT_GE(info.load5, 0.0);
   EXPECT_GE(info.load15, 0.0);
}

// The IPv4 addresses the system lists, in numeric form.
std::multiset<std::pair<std::string, std::string>> systemIpv4Addresses()
{
   // A multiset, because one interface name can carry several addresses. Entries without an
   // address or with a family other than AF_INET are skipped, and a getifaddrs failure yields an
   // empty set.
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
   // The seeded "kept" entry must stay first, so ipAddresses appends, and only the entries after
   // it are compared with the reference set.
   std::vector<IpAddress> addresses = {{"kept", "0.0.0.0"}};
   ASSERT_FALSE(ipAddresses(&addresses));
   ASSERT_FALSE(addresses.empty());
   EXPECT_EQ("kept", addresses.front().name);

   std::multiset<std::pair<std::string, std::string>> found;
   for (auto it = addresses.begin() + 1; it != addresses.end(); ++it)
      found.emplace(it->name, it->address);
   EXPECT_EQ(systemIpv4Addresses(), found);
   // Loopback must appear exactly once under "lo".
   EXPECT_EQ(1u, found.count({"lo", "127.0.0.1"}));
}

TEST(ProcessInfoTests, AddressConversionFailuresAreLoggedWithTheirOwnText)
{
   // One logged error per IPv4 address is expected later, so at least one must exist for that
   // check to mean anything.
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
      // Failed conversions do not fail the call: it returns success with an empty list.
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
      // Each entry must carry the gai_strerror text of the lookup's result and not the strerror
      // text of errno.
      EXPECT_NE(std::string::npos, entry.find(::gai_strerror(EAI_FAIL))) << entry;
      EXPECT_EQ(std::string::npos, entry.find(std::strerror(EBADF))) << entry;
   }
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
