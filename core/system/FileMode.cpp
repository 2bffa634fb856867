#include <core/system/FileMode.hpp>

#include <cerrno>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <core/FilePath.hpp>
#include <core/ScopedDescriptor.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

constexpr mode_t kStickyBit = 01000;

// Indexed by FileMode.
constexpr mode_t kPermissionBits[] = {0600, 0700, 0640, 0644, 0444, 0666, 0777};

} // namespace

Error changeFileMode(const FilePath& filePath, FileMode fileMode, bool stickyBit)
{
   // A negative value converts to a size beyond the table.
   if (static_cast<std::size_t>(fileMode) >= std::size(kPermissionBits))
      return pathError(EOPNOTSUPP, filePath, ERROR_LOCATION);
   mode_t bits = kPermissionBits[fileMode];
   if (stickyBit)
      bits |= kStickyBit;

   // The entry is pinned once, without following a link in its last
   // element; the test and the change then act on that same inode, so a link
   // swapped in between cannot redirect the change. fchmod does not work on
   // an O_PATH descriptor, but chmod through its /proc/self/fd entry reaches
   // exactly the pinned inode (this is what the C library does for
   // fchmodat with AT_SYMLINK_NOFOLLOW).
   ScopedDescriptor fd(::open(filePath.absolutePath().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
   if (fd.get() < 0)
      return pathError(errno, filePath, ERROR_LOCATION);

   struct stat info = {};
   if (::fstat(fd.get(), &info) < 0)
      return pathError(errno, filePath, ERROR_LOCATION);
   if (S_ISLNK(info.st_mode))
      return pathError(ELOOP, filePath, ERROR_LOCATION);

   const std::string pinned = "/proc/self/fd/" + std::to_string(fd.get());
   if (::chmod(pinned.c_str(), bits) < 0)
      return pathError(errno, filePath, ERROR_LOCATION);
   return Success();
}

} // namespace system
} // namespace core
} // namespace vexmoor
