// Permission changes of files and directories: the small fixed set of modes
// the system ever applies, optionally with the sticky bit. Stateless; any
// thread may call it.
#ifndef VEXMOOR_CORE_SYSTEM_FILE_MODE_HPP
#define VEXMOOR_CORE_SYSTEM_FILE_MODE_HPP

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// Fixed to int, so that any number converted to it is a value that
// changeFileMode can refuse.
enum FileMode : int
{
   OwnerReadWriteMode = 0,           // 0600
   OwnerReadWriteExecuteMode = 1,    // 0700
   OwnerReadWriteGroupReadMode = 2,  // 0640
   OwnerReadWriteOthersReadMode = 3, // 0644
   EveryoneReadMode = 4,             // 0444
   EveryoneReadWriteMode = 5,        // 0666
   EveryoneReadWriteExecuteMode = 6, // 0777
   // The name the monitor's service gives its socket's mode.
   AllReadWriteMode = EveryoneReadWriteMode
};

// Sets the permission bits exactly (the file-creation mask plays no part),
// with 01000 added when stickyBit is true. A mode outside the table gives 95
// (EOPNOTSUPP) and changes nothing. A symbolic link is refused with 40
// (ELOOP) and its target left alone: the daemon runs as root and changes the
// modes of files in directories that other users may write to, where a link
// swapped in would hand it any file on the system. Failures carry "path".
Error changeFileMode(const FilePath& filePath, FileMode fileMode, bool stickyBit);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
