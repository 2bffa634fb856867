// The socket file under a server on a Unix-domain stream socket: taking the
// path over (only a socket on which nobody listens any longer is removed; a
// missing directory is made with mode 01777), the listening descriptor, and
// removing the file at the end while it is still the one bound here. One
// server owns it, on the thread that constructs and destroys the server.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_SOCKET_FILE_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_SOCKET_FILE_HPP

#include <sys/types.h>

#include <string>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/system/FileMode.hpp>

namespace vexmoor {
namespace core {
namespace http {

class LocalStreamSocketFile
{
public:
   LocalStreamSocketFile() = default;
   LocalStreamSocketFile(const LocalStreamSocketFile&) = delete;
   LocalStreamSocketFile& operator=(const LocalStreamSocketFile&) = delete;

   // Once. Refuses (removing nothing) when another process listens on the
   // path, when something other than a socket is there, or when the
   // absolute path does not fit a socket address (107 bytes). The socket
   // file gets exactly fileMode; the descriptor is non-blocking and
   // close-on-exec.
   Error listen(const FilePath& path, system::FileMode fileMode);

   // -1 before listen() succeeds or once handed on.
   int descriptor() const { return fd_.get(); }
   // The caller owns the descriptor from then on.
   int releaseDescriptor() { return fd_.release(); }

   // Removes the socket file unless another process has bound the path since
   // (a failure other than permission denied is logged). Idempotent.
   void remove();

private:
   // Closed with this object unless handed on; the file stays (see remove()).
   ScopedDescriptor fd_;
   std::string path_;
   bool bound_ = false;
   dev_t device_ = 0;
   ino_t inode_ = 0;
};

// Creates the directory with its missing parents and gives it mode 01777 (the
// parents keep what the file-creation mask gives them); an existing directory
// is left as it is.
Error initializeStreamDir(const FilePath& directory);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
