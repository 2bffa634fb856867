// Stateless text functions of the HTTP layer: percent-encoding, name/value
// field lists (query strings, form bodies, cookie headers), multipart form
// bodies with their uploaded files, and the HTTP and Atom date forms. Nothing
// is shared between calls, so any thread may call any of them at any time.
#ifndef VEXMOOR_CORE_HTTP_UTIL_HPP
#define VEXMOOR_CORE_HTTP_UTIL_HPP

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace core {
namespace http {

// Name first, value second. A list keeps the order of appearance and may hold
// one name several times; every lookup takes the first pair of that name.
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// One uploaded file of a multipart form; contents are the part's bytes as sent.
struct File
{
   std::string name;
   std::string contentType;
   std::string contents;
};

// Uploaded files by form field name; the first file sent under a name wins.
using Files = std::map<std::string, File>;

// Field names are matched exactly: same bytes, letter case included.
class FieldPredicate
{
public:
   explicit FieldPredicate(const std::string& name) : name_(name) {}
   bool operator()(const Field& field) const { return field.first == name_; }

private:
   std::string name_;
};

namespace util {

enum FieldDecodeType
{
   FieldDecodeNone = 0,
   FieldDecodeKeepPlus = 1,
   FieldDecodePlusAsSpace = 2
};

std::string urlEncode(const std::string& text, bool encodeSpaceAsPlus = false);
// A "%" that does not begin a readable escape makes the whole input come back
// unchanged, rather than a half-decoded text.
std::string urlDecode(const std::string& text, bool decodePlusAsSpace = false);

void buildQueryString(const Fields& fields, std::string* pQueryString);

// Appends to *pFields without emptying it first. Empty pieces are dropped, and
// so is a pair whose name is empty after decoding.
void parseFields(const std::string& text, const char* listDelimiters, const char* pairDelimiters,
                 Fields* pFields, FieldDecodeType decodeType);
// "+" is a blank in a query string but stays "+" in a URL-encoded form body.
void parseQueryString(const std::string& text, Fields* pFields);
void parseForm(const std::string& text, Fields* pFields);

Fields::const_iterator findField(const Fields& fields, const std::string& name);
std::string fieldValue(const Fields& fields, const std::string& name);

// The value converted to T, or the default when the name is missing or its
// value does not convert as a whole (a text always converts, as it is).
template <typename T>
T fieldValue(const Fields& fields, const std::string& name, const T& defaultValue)
{
   Fields::const_iterator it = findField(fields, name);
   if (it == fields.end())
      return defaultValue;
   return safe_convert::stringTo<T>(it->second, defaultValue);
}

// Plain parts are appended to *pFields with their content trimmed; file parts
// go to *pFiles with their content untouched.
void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* pFields,
                        Files* pFiles);

// Not-a-date-time when the text cannot be read. The result is the time as
// written, taken as UTC; an Atom date's zone designator is not applied.
boost::posix_time::ptime parseHttpDate(const std::string& text);
boost::posix_time::ptime parseAtomDate(const std::string& text);

// "%a, %d %b %Y %H:%M:%S GMT" with English names; the time must be UTC. A
// time that is no date ("not-a-date-time" and the like) is written as Boost
// names it.
std::string httpDate(const boost::posix_time::ptime& time);

// The bytes of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr std::size_t kHttpDateBytes = 29;
// The form of httpDate, of a time that is a date, written by hand into
// pOut (kHttpDateBytes, no terminating NUL) from fixed tables of names: no
// locale, no allocation, no descriptor, so that a reply can be dated while
// descriptors or memory run out.
void formatHttpDate(const boost::posix_time::ptime& time, char* pOut) noexcept;

} // namespace util
} // namespace http
} // namespace core
} // namespace vexmoor

#endif
