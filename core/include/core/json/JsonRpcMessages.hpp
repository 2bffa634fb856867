// The request and reply records of JSON-RPC method calls carried in HTTP
// bodies, and the adapters of synchronous methods. Plain values and stateless
// functions; a record belongs to one thread.
#ifndef VEXMOOR_CORE_JSON_JSON_RPC_MESSAGES_HPP
#define VEXMOOR_CORE_JSON_JSON_RPC_MESSAGES_HPP

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include <core/Error.hpp>
#include <core/http/Forward.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>

namespace vexmoor {
namespace core {
namespace json {

struct JsonRpcRequest
{
   std::string method;
   Array params;
   Object kwparams;
   std::string sourceWnd;
   std::string clientId;
   double version = 0;
   std::string clientVersion;
   // Never set by parsing; carried into the reply by the synchronous adapter.
   bool carriedFlag = false;
};

// Holds at most one of "result", "error" and "asyncHandle": every setter
// removes the other two. A new reply holds "result" set to null.
class JsonRpcResponse
{
public:
   JsonRpcResponse();

   Object getRawResponse() const { return replyObject_; }
   // Compact JSON text of the reply object.
   void write(std::ostream& os) const;

   void setResult(const Value& result);
   void setAsyncHandle(const std::string& handle);

   // The error object of the code; null client information adds no
   // "client_info" member.
   void setError(const boost::system::error_code& code, const Value& clientInfo = Value());
   // A "jsonrpc" error is written as its own code (without client
   // information); any other error as code 100 with the real error inside.
   void setError(const Error& error, const Value& clientInfo = Value());

   void setAfterResponse(const std::function<void()>& afterResponse);
   bool hasAfterResponse() const;
   void runAfterResponse();

   bool carriedFlag() const { return carriedFlag_; }
   void setCarriedFlag(bool carriedFlag) { carriedFlag_ = carriedFlag; }

private:
   Object replyObject_;
   std::function<void()> afterResponse_;
   bool carriedFlag_;
};

using JsonRpcFunction = std::function<Error(const JsonRpcRequest&, JsonRpcResponse*)>;
using JsonRpcFunctionContinuation = std::function<void(const Error&, JsonRpcResponse*)>;
using JsonRpcAsyncFunction =
    std::function<void(const JsonRpcRequest&, const JsonRpcFunctionContinuation&)>;
using JsonRpcMethod = std::pair<std::string, JsonRpcFunction>;
using JsonRpcAsyncMethod = std::pair<std::string, JsonRpcAsyncFunction>;

// Code 6 for text that is not a JSON object or a call without a method name,
// 9 for "params" or "kwparams" of the wrong kind, 5 (with "exception") when
// reading raises. Members read before a failing one stay stored.
Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* pRequest);

// False, after logging the error and writing it as the reply, unless the
// input is a valid call of exactly that method.
bool parseJsonRpcRequestForMethod(const std::string& input, const std::string& method,
                                  JsonRpcRequest* pRequest, http::Response* pResponse);

// Writes the reply as an uncached JSON body (compressed when the response
// asks for gzip); the status code is left as it is.
void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse);
void setJsonRpcError(const Error& error, http::Response* pResponse);

JsonRpcAsyncFunction adaptToAsync(JsonRpcFunction synchronousFunction);
JsonRpcAsyncMethod adaptMethodToAsync(JsonRpcMethod synchronousMethod);

} // namespace json
} // namespace core
} // namespace vexmoor

#endif
