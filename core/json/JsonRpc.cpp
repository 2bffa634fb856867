/*
 * Names the JSON-RPC error codes for boost's error system and reads typed members out of a JSON
 * object. The category's message looks each code up in a table of code and text pairs, and
 * jsonRpcCategory hands out a single static category object. The readObject overloads share
 * findMember, which only searches, and memberError, which builds the missing-member or wrong-kind
 * error only after a failure. timeFromEpochSeconds turns a seconds count into a time and refuses a
 * result that falls outside the range a time can hold.
 */
#include <core/json/JsonRpc.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <boost/assert.hpp>

#include <core/DateTime.hpp>

namespace vexmoor {
namespace core {
namespace json {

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

// The table is searched from the top, so entry order does not matter. A duplicated code would
// resolve to its first entry, and a code left out of the table reaches the assertion in message.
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

// A linear scan over the table. An unknown value trips the assertion in debug builds; where
// BOOST_ASSERT is compiled out, the caller gets the fallback text instead.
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
   // Built once at the first call. Categories compare by address, so every code of this layer must
   // refer to this one object; JsonRpcResponse::setError relies on that when it compares
   // categories.
   static const JsonRpcErrorCategory jsonRpcErrorCategoryConst;
   return jsonRpcErrorCategoryConst;
}

// Typed member readers

namespace {

// Used only to build error descriptions, so a type outside the table gives "<unknown>" rather than
// an index past its end.
std::string kindName(ValueType type)
{
   // Indexed by ValueType; null is no kind that a reader wants.
   static const char* const kKindNames[] = {"<Object>",  "<Array>",   "<String>",
                                            "<Boolean>", "<Integer>", "<Real>"};
   // A negative value converts to a size beyond the table.
   return static_cast<std::size_t>(type) < std::size(kKindNames) ? kKindNames[type] : "<unknown>";
}

// Every reader failure reports the code ParameterTypeMismatch and puts the detail in the
// "description" property, so peers only ever see a code of this layer.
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
   if (it == object.end() || std::find(acceptedTypes.begin(), acceptedTypes.end(),
                                       it->second.type()) == acceptedTypes.end())
      return nullptr;
   return &it->second;
}

// Why findMember found nothing, as the reader at location reports it.
Error memberError(const Object& object, const std::string& name, ValueType wantedType,
                  const ErrorLocation& location)
{
   // Repeats findMember's search, so the cost of a second lookup falls only on a member that has
   // already failed.
   const auto it = object.find(name);
   // A missing member is reported as missing. A present member of the wrong kind, null included,
   // is a mismatch that names the wanted kind; for example, a string member read as an int gives
   // "expected '<Integer>'; got '<String>'".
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
   // An integer member is accepted as well and converted by get_real, so {"x": 3} reads as 3.0. A
   // failure names Real as the kind wanted.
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

   // A value held as unsigned 64-bit is refused before get_int64 is ever called on it. Any other
   // value must fit an int: 2147483648 fails with its JSON text in the description, while -5
   // passes.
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

// Copies the whole array. The pointer overload below avoids that copy, and *pValue is left
// unchanged on failure.
Error readObject(const Object& object, const std::string& name, Array* pValue)
{
   const Array* pArray = nullptr;
   Error error = readObject(object, name, &pArray);
   if (error)
      return error;
   *pValue = *pArray;
   return Success();
}

// The pointer refers into object, so it stays valid only while object lives and that member is
// left unchanged.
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
   // An out-of-range count gives a special time (not-a-date-time or an infinity), which is refused
   // here with the member's name. *pTime is written only on success.
   if (time.is_special())
   {
      return parameterError("'" + name + "' is not a time between the years 1400 and 9999",
                            ERROR_LOCATION);
   }
   *pTime = time;
   return Success();
}

// Reply members

const char* const kRpcResult = "result";
// Names of the reply's members. JsonRpcResponse never lets result and error appear together.
// kJsonContentType is set only on responses that have no content type yet.
const char* const kRpcError = "error";
const char* const kJsonContentType = "application/json";

} // namespace json
} // namespace core
} // namespace vexmoor
