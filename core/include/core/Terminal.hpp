// Whether the standard streams are terminals: the system-log writer echoes
// to standard error, and option errors go there instead of to the log, only
// when a person reads. Stateless; any thread may ask.
#ifndef VEXMOOR_CORE_SYSTEM_TERMINAL_HPP
#define VEXMOOR_CORE_SYSTEM_TERMINAL_HPP

namespace vexmoor {
namespace core {
namespace system {

bool stderrIsTerminal();
bool stdoutIsTerminal();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
