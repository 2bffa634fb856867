// The buffer rule shared by the user and group database look-ups: the C
// library's reentrant functions write the entry's texts into a buffer of the
// caller's and answer ERANGE when it is too small. Stateless; any thread.
#ifndef VEXMOOR_CORE_SYSTEM_REENTRANT_LOOKUP_HPP
#define VEXMOOR_CORE_SYSTEM_REENTRANT_LOOKUP_HPP

#include <cerrno>
#include <cstddef>
#include <vector>

#include <unistd.h>

namespace vexmoor {
namespace core {
namespace system {

// The largest buffer a look-up may grow to. Entries of this size do not
// occur in practice (a group of half a million members needs less); the
// bound keeps a database that keeps answering ERANGE from eating the memory.
constexpr std::size_t kMaxLookupBufferSize = 32 * 1024 * 1024;

// Calls lookup(buffer, size) with a zero-filled buffer of the size sysconf
// suggests for sysconfName (4096 bytes when it has none), doubling it while
// the call answers ERANGE and the bound allows. Returns the last call's
// result; *pBuffer keeps the texts the entry points into.
template <typename Call>
int callWithGrowingBuffer(int sysconfName, std::vector<char>* pBuffer, const Call& lookup)
{
   const long suggested = ::sysconf(sysconfName);
   std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
   for (;;)
   {
      pBuffer->assign(size, 0);
      const int result = lookup(pBuffer->data(), pBuffer->size());
      if (result != ERANGE || size >= kMaxLookupBufferSize)
         return result;
      size = size * 2 > kMaxLookupBufferSize ? kMaxLookupBufferSize : size * 2;
   }
}

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
