// Helpers of the child-process tests: a look at another process's state
// through /proc. Bounded polling and isolated children come from the shared
// TestSupport.hpp.
#ifndef VEXMOOR_CORE_SYSTEM_TESTS_PROCESS_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_SYSTEM_TESTS_PROCESS_TEST_SUPPORT_HPP

#include <fstream>
#include <sstream>
#include <string>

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

} // namespace test
} // namespace vexmoor

#endif
