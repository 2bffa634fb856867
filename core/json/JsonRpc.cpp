#include <core/json/JsonRpc.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

#include <boost/assert.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/http/Response.hpp>

namespace vexmoor {
namespace core {
namespace json {

// ---------------------------------------------------------------------------
// Error category

const char* JsonRpcErrorCategory::name() const noexcept
{
   return "jsonrpc";
}

namespace {

struct CodeMessage
{
   int code;
   const char* message;
};

constexpr CodeMessage kMessages[] = {
    {errc::CallSucceeded, "Method call succeeded"},
    {errc::UnableToConnect, "Unable to connect to service"},
    {errc::ServiceUnavailable, "Service currently unavailable"},
    {errc::ClientUnauthorized, "Client unauthorized"},
    {errc::InvalidClientId, "Invalid client id"},
    {errc::InvalidJson, "Invalid json or unexpected error occurred while parsing"},
    {errc::InvalidRequest, "Invalid json-rpc request"},
    {errc::MethodNotFound, "Method not found"},
    {errc::ParameterMissing, "Parameter missing"},
    {errc::ParameterTypeMismatch, "Parameter type mismatch"},
    {errc::ParameterValueInvalid, "Parameter value invalid"},
    {errc::UnexpectedMethodCall, "Unexpected call to method"},
    {errc::InvalidClientVersion, "Invalid client version"},
    {errc::ServerOffline, "Server is offline"},
    {errc::InvalidSession, "Invalid session"},
    {errc::ExecutionError, "Error occurred while executing method"},
    {errc::TransmissionError, "Error occurred during transmission"}};

} // anonymous namespace

std::string JsonRpcErrorCategory::message(int ev) const
{
   for (const CodeMessage& entry : kMessages)
   {
      if (entry.code == ev)
         return entry.message;
   }
   BOOST_ASSERT(false);
   return "Unknown error type";
}

const boost::system::error_category& jsonRpcCategory()
{
   static const JsonRpcErrorCategory jsonRpcErrorCategoryConst;
   return jsonRpcErrorCategoryConst;
}

// ---------------------------------------------------------------------------
// Typed member readers

namespace {

std::string kindName(ValueType type)
{
   // Indexed by ValueType; null is no kind that a reader wants.
   static const char* const kKindNames[] = {"<Object>",  "<Array>",   "<String>",
                                            "<Boolean>", "<Integer>", "<Real>"};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(type) < std::size(kKindNames) ? kKindNames[type] : "<unknown>";
}

Error parameterError(const std::string& description, const ErrorLocation& location)
{
   Error error(errc::ParameterTypeMismatch, location);
   error.addProperty("description", description);
   return error;
}

// The member when it exists and is of one of the accepted kinds (null never
// is), else null. It makes no error itself: a location is built only for a
// member that fails, as one large body may hold millions of good ones.
const Value* findMember(const Object& object, const std::string& name,
                        std::initializer_list<ValueType> acceptedTypes)
{
   const auto it = object.find(name);
   if (it == object.end())
      return nullptr;
   for (ValueType accepted : acceptedTypes)
   {
      if (it->second.type() == accepted)
         return &it->second;
   }
   return nullptr;
}

// Why findMember found nothing, as the reader at location reports it.
Error memberError(const Object& object, const std::string& name, ValueType wantedType,
                  const ErrorLocation& location)
{
   const auto it = object.find(name);
   if (it == object.end())
      return errors::paramMissing(name, location);
   return errors::typeMismatch(it->second, wantedType, location);
}

} // anonymous namespace

namespace errors {

Error typeMismatch(const Value& value, ValueType wantedType, const ErrorLocation& location)
{
   return parameterError(
       "expected '" + kindName(wantedType) + "'; got '" + kindName(value.type()) + "'", location);
}

Error paramMissing(const std::string& name, const ErrorLocation& location)
{
   return parameterError("no such parameter '" + name + "'", location);
}

} // namespace errors

Error readObject(const Object& object, const std::string& name, std::string* pValue)
{
   const Value* pMember = findMember(object, name, {StringType});
   if (!pMember)
      return memberError(object, name, StringType, ERROR_LOCATION);
   *pValue = pMember->get_str();
   return Success();
}

Error readObject(const Object& object, const std::string& name, double* pValue)
{
   const Value* pMember = findMember(object, name, {RealType, IntegerType});
   if (!pMember)
      return memberError(object, name, RealType, ERROR_LOCATION);
   *pValue = pMember->get_real();
   return Success();
}

Error readObject(const Object& object, const std::string& name, int* pValue)
{
   const Value* pMember = findMember(object, name, {IntegerType});
   if (!pMember)
      return memberError(object, name, IntegerType, ERROR_LOCATION);

   if (pMember->is_uint64() || pMember->get_int64() < std::numeric_limits<int>::min() ||
       pMember->get_int64() > std::numeric_limits<int>::max())
   {
      return parameterError("expected '" + kindName(IntegerType) + "' of 32 bits; got '" +
                                json::write(*pMember) + "'",
                            ERROR_LOCATION);
   }
   *pValue = static_cast<int>(pMember->get_int64());
   return Success();
}

Error readObject(const Object& object, const std::string& name, Array* pValue)
{
   const Array* pArray = nullptr;
   Error error = readObject(object, name, &pArray);
   if (error)
      return error;
   *pValue = *pArray;
   return Success();
}

Error readObject(const Object& object, const std::string& name, const Array** ppValue)
{
   const Value* pMember = findMember(object, name, {ArrayType});
   if (!pMember)
      return memberError(object, name, ArrayType, ERROR_LOCATION);
   *ppValue = &pMember->get_array();
   return Success();
}

Error timeFromEpochSeconds(const std::string& name, double seconds, boost::posix_time::ptime* pTime)
{
   // JSON cannot carry NaN or infinity, but a peer can post 1e300.
   const boost::posix_time::ptime time = date_time::timeFromSecondsSinceEpoch(seconds);
   if (time.is_special())
   {
      return parameterError("'" + name + "' is not a time between the years 1400 and 9999",
                            ERROR_LOCATION);
   }
   *pTime = time;
   return Success();
}

// ---------------------------------------------------------------------------
// Requests and replies

const char* const kRpcResult = "result";
const char* const kRpcError = "error";
const char* const kJsonContentType = "application/json";

namespace {

const char* const kRpcAsyncHandle = "asyncHandle";

// Body writes copy through a buffer of this size; replies are small.
constexpr std::streamsize kBodyBufferSize = 128;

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
   const ValueType type = value.type();
   if (name == "clientId")
   {
      if (type != StringType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);
      pRequest->clientId = value.get_str();
   }
   else if (name == "clientVersion")
   {
      pRequest->clientVersion = type == StringType ? value.get_str() : std::string();
   }
   else if (name == "kwparams")
   {
      if (type != ObjectType)
         return Error(errc::ParameterTypeMismatch, ERROR_LOCATION);
      pRequest->kwparams = value.get_obj();
   }
   else if (name == "method")
   {
      if (type != StringType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);
      pRequest->method = value.get_str();
   }
   else if (name == "params")
   {
      if (type != ArrayType)
         return Error(errc::ParameterTypeMismatch, ERROR_LOCATION);
      pRequest->params = value.get_array();
   }
   else if (name == "sourceWnd")
   {
      if (type != StringType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);
      pRequest->sourceWnd = value.get_str();
   }
   else if (name == "version")
   {
      pRequest->version = (type == RealType || type == IntegerType) ? value.get_real() : 0;
   }
   return Success();
}

} // anonymous namespace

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
   error["error"] = Value();

   replyObject_.erase(kRpcResult);
   replyObject_.erase(kRpcAsyncHandle);
   replyObject_[kRpcError] = std::move(error);
}

void JsonRpcResponse::setError(const Error& error, const Value& clientInfo)
{
   if (error.code().category() == jsonRpcCategory())
   {
      setError(error.code());
      return;
   }

   // Peers know only the codes of this layer: anything else is an execution
   // error, with the real one attached. Properties and location stay here.
   Object inner = errorObject(error.code());
   inner["category"] = error.code().category().name();
   setError(errc::ExecutionError, clientInfo);
   replyObject_[kRpcError].get_obj()["error"] = std::move(inner);
}

void JsonRpcResponse::setError(const Error& error)
{
   setError(error, Value());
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
      if (!json::parse(input, &value) || value.type() != ObjectType)
         return Error(errc::InvalidRequest, ERROR_LOCATION);

      // Members are visited in key order, so which of several bad members
      // is reported does not depend on the order the peer wrote them in.
      for (const auto& member : value.get_obj())
      {
         Error error = readRequestMember(member.first, member.second, pRequest);
         if (error)
            return error;
      }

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
