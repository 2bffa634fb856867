// The user of a lean server's peer, the one way it is learned: from the
// credentials that come with its first bytes (the listener passes them on
// to every accepted socket), and otherwise from the socket, as the user was
// at its connect.
#include "LocalStreamPeerUser.hpp"

#include <sys/socket.h>

#include <cstring>

#include <core/Log.hpp>
#include <core/system/User.hpp>

#include "PlaceAdmission.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

// The credentials among what came with the bytes; false when none did (the
// option did not reach this socket).
bool sentCredentials(const msghdr& message, ucred* pCredentials)
{
   for (const cmsghdr* pHeader = CMSG_FIRSTHDR(&message); pHeader;
        pHeader = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(pHeader)))
   {
      if (pHeader->cmsg_level == SOL_SOCKET && pHeader->cmsg_type == SCM_CREDENTIALS &&
          pHeader->cmsg_len >= CMSG_LEN(sizeof(ucred)))
      {
         std::memcpy(pCredentials, CMSG_DATA(pHeader), sizeof(*pCredentials));
         return true;
      }
   }
   return false;
}

} // anonymous namespace

int peerUser(int fd, const msghdr* pMessage)
{
   ucred credentials;
   if (pMessage && sentCredentials(*pMessage, &credentials))
      return static_cast<int>(credentials.uid);

   system::user::UserIdentity identity;
   Error error = system::user::socketPeerIdentity(fd, &identity);
   if (!error)
      return static_cast<int>(identity.userId);
   LOG_ERROR(error);
   return kUnknownUser;
}

} // namespace http
} // namespace core
} // namespace vexmoor
