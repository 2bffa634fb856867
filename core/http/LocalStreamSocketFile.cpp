#include <core/http/LocalStreamSocketFile.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// Pending connections the kernel queues for the socket: as many as it allows
// (it cuts the backlog asked for down to net.core.somaxconn, 4096 by
// default), so that peers reconnecting as fast as they are answered never
// fill it, and nobody's connect waits for room in it or is refused.
constexpr int kLocalStreamBacklog = std::numeric_limits<int>::max();

// The path field of a Unix-domain address less its terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

Error pathError(int value, const std::string& description, const std::string& path,
                const ErrorLocation& location)
{
   Error error = systemError(value, description, location);
   error.addProperty("path", path);
   return error;
}

Error streamError(int value, const std::string& path, const ErrorLocation& location)
{
   Error error = systemError(value, location);
   error.addProperty("stream", path);
   return error;
}

sockaddr_un addressOf(const std::string& path)
{
   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   std::memcpy(address.sun_path, path.c_str(), path.size());
   return address;
}

// 0 when something accepts connections at the path, else the connect's errno.
int probeSocket(const std::string& path)
{
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0)
      return errno;

   const sockaddr_un address = addressOf(path);
   int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
   int connectErrno = result == 0 ? 0 : errno;
   ::close(fd);
   // A full backlog still means that someone listens.
   if (connectErrno == EAGAIN || connectErrno == EINPROGRESS)
      return 0;
   return connectErrno;
}

// Clears the way for the bind: only a socket on which nobody listens any
// longer (left behind by a process that died) is removed.
Error clearStaleSocket(const std::string& path)
{
   struct stat info;
   if (::lstat(path.c_str(), &info) != 0)
   {
      if (errno == ENOENT)
         return Success();
      return core::pathError(errno, path, ERROR_LOCATION);
   }

   if (!S_ISSOCK(info.st_mode))
   {
      return pathError(EEXIST, "Something other than a socket is at the socket path", path,
                       ERROR_LOCATION);
   }

   int probe = probeSocket(path);
   if (probe == 0)
   {
      return pathError(EADDRINUSE, "Another process is listening on the socket", path,
                       ERROR_LOCATION);
   }
   if (probe != ECONNREFUSED)
   {
      return pathError(probe, "Cannot tell whether the socket at the path is in use", path,
                       ERROR_LOCATION);
   }
   return FilePath(path).remove();
}

} // anonymous namespace

Error LocalStreamSocketFile::listen(const FilePath& socketPath, system::FileMode fileMode)
{
   const std::string path = socketPath.absolutePath();
   if (path.size() > kMaxSocketPathBytes)
      return streamError(ENAMETOOLONG, path, ERROR_LOCATION);
   path_ = path;

   Error error = clearStaleSocket(path);
   if (error)
      return error;

   error = initializeStreamDir(FilePath(path).parent());
   if (error)
      return error;

   fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
   if (fd_.get() < 0)
      return streamError(errno, path, ERROR_LOCATION);

   const sockaddr_un address = addressOf(path);
   if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      return streamError(errno, path, ERROR_LOCATION);

   struct stat info;
   if (::lstat(path.c_str(), &info) == 0)
   {
      bound_ = true;
      device_ = info.st_dev;
      inode_ = info.st_ino;
   }

   error = system::changeFileMode(FilePath(path), fileMode, false);
   if (error)
      return error;

   if (::listen(fd_.get(), kLocalStreamBacklog) != 0)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

void LocalStreamSocketFile::remove()
{
   if (!bound_)
      return;
   bound_ = false;

   // Another process may have taken the path over since (after this one
   // was thought dead); its socket is not ours to remove.
   struct stat info;
   if (::lstat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_)
      return;

   Error error = FilePath(path_).remove();
   if (error && error.code() != boost::system::errc::permission_denied &&
       error.code() != boost::system::errc::operation_not_permitted)
      LOG_ERROR(error);
}

Error initializeStreamDir(const FilePath& directory)
{
   if (directory.exists())
      return Success();

   Error error = directory.ensureDirectory();
   if (error)
      return error;

   return system::changeFileMode(directory, system::EveryoneReadWriteExecuteMode, true);
}

} // namespace http
} // namespace core
} // namespace vexmoor
