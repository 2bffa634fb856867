/*
 * Answers questions about this process, its children and the Linux host: the current user and pid,
 * sending SIGTERM to and reaping a child, finding processes by name, the load and core count, and
 * each interface's IPv4 address. Processes are found by name in two ways: pidof runs the pidof
 * command and parses its output, while processInfo walks /proc and hands each entry to
 * matchingProcess, which reads the entry's cmdline and status files and then looks up the account.
 * A failure on a single /proc entry or interface is logged and skipped, so it never fails the
 * whole listing. No state is kept between calls.
 */
#include <core/system/runners/ProcessInfo.hpp>

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/ProcessEnvironment.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/ShellUtils.hpp>
#include <core/system/User.hpp>
#include <core/system/runners/ProcessSupervisor.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// Zero and negative pids are refused before any call, because kill and waitpid give them
// group-wide meanings: kill(0) signals the caller's process group, kill(-1) every process it may
// signal, and waitpid(-1) waits for any child.
Error refusedPid(PidType pid, const ErrorLocation& location)
{
   Error error = systemError(EINVAL, location);
   error.addProperty("pid", pid);
   return error;
}

// The real user id: the first field of the "Uid:" line of
// /proc/<pid>/status. The owner of a /proc file would be the effective user
// (or root for a process that is not dumpable), not the one who started it.
Error realUserId(const std::string& pidText, uid_t* pUserId)
{
   const FilePath statusPath("/proc/" + pidText + "/status");
   std::string status;
   Error error = readStringFromFile(statusPath, &status);
   if (error)
      return error;

   std::istringstream lines(status);
   std::string line;
   // The "Uid:" line lists the real, effective, saved and filesystem ids in that order, so the
   // second word read from it is the real id.
   while (std::getline(lines, line))
   {
      std::istringstream fields(line);
      std::string label;
      std::string realId;
      if (fields >> label >> realId && label == "Uid:")
      {
         // When the text fails to convert, stringTo returns the fallback of -1, which counts as
         // failure here and leads to the error below.
         const uid_t id = safe_convert::stringTo<uid_t>(realId, static_cast<uid_t>(-1));
         if (id == static_cast<uid_t>(-1))
            break;
         *pUserId = id;
         return Success();
      }
   }

   error = systemError(EINVAL, "no real user id in the process status", ERROR_LOCATION);
   error.addProperty("path", statusPath);
   return error;
}

// The process if its first argument's file name is processName, with the
// login name of its real user; false for any other entry of /proc.
bool matchingProcess(const std::string& entryName, const std::string& processName,
                     ProcessInfo* pInfo)
{
   // Non-numeric entries such as "self" fail to convert, give -1, and are skipped.
   const PidType pid = safe_convert::stringTo<PidType>(entryName, -1);
   if (pid == -1)
      return false;

   // A process that has already gone is skipped quietly here, while a file that exists but cannot
   // be read is logged.
   const FilePath cmdlinePath("/proc/" + entryName + "/cmdline");
   if (!cmdlinePath.exists())
      return false;

   std::string cmdline;
   Error error = readStringFromFile(cmdlinePath, &cmdline);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }

   // Kernel threads have an empty command line.
   boost::algorithm::trim(cmdline);
   if (cmdline.empty())
      return false;
   // The arguments are separated by NUL bytes. For "/usr/bin/foo\0--x\0" this gives
   // "/usr/bin/foo", whose file name "foo" is then compared. With no NUL, find returns npos and
   // the whole string is kept.
   const std::string firstArgument = cmdline.substr(0, cmdline.find('\0'));
   if (FilePath(firstArgument).filename() != processName)
      return false;

   uid_t userId = 0;
   user::User owner;
   error = realUserId(entryName, &userId);
   if (!error)
      error = user::userFromId(userId, &owner);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }

   // pInfo is written only for a match.
   pInfo->pid = pid;
   pInfo->username = owner.username;
   return true;
}

} // namespace

std::ostream& operator<<(std::ostream& os, const ProcessInfo& info)
{
   return os << info.pid << " - " << info.username;
}

std::string username()
{
   // Comes from the environment, not from the process's ids, so it can differ from the user that
   // effectiveUserId names.
   return system::getenv("USER");
}

uid_t effectiveUserId()
{
   return ::geteuid();
}

PidType currentProcessId()
{
   return ::getpid();
}

Error terminateProcess(PidType pid)
{
   if (pid <= 0)
      return refusedPid(pid, ERROR_LOCATION);
   if (::kill(pid, SIGTERM) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error waitForProcessExit(PidType pid)
{
   if (pid <= 0)
      return refusedPid(pid, ERROR_LOCATION);

   for (;;)
   {
      // Blocks until the child changes state. Its exit status is discarded.
      const pid_t result = ::waitpid(pid, nullptr, 0);
      if (result == pid)
         return Success();
      if (result == 0)
         continue;
      if (result > 0)
      {
         // A positive id selects one child; the kernel answering with
         // another would be a broken contract, not a case to handle.
         Error error = systemError(ENOTRECOVERABLE, ERROR_LOCATION);
         error.addProperty("result", std::to_string(result));
         return error;
      }
      // A signal interrupted the wait before the child ended, so the wait is retried.
      if (errno == EINTR)
         continue;
      // SIGCHLD handling may have reaped it already.
      if (errno == ECHILD)
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
}

Error pidof(const std::string& processName, std::vector<PidType>* pPids)
{
   ProcessResult result;
   // The name is escaped so the shell passes it as one argument. The exit status of pidof is not
   // examined; only its output is parsed.
   Error error = runCommand("pidof " + shell_utils::escape(processName), ProcessOptions(), &result);
   if (error)
      return error;

   std::vector<std::string> pieces;
   // For output "123 456\n", the split gives "123", "456" and "". The empty piece fails to convert
   // and is dropped, leaving 123 and 456. The pids are appended to pPids, which is never cleared.
   boost::algorithm::split(pieces, result.stdOut, boost::algorithm::is_space());
   for (const std::string& piece : pieces)
   {
      const PidType pid = safe_convert::stringTo<PidType>(piece, -1);
      if (pid != -1)
         pPids->push_back(pid);
   }
   return Success();
}

Error processInfo(const std::string& processName, std::vector<ProcessInfo>* pInfo)
{
   // Unlike pidof, the output vector is emptied first.
   pInfo->clear();

   // The directory is closed by closedir on every way out, including a thrown exception.
   std::unique_ptr<DIR, int (*)(DIR*)> pDir(::opendir("/proc"), ::closedir);
   if (!pDir)
      return systemError(errno, ERROR_LOCATION);

   try
   {
      while (const struct dirent* pEntry = ::readdir(pDir.get()))
      {
         ProcessInfo info;
         if (matchingProcess(pEntry->d_name, processName, &info))
            pInfo->push_back(info);
      }
   }
   catch (...)
   {
      // Matches gathered before the exception are kept, and the call still returns Success.
      log::logCurrentException(ERROR_LOCATION);
   }
   return Success();
}

Error systemInformation(SysInfo* pSysInfo)
{
   // hardware_concurrency returns 0 when the count cannot be determined.
   pSysInfo->cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());

   struct sysinfo info = {};
   if (::sysinfo(&info) == -1)
      return systemError(errno, ERROR_LOCATION);

   // The kernel gives the load averages in fixed point.
   const float scale = 1.0f / (1 << SI_LOAD_SHIFT);
   pSysInfo->load1 = info.loads[0] * scale;
   pSysInfo->load5 = info.loads[1] * scale;
   pSysInfo->load15 = info.loads[2] * scale;
   return Success();
}

Error ipAddresses(std::vector<IpAddress>* pAddresses)
{
   // Passes the system getnameinfo; the overload below takes the lookup as a parameter and does
   // the work.
   return ipAddresses(::getnameinfo, pAddresses);
}

Error ipAddresses(const NameInfoFunction& nameInfo, std::vector<IpAddress>* pAddresses)
{
   struct ifaddrs* pList = nullptr;
   if (::getifaddrs(&pList) == -1)
      return systemError(errno, ERROR_LOCATION);
   std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> pOwnedList(pList, ::freeifaddrs);

   for (const struct ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
   {
      // Entries with no address, and every family other than IPv4, are skipped. This is why
      // sockaddr_in is the size passed below.
      if (!pEntry->ifa_addr || pEntry->ifa_addr->sa_family != AF_INET)
         continue;

      char host[NI_MAXHOST] = {};
      // NI_NUMERICHOST gives the dotted address text without any name lookup.
      const int result = nameInfo(pEntry->ifa_addr, sizeof(struct sockaddr_in), host, NI_MAXHOST,
                                  nullptr, 0, NI_NUMERICHOST);
      if (result != 0)
      {
         // getnameinfo has error numbers of its own; only EAI_SYSTEM leaves
         // its cause in errno.
         if (result == EAI_SYSTEM)
         {
            Error error = systemError(errno, ERROR_LOCATION);
            error.addProperty("interface", pEntry->ifa_name);
            LOG_ERROR(error);
         }
         else
         {
            LOG_ERROR_MESSAGE(std::string("Could not convert the address of interface ") +
                              pEntry->ifa_name + " to text: " + ::gai_strerror(result));
         }
         continue;
      }

      IpAddress address;
      address.name = pEntry->ifa_name;
      address.address = host;
      // There is one entry per address, so an interface with several IPv4 addresses appears
      // several times. The output vector is appended to, never cleared.
      pAddresses->push_back(address);
   }
   return Success();
}

// Ends the process at once without running atexit handlers.
void abort()
{
   ::abort();
}

void initHook() {}

} // namespace system
} // namespace core
} // namespace vexmoor
