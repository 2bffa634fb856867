/*
 * The route guard calls sharedSecretAdmits directly, and callSecureHandler wraps a plain handler
 * in the same decision. Both read only the secret header, so sharedSecretMatches is where every
 * admitted request is decided.
 */
#include <monitor/http/SharedSecret.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

const char* const kSharedSecretHeader = "X-VX-Monitor-Shared-Secret";

bool sharedSecretMatches(const std::string& secret, const std::string& presented)
{
   // A length mismatch returns at once without reading any byte: a 16-byte secret against a
   // 15-byte guess never enters the loop, so only the length can show in the time taken.
   if (secret.size() != presented.size())
      return false;

   // No early exit: every byte pair goes into the sum of differences.
   unsigned char difference = 0;
   for (std::string::size_type i = 0; i < secret.size(); ++i)
      difference |= static_cast<unsigned char>(secret[i] ^ presented[i]);
   return difference == 0;
}

bool sharedSecretAdmits(const std::string& secret, const core::http::Request& request)
{
   // An empty secret admits every request before the header is even looked up.
   return secret.empty() || sharedSecretMatches(secret, request.headerValue(kSharedSecretHeader));
}

void callSecureHandler(const std::string& secret, const core::http::UriHandlerFunction& handler,
                       const core::http::Request& request, core::http::Response* pResponse)
{
   if (sharedSecretAdmits(secret, request))
      handler(request, pResponse);
   else
      pResponse->setStatusCode(core::http::status::kUnauthorized);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
