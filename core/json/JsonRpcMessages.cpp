/*
 * Builds JSON-RPC replies and parses requests. JsonRpcResponse keeps one reply object holding
 * exactly one of result, error or asyncHandle, because each setter erases the other two; it can
 * also hold an action to run after the reply. parseJsonRpcRequest checks each request member
 * through readRequestMember. setJsonRpcResponse writes a reply into an HTTP body with no-cache
 * headers. adaptToAsync wraps a synchronous handler so that it reports through a continuation.
 */
#include <core/json/JsonRpcMessages.hpp>

#include <exception>
#include <ostream>
#include <sstream>

#include <core/Log.hpp>
#include <core/http/Response.hpp>

namespace vexmoor {
namespace core {
namespace json {

namespace {

const char* const kRpcAsyncHandle = "asyncHandle";

// Body writes copy through a buffer of this size; replies are small.
constexpr std::streamsize kBodyBufferSize = 128;

// Gives {"code": n, "message": text} taken from the code's own category; MethodNotFound, for
// example, gives its number and "Method not found".
Object errorObject(const boost::system::error_code& code)
{
   Object object;
   object["code"] = code.value();
   object["message"] = code.message();
   return object;
}

// The member of the call that failed, as the code that reports it.
Error readRequestMember(const std::string& name, const Value& value, JsonRpcRequest* pRequest)
{
   // Unknown members are ignored, and clientVersion and version never fail. A wrong kind in
   // clientId, method or sourceWnd is InvalidRequest; in kwparams or params it is
   // ParameterTypeMismatch.
   const ValueType type = value.type();
   // The members that must be texts when present.
   std::string* const pText = name == "clientId"    ? &pRequest->clientId
                              : name == "method"    ? &pRequest->method
                              : name == "sourceWnd" ? &pRequest->sourceWnd
                                                    : nullptr;
   if (pText)
   {
      if (type != StringType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);
      *pText = value.get_str();
   }
   else if (name == "clientVersion")
   {
      // A clientVersion that is not a string, null included, becomes empty instead of failing.
      pRequest->clientVersion = type == StringType ? value.get_str() : std::string();
   }
   else if (name == "kwparams")
   {
      if (type != ObjectType)
         return Error(errc::ParameterTypeMismatch, ERROR_LOCATION);
      pRequest->kwparams = value.get_obj();
   }
   else if (name == "params")
   {
      if (type != ArrayType)
         return Error(errc::ParameterTypeMismatch, ERROR_LOCATION);
      pRequest->params = value.get_array();
   }
   else if (name == "version")
   {
      // An integer version such as 1 reads as 1.0; any other kind gives 0.
      pRequest->version = (type == RealType || type == IntegerType) ? value.get_real() : 0;
   }
   return Success();
}

} // anonymous namespace

// The reply starts as {"result": null}, so a handler that sets nothing still sends a result
// member.
JsonRpcResponse::JsonRpcResponse() : carriedFlag_(false)
{
   replyObject_[kRpcResult] = Value();
}

void JsonRpcResponse::write(std::ostream& os) const
{
   json::write(Value(replyObject_), os);
}

void JsonRpcResponse::setResult(const Value& result)
{
   replyObject_.erase(kRpcError);
   replyObject_.erase(kRpcAsyncHandle);
   replyObject_[kRpcResult] = result;
}

void JsonRpcResponse::setAsyncHandle(const std::string& handle)
{
   replyObject_.erase(kRpcResult);
   replyObject_.erase(kRpcError);
   replyObject_[kRpcAsyncHandle] = handle;
}

void JsonRpcResponse::setError(const boost::system::error_code& code, const Value& clientInfo)
{
   Object error = errorObject(code);
   if (!clientInfo.is_null())
      error["client_info"] = clientInfo;
   // Every error object carries an "error" member, null here; the Error overload replaces it with
   // the inner details.
   error["error"] = Value();

   replyObject_.erase(kRpcResult);
   replyObject_.erase(kRpcAsyncHandle);
   replyObject_[kRpcError] = std::move(error);
}

void JsonRpcResponse::setError(const Error& error, const Value& clientInfo)
{
   if (error.code().category() == jsonRpcCategory())
   {
      // An error of this layer goes to the peer with its own code.
      setError(error.code());
      return;
   }

   // Peers know only the codes of this layer: anything else is an execution
   // error, with the real one attached. Properties and location stay here.
   Object inner = errorObject(error.code());
   inner["category"] = error.code().category().name();
   setError(errc::ExecutionError, clientInfo);
   // Must come after the setError call, which writes "error" as null. A code of the "system"
   // category, for example, goes out as ExecutionError whose "error" member holds that code, its
   // message and "system".
   replyObject_[kRpcError].get_obj()["error"] = std::move(inner);
}

void JsonRpcResponse::setAfterResponse(const std::function<void()>& afterResponse)
{
   afterResponse_ = afterResponse;
}

bool JsonRpcResponse::hasAfterResponse() const
{
   return static_cast<bool>(afterResponse_);
}

void JsonRpcResponse::runAfterResponse()
{
   if (afterResponse_)
      afterResponse_();
}

Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* pRequest)
{
   try
   {
      Value value;
      // Malformed text and a non-object both give InvalidRequest; only a thrown exception gives
      // InvalidJson.
      if (!json::parse(input, &value) || value.type() != ObjectType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);

      // Members are visited in key order, so which of several bad members
      // is reported does not depend on the order the peer wrote them in.
      for (const auto& member : value.get_obj())
      {
         // On failure, the members read before the bad one stay written into *pRequest.
         Error error = readRequestMember(member.first, member.second, pRequest);
         if (error)
            return error;
      }

      // A request without a method, or with an empty one, is refused even when every other member
      // is valid.
      if (pRequest->method.empty())
         return Error(errc::InvalidRequest, ERROR_LOCATION);
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error(errc::InvalidJson, ERROR_LOCATION);
      error.addProperty("exception", e.what());
      return error;
   }
}

// True only when the request parses and names exactly this method. Otherwise the error is logged
// and written into pResponse; a valid call of "foo" where "bar" is expected, for example, gives
// MethodNotFound with the property method=foo.
bool parseJsonRpcRequestForMethod(const std::string& input, const std::string& method,
                                  JsonRpcRequest* pRequest, http::Response* pResponse)
{
   Error error = parseJsonRpcRequest(input, pRequest);
   if (!error && pRequest->method == method)
      return true;

   if (!error)
   {
      error = Error(errc::MethodNotFound, ERROR_LOCATION);
      error.addProperty("method", pRequest->method);
   }
   LOG_ERROR(error);
   setJsonRpcError(error, pResponse);
   return false;
}

void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse)
{
   pResponse->setNoCacheHeaders();
   if (pResponse->contentType().empty())
      pResponse->setContentType(kJsonContentType);

   std::ostringstream output;
   jsonRpcResponse.write(output);
   std::istringstream body(output.str());
   // On failure the HTTP response is turned into an error instead of carrying a partial body.
   Error error = pResponse->setBody(body, http::NullOutputFilter(), kBodyBufferSize);
   if (error)
   {
      LOG_ERROR(error);
      pResponse->setError(error);
   }
}

void setJsonRpcError(const Error& error, http::Response* pResponse)
{
   JsonRpcResponse jsonRpcResponse;
   jsonRpcResponse.setError(error, Value());
   setJsonRpcResponse(jsonRpcResponse, pResponse);
}

JsonRpcAsyncFunction adaptToAsync(JsonRpcFunction synchronousFunction)
{
   // The continuation is called once, even when the handler fails, and the response lives only for
   // the duration of that call.
   return [synchronousFunction](const JsonRpcRequest& request,
                                const JsonRpcFunctionContinuation& continuation) {
      JsonRpcResponse response;
      if (request.carriedFlag)
         response.setCarriedFlag(true);
      Error error = synchronousFunction(request, &response);
      continuation(error, &response);
   };
}

JsonRpcAsyncMethod adaptMethodToAsync(JsonRpcMethod synchronousMethod)
{
   return JsonRpcAsyncMethod(synchronousMethod.first, adaptToAsync(synchronousMethod.second));
}

} // namespace json
} // namespace core
} // namespace vexmoor
