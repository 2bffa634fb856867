// How the lean server refuses a peer outside its request's own reply: the
// replies written at once, whole and without an allocation, to a peer that
// gets no place, or whose request ran the process out of memory; and the
// log of the connections closed or refused for want of places or of room in
// the replies' budget, one entry per kind and interval. One thread, the
// loop's.
#ifndef VEXMOOR_CORE_HTTP_REFUSALS_HPP
#define VEXMOOR_CORE_HTTP_REFUSALS_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <core/LogThrottle.hpp>

namespace vexmoor {
namespace core {
namespace http {

// The replies written whole at once, made at start-up: on the paths that send
// them, descriptors or memory may have run out.
class AtOnceReplies
{
public:
   enum Kind
   {
      // 503 with "Retry-After": no place, or no descriptor, for the peer.
      kUnavailable = 0,
      // 500: memory ran out while the request was read or handed over.
      kOutOfMemory = 1
   };

   // The server name goes into each reply's "Server" header.
   explicit AtOnceReplies(const std::string& serverName);

   // Written only if fd's socket takes the whole reply at once: the peer
   // learns of the refusal from the close otherwise. Nothing may have been
   // written on fd before, nor be after.
   void send(int fd, Kind kind) const noexcept;

private:
   // Each reply's text before the "Date" value, and after it.
   std::string beforeDate_[2];
   std::string afterDate_[2];
};

// The kinds under which connections closed or refused for want of places or
// of room in the replies' budget are logged, beside the statuses of refused
// requests: what another user above its share gave up, what the newcomer's
// own user gave up of what was overdue, and newcomers refused.
enum ClosedForWant : int
{
   kPlaceReclaimed = 0,
   kOwnPlaceReclaimed = 1,
   kReplyReclaimed = 2,
   kOwnReplyReclaimed = 3,
   kNewcomerRefused = 4
};

// Logs, at most once per interval of refusalLog and kind, that a connection
// of giver was closed or refused for want of places or of room in the
// replies' budget, for a newcomer of newcomer; share: a user's share as the
// decision weighed it.
void logClosedForWant(LogThrottle& refusalLog, ClosedForWant kind, int giver, int newcomer,
                      std::int64_t share, std::chrono::steady_clock::time_point now) noexcept;

// The teller of the server's refusal log: what was held back under a kind,
// a ClosedForWant or a refused request's status.
bool tellRefusalsHeldBack(std::optional<int> kind, const LogThrottle::HeldBack& heldBack);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
