// Queries about the running process, other processes and the machine: ids,
// ending and reaping processes, finding processes by program name, processor
// count and load, IPv4 addresses and random identifiers. No state is held;
// any thread may call them (waitForProcessExit blocks its caller).
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_PROCESS_INFO_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_PROCESS_INFO_HPP

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/system/Process.hpp>

namespace vexmoor {
namespace core {
namespace system {

// One result of processInfo, the search for processes by program name: an id
// and its owner, nothing more. Not the monitor's /proc reader of the same
// name, which measures a process.
struct ProcessInfo
{
   PidType pid = 0;
   std::string username; // login name of the process's real user
};

// "<pid> - <username>".
std::ostream& operator<<(std::ostream& os, const ProcessInfo& info);

struct SysInfo
{
   std::int32_t cores = 0;
   double load1 = 0;
   double load5 = 0;
   double load15 = 0;
};

struct IpAddress
{
   std::string name;    // the interface's name
   std::string address; // numeric dotted IPv4 form
};

// The text of the environment variable USER; empty when unset.
std::string username();
uid_t effectiveUserId();
PidType currentProcessId();

// Sends SIGTERM. Ids of 0 and below, which would signal a whole process group
// or every process, are refused with 22 (EINVAL) before any signal is sent.
Error terminateProcess(PidType pid);

// Blocks until that child has ended and reaps it; the exit status is not
// reported. A child already reaped (or not ours) is success. Ids of 0 and
// below, which select several children, are refused with 22 (EINVAL).
Error waitForProcessExit(PidType pid);

// Appends the ids that the system's pidof utility prints for the name; the
// list is not emptied first. A name without processes appends nothing.
Error pidof(const std::string& processName, std::vector<PidType>* pPids);

// Replaces the list with the processes whose first argument's file name is
// processName, each with the login name of its real user. Processes that
// vanish during the scan, or whose owner has no account, are left out.
Error processInfo(const std::string& processName, std::vector<ProcessInfo>* pInfo);

Error systemInformation(SysInfo* pSysInfo);

// getnameinfo's shape: the conversion of an interface address to its text.
using NameInfoFunction =
    std::function<int(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>;

// Appends one entry per IPv4 address of each interface, loopback included.
// An address that cannot be converted to text is logged and left out.
Error ipAddresses(std::vector<IpAddress>* pAddresses);
// The same with the conversion passed in (getnameinfo for the form above).
Error ipAddresses(const NameInfoFunction& nameInfo, std::vector<IpAddress>* pAddresses);

// Ends the process at once through the C library's abort.
[[noreturn]] void abort();

// A place for platform start-up work; there is none here.
void initHook();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
