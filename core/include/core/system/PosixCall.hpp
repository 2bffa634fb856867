// Wrappers that run one system call, retrying it while a signal interrupts it
// (EINTR), and turn a -1 result into an Error carrying the caller's location.
// Stateless; any thread may call them.
#ifndef VEXMOOR_CORE_SYSTEM_POSIX_CALL_HPP
#define VEXMOOR_CORE_SYSTEM_POSIX_CALL_HPP

#include <cerrno>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace system {

// T is the call's result type: named explicitly (posixCall<int>(...)) or
// deduced from the result pointer. The last result, -1 included, is stored
// through pResult when one is given. The function object is taken as it is,
// not wrapped, so that the call itself allocates nothing (forked children).
template <typename T, typename Function>
Error posixCall(const Function& posixFunction, const ErrorLocation& location, T* pResult = nullptr)
{
   T result;
   do
   {
      result = posixFunction();
   } while (result == -1 && errno == EINTR);

   // Read before anything else can overwrite it.
   const int savedErrno = errno;
   if (pResult)
      *pResult = result;
   if (result == -1)
      return systemError(savedErrno, location);
   return Success();
}

// For calls whose failure the caller cannot act upon: it is logged.
template <typename T, typename Function>
void safePosixCall(const Function& posixFunction, const ErrorLocation& location)
{
   Error error = posixCall<T>(posixFunction, location);
   if (error)
      log::logError(error, ERROR_LOCATION);
}

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
