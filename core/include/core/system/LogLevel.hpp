#ifndef VEXMOOR_CORE_SYSTEM_LOG_LEVEL_HPP
#define VEXMOOR_CORE_SYSTEM_LOG_LEVEL_HPP

namespace vexmoor {
namespace core {
namespace system {

// A lower number is more severe; a writer passes entries not above its level.
enum LogLevel
{
   LogLevelError = 0,
   LogLevelWarning = 1,
   LogLevelInfo = 2,
   LogLevelDebug = 3
};

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
