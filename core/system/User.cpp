/*
 * Looks up identities: of the current process, of a Unix socket's peer, and of users by ID or
 * name. Password-database lookups go through userFrom with the reentrant getpwuid_r or getpwnam_r.
 * The IDs used for the current process are the effective ones.
 */
#include <core/system/User.hpp>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace vexmoor {
namespace core {
namespace system {
namespace user {

UserIdentity currentUserIdentity()
{
   UserIdentity identity;
   identity.userId = ::geteuid();
   identity.groupId = ::getegid();
   return identity;
}

Error socketPeerIdentity(int socket, UserIdentity* pIdentity)
{
   struct ucred credentials = {};
   socklen_t length = sizeof(credentials);
   // SO_PEERCRED works only on Unix-domain sockets and gives the credentials the peer had when it
   // connected or created the socket pair, not its current ones.
   if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
      return systemError(errno, ERROR_LOCATION);

   pIdentity->userId = credentials.uid;
   pIdentity->groupId = credentials.gid;
   return Success();
}

Error userFromId(uid_t userId, User* pUser)
{
   return userFrom(userId, ::getpwuid_r, pUser);
}

Error userFromUsername(const std::string& username, User* pUser)
{
   return userFrom(username.c_str(), ::getpwnam_r, pUser);
}

Error currentUser(User* pUser)
{
   return userFromId(::geteuid(), pUser);
}

bool exists(const std::string& username)
{
   User user;
   // Any lookup failure counts as absent, not only an unknown name.
   return !userFromUsername(username, &user);
}

} // namespace user
} // namespace system
} // namespace core
} // namespace vexmoor
