// The process's allocator: what it keeps free in its heap for later
// allocations, given back to the system on request. Any thread may ask.
#ifndef VEXMOOR_CORE_SYSTEM_ALLOCATOR_HPP
#define VEXMOOR_CORE_SYSTEM_ALLOCATOR_HPP

// glibc's own: other C libraries have no malloc_trim.
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vexmoor {
namespace core {
namespace system {

// It walks the whole heap: for after work that freed much of it, not after
// every request.
inline void giveBackFreeHeap()
{
#ifdef __GLIBC__
   ::malloc_trim(0);
#endif
}

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
