/*
 * Reads a request body as one JSON value of an expected kind, and turns a handler's error into the
 * reply status. parseJsonBody returns the jsonrpc-category errors that isJsonInputError
 * recognises, so setResponse answers them 400. Memory running out becomes a system error instead,
 * which falls through to setError.
 */
#include <monitor/http/ErrorReply.hpp>

#include <cerrno>
#include <new>

#include <core/Log.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace monitor {
namespace http {

const char* const kInvalidJsonParameterMessage = "Missing or invalid JSON parameter";

namespace {

bool isJsonInputError(const core::Error& error)
{
   namespace errc = core::json::errc;
   const boost::system::error_code& code = error.code();
   // Codes are compared only within the jsonrpc category, so the same number from another category
   // does not count as the peer's fault.
   if (code.category() != core::json::jsonRpcCategory())
      return false;
   return code.value() == errc::InvalidJson || code.value() == errc::ParameterMissing ||
          code.value() == errc::ParameterTypeMismatch;
}

} // anonymous namespace

core::Error parseJsonBody(const std::string& body, core::json::ValueType wantedType,
                          core::json::Value* pValue)
{
   try
   {
      // kBodyEnd makes text after the value, such as a second value, fail the parse as
      // InvalidJson.
      if (!core::json::parse(body, pValue, kBodyEnd))
         return core::Error(core::json::errc::InvalidJson, ERROR_LOCATION);
   }
   catch (const std::bad_alloc&)
   {
      // Caught here so that the error carries the body's size and is logged. ENOMEM lies outside
      // the jsonrpc category, so setResponse answers it through setError rather than 400.
      core::Error error =
          core::systemError(ENOMEM, "memory ran out while a request body was read", ERROR_LOCATION);
      error.addProperty("body-bytes", std::to_string(body.size()));
      LOG_ERROR(error);
      return error;
   }
   if (pValue->type() != wantedType)
      return core::json::errors::typeMismatch(*pValue, wantedType, ERROR_LOCATION);
   return core::Success();
}

void setResponse(const core::Error& error, core::http::Response* pResponse)
{
   // A success sets only the status and leaves the body untouched.
   if (!error)
      pResponse->setStatusCode(core::http::status::kOk);
   else if (isJsonInputError(error))
      pResponse->setError(core::http::status::kBadRequest, kInvalidJsonParameterMessage);
   else
      pResponse->setError(error);
}

} // namespace http
} // namespace monitor
} // namespace vexmoor
