// JSON-RPC on top of the JSON values: the "jsonrpc" error category in which
// every fault of peer-supplied JSON is reported, and typed readers of one
// object member. The records of method calls are JsonRpcMessages.hpp's.
// Stateless functions; any thread may call them.
#ifndef VEXMOOR_CORE_JSON_JSON_RPC_HPP
#define VEXMOOR_CORE_JSON_JSON_RPC_HPP

#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/system/error_code.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace core {
namespace json {

// Error category

namespace errc {

// Peers and handlers know these by number: never renumber.
enum errc_t
{
   CallSucceeded = 0,
   UnableToConnect = 1,
   ServiceUnavailable = 2,
   ClientUnauthorized = 3,
   InvalidClientId = 4,
   InvalidJson = 5,
   InvalidRequest = 6,
   MethodNotFound = 7,
   ParameterMissing = 8,
   ParameterTypeMismatch = 9,
   ParameterValueInvalid = 10,
   UnexpectedMethodCall = 11,
   InvalidClientVersion = 12,
   ServerOffline = 13,
   InvalidSession = 14,
   ExecutionError = 100,
   TransmissionError = 200
};

} // namespace errc
} // namespace json
} // namespace core
} // namespace vexmoor

// Lets an errc_t stand wherever an error code is expected.
namespace boost {
namespace system {

template <> struct is_error_code_enum<vexmoor::core::json::errc::errc_t> : std::true_type
{};

} // namespace system
} // namespace boost

namespace vexmoor {
namespace core {
namespace json {

class JsonRpcErrorCategory : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   // A number outside the table is a programming error: it raises an
   // assertion warning and reads "Unknown error type".
   std::string message(int ev) const override;
};

// The one instance; codes belong to the category when their category is it.
const boost::system::error_category& jsonRpcCategory();

namespace errc {

// Found by argument-dependent look-up when an errc_t becomes an error code.
inline boost::system::error_code make_error_code(errc_t e)
{
   return boost::system::error_code(e, jsonRpcCategory());
}

inline boost::system::error_condition make_error_condition(errc_t e)
{
   return boost::system::error_condition(e, jsonRpcCategory());
}

} // namespace errc

// Typed member readers

namespace errors {

// Code 9 with the "description" «expected '<Wanted>'; got '<Actual>'».
Error typeMismatch(const Value& value, ValueType wantedType, const ErrorLocation& location);

// Code 9 as well (not 8), with the "description" «no such parameter 'name'».
Error paramMissing(const std::string& name, const ErrorLocation& location);

} // namespace errors

// Each stores the member through the pointer only on success. Null is refused
// by all of them; double also takes an integer; int takes an integer that
// fits in 32 signed bits and nothing else, because silently wrapping a larger
// number would hand the caller a different value than the peer sent.
Error readObject(const Object& object, const std::string& name, std::string* pValue);
Error readObject(const Object& object, const std::string& name, double* pValue);
Error readObject(const Object& object, const std::string& name, int* pValue);
Error readObject(const Object& object, const std::string& name, Array* pValue);
// The member array itself, without a copy; valid as long as the object is.
Error readObject(const Object& object, const std::string& name, const Array** ppValue);

// The member's value read as epoch seconds, a fraction allowed. A number the
// date library cannot hold (outside the years 1400 to 9999) is a mistyped
// member, so that no backend or file is handed a time no reader can turn
// back into a date; *pTime is set only on success.
Error timeFromEpochSeconds(const std::string& name, double seconds,
                           boost::posix_time::ptime* pTime);

// Reads the first member, then the second; a failure of the first is returned
// without looking at the second.
template <typename T1, typename T2>
Error readObject(const Object& object, const std::string& name1, T1* pValue1,
                 const std::string& name2, T2* pValue2)
{
   Error error = readObject(object, name1, pValue1);
   if (error)
      return error;
   return readObject(object, name2, pValue2);
}

// The members of a reply object, and the content type of JSON bodies.
extern const char* const kRpcResult;
extern const char* const kRpcError;
extern const char* const kJsonContentType;

} // namespace json
} // namespace core
} // namespace vexmoor

#endif
