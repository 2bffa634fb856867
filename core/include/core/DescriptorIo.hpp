// Opening, reading and writing a file through its descriptor, for callers
// that need what a stream does not give (a fixed file mode, exclusive
// creation, positioned writes, synchronisation). A call that a signal
// interrupts is made again and a partial transfer is carried on, so that each
// function has one result. Failures carry errno and the caller's location;
// the caller adds the path it knows. Stateless; any thread may call them.
#ifndef VEXMOOR_CORE_DESCRIPTOR_IO_HPP
#define VEXMOOR_CORE_DESCRIPTOR_IO_HPP

#include <cstddef>
#include <string>

#include <sys/types.h>

#include <core/Error.hpp>
#include <core/ScopedDescriptor.hpp>

namespace vexmoor {
namespace core {

// Adds close-on-exec to the flags: the process starts child programs, which
// must not inherit its files.
Error openDescriptor(const std::string& path, int flags, mode_t mode, ScopedDescriptor* pFd,
                     const ErrorLocation& location);

// Every byte, at the descriptor's position.
Error writeFully(int fd, const void* data, std::size_t length, const ErrorLocation& location);

// Until length bytes have come or the file ends; *pCount says how many came.
Error readFully(int fd, void* data, std::size_t length, std::size_t* pCount,
                const ErrorLocation& location);

} // namespace core
} // namespace vexmoor

#endif
