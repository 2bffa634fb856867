#include "PeerCredentials.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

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

ssize_t receiveWithUser(int fd, char* pBuffer, std::size_t bytes, int flags, int* pUser)
{
   iovec vector = {pBuffer, bytes};
   // Room for the credentials and nothing else: descriptors that a peer
   // passes along do not fit and are dropped by the kernel.
   alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
   msghdr message = {};
   message.msg_iov = &vector;
   message.msg_iovlen = 1;
   message.msg_control = control;
   message.msg_controllen = sizeof(control);
   const ssize_t received = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
   ucred credentials;
   if (received > 0)
      *pUser = sentCredentials(message, &credentials) ? static_cast<int>(credentials.uid)
                                                      : connectedUser(fd);
   return received;
}

int connectedUser(int fd)
{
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
