#include <core/Terminal.hpp>

#include <unistd.h>

namespace vexmoor {
namespace core {
namespace system {

bool stderrIsTerminal()
{
   return ::isatty(STDERR_FILENO) == 1;
}

bool stdoutIsTerminal()
{
   return ::isatty(STDOUT_FILENO) == 1;
}

} // namespace system
} // namespace core
} // namespace vexmoor
