#include <monitor/http/ErrorReply.hpp>

#include <core/http/Response.hpp>
#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

const char* const kInvalidJsonParameterMessage = "Missing or invalid JSON parameter";

namespace {

constexpr int kStatusBadRequest = 400;

bool isJsonInputError(const core::Error& error)
{
   namespace errc = core::json::errc;
   const boost::system::error_code& code = error.code();
   if (code.category() != core::json::jsonRpcCategory())
      return false;
   return code.value() == errc::InvalidJson || code.value() == errc::ParameterMissing ||
          code.value() == errc::ParameterTypeMismatch;
}

} // anonymous namespace

void setResponse(const core::Error& error, core::http::Response* pResponse)
{
   if (isJsonInputError(error))
      pResponse->setError(kStatusBadRequest, kInvalidJsonParameterMessage);
   else
      pResponse->setError(error);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
