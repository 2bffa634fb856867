// What both servers of this library decide the same way when a peer or the
// system reaches a limit: the bounds on what peers may hold of a server,
// which requests are refused once their header block is complete and before
// a byte of their body is read, and which failures mean that the process ran
// short of descriptors or memory, and how long accepting then pauses. Pure
// functions.
#ifndef VEXMOOR_CORE_HTTP_SERVER_POLICY_HPP
#define VEXMOOR_CORE_HTTP_SERVER_POLICY_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace vexmoor {
namespace core {
namespace http {

class RequestParser;

// Bounds on what peers may hold of a server. The deadline applies twice to
// each connection: to sending the whole request, and to taking the reply.
constexpr long kDefaultConnectionDeadlineSeconds = 30;
constexpr std::size_t kDefaultMaxConnections = 512;
// A larger announced body is answered 413 before a byte of it is read.
constexpr std::int64_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

// The large bodies of all requests being read or handled together: a request
// whose announced length does not fit what is left is answered 503 unread.
// Only requests that passed the guard of their route draw on it.
constexpr std::int64_t kRequestBodyBudgetBytes = 256 * 1024 * 1024;
// Bodies up to this size neither draw on the budget nor are refused for it,
// so that large ones never starve them; the connection cap bounds them. A
// route without a guard takes no larger body (413).
constexpr std::int64_t kSmallRequestBodyBytes = 1024 * 1024;
// The bodies of replies that their peers have not taken yet. A reply whose
// body does not fit what is left takes the room of the replies of a user
// above its share of the budget, or of overdue ones (PlaceAdmission), whose
// connections are closed; when those are too few, it is answered 503 without
// its body, before a byte of it is written. A reply holds its share from the
// moment it is to be written until its connection ends.
constexpr std::int64_t kReplyBudgetBytes = 64 * 1024 * 1024;
// Reply bodies up to this size neither draw on the budget nor are refused for
// it; the connection cap bounds them.
constexpr std::int64_t kSmallReplyBytes = 64 * 1024;

// Logged once per shortage, not once per failed accept.
extern const char* const kResourceExhaustionWarning;

// After an accept fails for want of descriptors or memory, the next attempt
// waits this long, doubling up to the ceiling while the shortage lasts.
constexpr std::chrono::milliseconds kFirstAcceptBackoff(100);
constexpr std::chrono::milliseconds kLastAcceptBackoff(1000);

// The wait before the next accept, given the last one (zero when no accept
// has failed since the last that succeeded).
std::chrono::steady_clock::duration nextAcceptBackoff(std::chrono::steady_clock::duration last);

// 501 for a body framed by "Transfer-Encoding" (never read as if it were
// framed by its length), 413 for an announced body above
// kMaxRequestBodyBytes; 0 when the request may go on.
int framingRefusal(const RequestParser& parser);

// What a body may take of a shared budget: refusal is the status that the
// request is answered with instead (0 when it goes on), budgetDrawn what it
// then holds of the budget (nothing for a small body).
struct BudgetAdmission
{
   int refusal = 0;
   std::int64_t budgetDrawn = 0;
};

// For an announced request body of length bytes, decided from the header
// block: 413 for a body that its route does not take (any body on a route
// that takes none, a large one on a route without a guard), 503 for a large
// one that does not fit budgetLeft of kRequestBodyBudgetBytes; the draw is
// held until the request ends.
BudgetAdmission admitBody(std::int64_t length, bool routeTakesBody, bool passedGuard,
                          std::int64_t budgetLeft);

// For a reply body of length bytes, before a byte of the reply is written:
// 503 (to be sent without the body) for a large one that does not fit
// budgetLeft of kReplyBudgetBytes (the server asks again once it has closed
// the replies that PlaceAdmission reclaims for it); the draw is held until
// its connection ends.
BudgetAdmission admitReply(std::int64_t length, std::int64_t budgetLeft);

// Too many open files (in the process or the system), or no memory or buffer
// space: failures that pass once resources are given back.
bool isResourceExhaustion(const boost::system::error_code& ec);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
