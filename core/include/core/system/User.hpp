// Who a user is: account records of the system's user database by id and by
// login name, the process's effective identity and the identity of a local
// socket's peer. Nothing is cached and nothing logs; any thread may call.
#ifndef VEXMOOR_CORE_SYSTEM_USER_HPP
#define VEXMOOR_CORE_SYSTEM_USER_HPP

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/ReentrantLookup.hpp>

namespace vexmoor {
namespace core {
namespace system {
namespace user {

struct UserIdentity
{
   uid_t userId = 0;
   gid_t groupId = 0;
};

// The ids mean nothing until a look-up has filled the record.
struct User
{
   uid_t userId = 0;
   gid_t groupId = 0;
   std::string username;
   std::string homeDirectory; // as the database gives it
};

// The effective ids of this process.
UserIdentity currentUserIdentity();

// The user and group of the process at the other end of a connected
// Unix-domain socket, as they were when it connected.
Error socketPeerIdentity(int socket, UserIdentity* pIdentity);

// A missing account gives 13 (EACCES); any other code is the C library's.
// The key is in the property "user-value". On failure *pUser is unchanged.
Error userFromId(uid_t userId, User* pUser);
Error userFromUsername(const std::string& username, User* pUser);
// The account of the effective user id.
Error currentUser(User* pUser);
// Whether the look-up by name succeeds; its failure is dropped unlogged.
bool exists(const std::string& username);

// The account look-up behind the operations above, with the C library's
// reentrant function (getpwuid_r, getpwnam_r or one of that shape) passed in:
// lookup(key, record, buffer, size, result) returns an error number.
template <typename Key, typename LookupFunction>
Error userFrom(const Key& key, const LookupFunction& lookup, User* pUser)
{
   struct passwd record = {};
   struct passwd* pResult = nullptr;
   std::vector<char> buffer;
   const int result =
       callWithGrowingBuffer(_SC_GETPW_R_SIZE_MAX, &buffer, [&](char* pBuffer, std::size_t size) {
          pResult = nullptr;
          return lookup(key, &record, pBuffer, size, &pResult);
       });

   if (pResult)
   {
      pUser->userId = pResult->pw_uid;
      pUser->groupId = pResult->pw_gid;
      pUser->username = pResult->pw_name ? pResult->pw_name : "";
      pUser->homeDirectory = pResult->pw_dir ? pResult->pw_dir : "";
      return Success();
   }

   Error error = systemError(result != 0 ? result : EACCES, ERROR_LOCATION);
   error.addProperty("user-value", safe_convert::numberToString(key));
   return error;
}

} // namespace user
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
