// Owns one open file descriptor and closes it when the scope ends, however
// the code leaves it. Not copyable; one thread at a time.
#ifndef VEXMOOR_CORE_SCOPED_DESCRIPTOR_HPP
#define VEXMOOR_CORE_SCOPED_DESCRIPTOR_HPP

#include <cerrno>

#include <unistd.h>

namespace vexmoor {
namespace core {

class ScopedDescriptor
{
public:
   explicit ScopedDescriptor(int fd = -1) : fd_(fd) {}
   ~ScopedDescriptor() { reset(-1); }
   ScopedDescriptor(const ScopedDescriptor&) = delete;
   ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

   int get() const { return fd_; }

   // Hands the descriptor on; this object then owns none.
   int release()
   {
      int fd = fd_;
      fd_ = -1;
      return fd;
   }

   void reset(int fd)
   {
      if (fd_ >= 0)
         ::close(fd_);
      fd_ = fd;
   }

   // Closes now and returns the errno of a failed close, or 0: a write may be
   // reported only there.
   int close()
   {
      int code = 0;
      if (fd_ >= 0 && ::close(fd_) != 0)
         code = errno != 0 ? errno : EIO;
      fd_ = -1;
      return code;
   }

private:
   int fd_;
};

} // namespace core
} // namespace vexmoor

#endif
