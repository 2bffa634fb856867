// The user of the process at the other end of a connected local socket: from
// the credentials that come with its bytes (the listener passes them on to
// every socket it accepts), or asked of the socket in a call of its own.
// Free functions over a descriptor; any thread.
#ifndef VEXMOOR_CORE_HTTP_PEER_CREDENTIALS_HPP
#define VEXMOOR_CORE_HTTP_PEER_CREDENTIALS_HPP

#include <sys/types.h>

#include <cstddef>

namespace vexmoor {
namespace core {
namespace http {

// recvmsg of up to bytes from fd, with flags: *pUser is the sender's user
// when bytes came.
ssize_t receiveWithUser(int fd, char* pBuffer, std::size_t bytes, int flags, int* pUser);

// The user as it was at the peer's connect, which costs a call of its own;
// kUnknownUser when the system does not tell (logged).
int connectedUser(int fd);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
