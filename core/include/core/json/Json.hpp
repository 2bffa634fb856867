// JSON values and the one way the system reads and writes JSON text. A Value
// owns its whole tree (copies are deep); a value is used by one thread at a
// time. parse and parseElements may be called from any thread: calls are
// serialised.
#ifndef VEXMOOR_CORE_JSON_JSON_HPP
#define VEXMOOR_CORE_JSON_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexmoor {
namespace core {
namespace json {

// The numbers are part of the kind-mismatch text, so they never change.
enum ValueType
{
   ObjectType = 0,
   ArrayType = 1,
   StringType = 2,
   BooleanType = 3,
   IntegerType = 4,
   RealType = 5,
   NullType = 6
};

// Deeper texts are refused by parse, so hostile input cannot exhaust the
// stack of the code that walks the tree.
constexpr std::size_t kMaxNestingDepth = 512;

class Value;

// Members are held in ascending byte order of their names, whatever the order
// in which they were read or added.
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

namespace detail {

// Lets a Value contain the containers that contain Values. Copies are deep;
// moves only pass the pointer on and never throw, so growing an Array does
// not copy whole subtrees.
template <typename T> class Boxed
{
public:
   explicit Boxed(T value) : pValue_(std::make_unique<T>(std::move(value))) {}
   Boxed(const Boxed& other) : pValue_(std::make_unique<T>(*other.pValue_)) {}
   Boxed(Boxed&&) noexcept = default;
   Boxed& operator=(const Boxed& other)
   {
      pValue_ = std::make_unique<T>(*other.pValue_);
      return *this;
   }
   Boxed& operator=(Boxed&&) noexcept = default;

   T& get() { return *pValue_; }
   const T& get() const { return *pValue_; }

   friend bool operator==(const Boxed& lhs, const Boxed& rhs) { return lhs.get() == rhs.get(); }

private:
   std::unique_ptr<T> pValue_;
};

} // namespace detail

class Value
{
public:
   // Null.
   Value() = default;
   Value(const char* text);
   Value(std::string text);
   Value(Object object);
   Value(Array array);
   Value(bool boolean);
   Value(double real);

   // Any integer type but bool. Numbers above the signed 64-bit range are
   // kept unsigned and marked so (is_uint64).
   template <typename T,
             typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                     int>::type = 0>
   Value(T integer) : storage_(fromInteger(integer))
   {}

   Value(const Value& other) = default;
   // A moved-from value is null.
   Value(Value&& other) noexcept;
   Value& operator=(const Value& other);
   Value& operator=(Value&& other) noexcept;
   ~Value() = default;

   ValueType type() const;
   bool is_null() const { return type() == NullType; }
   bool is_uint64() const;

   // Each throws std::runtime_error "value type is <kind> not <expected>",
   // a line end and the backtrace when the value is of another kind.
   const std::string& get_str() const;
   const Object& get_obj() const;
   Object& get_obj();
   const Array& get_array() const;
   Array& get_array();
   bool get_bool() const;
   // The low 32 bits of the 64-bit integer.
   int get_int() const;
   std::int64_t get_int64() const;
   std::uint64_t get_uint64() const;
   // Also accepts an integer, converted to double.
   double get_real() const;

   bool operator==(const Value& other) const { return storage_ == other.storage_; }
   bool operator!=(const Value& other) const { return !(*this == other); }

private:
   // The alternatives up to the null one stand at the index of their kind.
   using Storage = std::variant<detail::Boxed<Object>, detail::Boxed<Array>, std::string, bool,
                                std::int64_t, double, std::monostate, std::uint64_t>;

   template <typename T> static Storage fromInteger(T integer)
   {
      if (std::is_signed<T>::value ||
          static_cast<std::uint64_t>(integer) <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
         return Storage(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(integer));
      return Storage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(integer));
   }

   void check_type(ValueType expected) const;

   Storage storage_{std::monostate()};
};

// What may follow the value in a text. A text that must be one value, such
// as a request body, takes only white space after it: a second value or
// stray text there would otherwise be dropped without a word, and the text
// taken for what it is not.
enum class AfterValue
{
   Ignored,
   WhiteSpaceOnly
};

// True when the text begins (after white space) with one complete JSON value,
// which is then stored in *pValue; whatever follows it is ignored, unless
// after says it may only be white space (blank, tab, line feed, carriage
// return). On false *pValue is left as it was. Numbers with a decimal point
// or an exponent are reals, other numbers integers. Strings keep their bytes
// as read (no transcoding, no UTF-8 check). Memory running out while reading
// is no fault of the text: std::bad_alloc passes to the caller, *pValue
// left as it was.
bool parse(const std::string& input, Value* pValue, AfterValue after = AfterValue::Ignored);

// Reads the text by the rules of parse without holding a whole array: when
// the value is an array, each element is handed to onElement as soon as it
// is complete, in order, and let go after (none for an empty array); any
// other value is handed over whole, as the one element. So what is held at a
// time is one element, however long the array. False when the text is not
// JSON, also after elements before the fault have been handed over: a caller
// that must not act on part of a text reads it twice. What onElement throws
// ends the reading and passes to the caller, as std::bad_alloc does. onElement runs without the
// lock that serialises parsing, so it may parse in turn. What follows the value is checked (after)
// once every element has been handed over.
bool parseElements(const std::string& input, const std::function<void(Value&&)>& onElement,
                   AfterValue after = AfterValue::Ignored);

// For tests, in a forked child (it holds for the whole process): the
// reader's working memory, which holds the string or number being read,
// fails as when memory runs out for any block above this many bytes. 0, the
// default, sets no ceiling.
void setReaderBlockCeilingForTests(std::size_t bytes);

// Compact text: no white space between tokens.
std::string write(const Value& value);
void write(const Value& value, std::ostream& os);

// Indented text: one member or element per line, four blanks per level.
std::string writeFormatted(const Value& value);
void writeFormatted(const Value& value, std::ostream& os);

// The writers' forms of a string (quoted, escaped) and of a real (sixteen
// significant digits, the decimal point and trailing zeros kept, as
// 0.5000000000000000 and 1.000000000000000e+20, and a zero after the point
// of a real of 16 whole digits, as 1000000000000000.0, so that the text is
// JSON; null when not finite), appended to the text: for a caller that
// writes a long document of a fixed layout straight into one buffer.
void appendQuoted(const std::string& text, std::string* pOut);
void appendReal(double real, std::string* pOut);

Value toJsonString(const std::string& text);

// These append elements in order and return false at the first element of
// another kind; what was appended before it stays.
bool fillVectorString(const Array& array, std::vector<std::string>* pVector);
bool fillVectorInt(const Array& array, std::vector<int>* pVector);

// Every member must be an array (else the kind-mismatch exception); returns
// false at the first array that holds a non-string, keeping the entries set
// before it.
bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>* pMap);

// The members of kind string, in key order; others are left out.
std::vector<std::pair<std::string, std::string>> optionsFromJson(const Object& object);

// A later pair of the same name wins.
Object toJsonObject(const std::vector<std::pair<std::string, std::string>>& options);

} // namespace json
} // namespace core
} // namespace vexmoor

#endif
