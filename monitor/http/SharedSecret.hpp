// The gate in front of the endpoints that peers post to: a request is let
// through only when its "X-VX-Monitor-Shared-Secret" header carries the
// configured secret. Stateless functions, called on the service thread.
#ifndef VEXMOOR_MONITOR_HTTP_SHARED_SECRET_HPP
#define VEXMOOR_MONITOR_HTTP_SHARED_SECRET_HPP

#include <string>

#include <core/http/Handlers.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

extern const char* const kSharedSecretHeader;

// Exact bytes, no trimming or case folding. Texts of equal length are
// compared over every byte whatever the first difference, so the time taken
// tells a peer nothing about how much of its guess was right; only the
// length can be learned.
bool sharedSecretMatches(const std::string& secret, const std::string& presented);

// True when the secret is empty (the check is off) or the request's header
// carries it (a missing header reads as empty). Reads the header block only,
// so it can decide before a body is read.
bool sharedSecretAdmits(const std::string& secret, const core::http::Request& request);

// Runs the handler when the secret is empty (the check is off) or matches
// the header (a missing header reads as empty); otherwise answers 401 with
// no body and logs nothing, so a peer's guesses never reach the log.
void callSecureHandler(const std::string& secret, const core::http::UriHandlerFunction& handler,
                       const core::http::Request& request, core::http::Response* pResponse);

} // namespace http
} // namespace monitor
} // namespace vexmoor

#endif
