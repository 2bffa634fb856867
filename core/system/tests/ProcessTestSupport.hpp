// Helpers of the process tests: a look at another process's state and signal
// masks through /proc, at what a descriptor is, and input larger than a pipe
// holds.
// Bounded polling and isolated children come from the shared
// TestSupport.hpp.
#ifndef VEXMOOR_CORE_SYSTEM_TESTS_PROCESS_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_SYSTEM_TESTS_PROCESS_TEST_SUPPORT_HPP

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
inline char processState(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string line;
   if (!std::getline(stat, line))
      return 0;
   // The command name in parentheses may hold blanks; the state follows it.
   const std::size_t end = line.rfind(')');
   if (end == std::string::npos || end + 2 >= line.size())
      return 0;
   return line[end + 2];
}

// True once the process has ended (a zombie waiting for its parent counts).
inline bool processEnded(pid_t pid)
{
   const char state = processState(pid);
   return state == 0 || state == 'Z' || state == 'X';
}

// The bit of a signal in the masks of /proc/<pid>/status.
inline unsigned long long signalBit(int signalNumber)
{
   return 1ULL << (signalNumber - 1);
}

// A mask line of a /proc/<pid>/status text, such as "SigBlk"; ~0 when the
// text has none, which no mask a test expects can be.
inline unsigned long long statusMask(const std::string& status, const std::string& field)
{
   std::istringstream lines(status);
   std::string line;
   while (std::getline(lines, line))
   {
      if (line.compare(0, field.size() + 1, field + ":") == 0)
         return std::stoull(line.substr(field.size() + 1), nullptr, 16);
   }
   return ~0ULL;
}

inline std::string processStatus(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::ostringstream text;
   text << status.rdbuf();
   return text.str();
}

// The signals that a program ignores from its start, less the C library's
// own two (32 and 33), which a spawn hands on ignored and no program may use.
inline unsigned long long ignoredSignals(const std::string& status)
{
   return statusMask(status, "SigIgn") & ~(signalBit(32) | signalBit(33));
}

// Whether the descriptor is open on /dev/null.
inline bool isDevNull(int fd)
{
   struct stat fdInfo = {};
   struct stat nullInfo = {};
   return ::fstat(fd, &fdInfo) == 0 && ::stat("/dev/null", &nullInfo) == 0 &&
          S_ISCHR(fdInfo.st_mode) && fdInfo.st_rdev == nullInfo.st_rdev;
}

// Numbered lines, at least size bytes of them: input that a pipe cannot take
// at once, and in which a lost or repeated piece shows.
inline std::string numberedLines(std::size_t size)
{
   std::string lines;
   for (int i = 0; lines.size() < size; ++i)
      lines += std::to_string(i) + "\n";
   return lines;
}

} // namespace test
} // namespace vexmoor

#endif
