// The user of a lean server's peer.
#ifndef VEXMOOR_CORE_HTTP_LOCAL_STREAM_PEER_USER_HPP
#define VEXMOOR_CORE_HTTP_LOCAL_STREAM_PEER_USER_HPP

struct msghdr;

namespace vexmoor {
namespace core {
namespace http {

// The user of the process at the other end of the connected socket fd:
// from the credentials that came with the bytes that recvmsg read into
// pMessage, or, when none came (or pMessage is null), as it was at its
// connect, which costs a call of its own. kUnknownUser when the system does
// not tell (logged).
int peerUser(int fd, const msghdr* pMessage);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
