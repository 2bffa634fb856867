#include <core/json/Json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <rapidjson/reader.h>

#include <core/Backtrace.hpp>

namespace vexmoor {
namespace core {
namespace json {

// ---------------------------------------------------------------- Value

Value::Value(const char* text) : storage_(std::in_place_type<std::string>, text) {}

Value::Value(std::string text) : storage_(std::in_place_type<std::string>, std::move(text)) {}

Value::Value(Object object) : storage_(std::in_place_type<detail::Boxed<Object>>, std::move(object))
{}

Value::Value(Array array) : storage_(std::in_place_type<detail::Boxed<Array>>, std::move(array)) {}

Value::Value(bool boolean) : storage_(std::in_place_type<bool>, boolean) {}

Value::Value(double real) : storage_(std::in_place_type<double>, real) {}

Value::Value(Value&& other) noexcept : storage_(std::move(other.storage_))
{
   // The moved-from container box holds no pointer any more; null is safe to use.
   other.storage_ = std::monostate();
}

Value& Value::operator=(const Value& other)
{
   // Copy first: a failed deep copy leaves this value as it was.
   Value copy(other);
   return *this = std::move(copy);
}

Value& Value::operator=(Value&& other) noexcept
{
   if (this != &other)
   {
      storage_ = std::move(other.storage_);
      other.storage_ = std::monostate();
   }
   return *this;
}

ValueType Value::type() const
{
   if (std::holds_alternative<std::uint64_t>(storage_))
      return IntegerType;
   return static_cast<ValueType>(storage_.index());
}

bool Value::is_uint64() const
{
   return std::holds_alternative<std::uint64_t>(storage_);
}

void Value::check_type(ValueType expected) const
{
   const ValueType actual = type();
   if (actual == expected)
      return;

   std::ostringstream message;
   message << "value type is " << actual << " not " << expected << "\n";
   backtrace::printBacktrace(message);
   throw std::runtime_error(message.str());
}

const std::string& Value::get_str() const
{
   check_type(StringType);
   return std::get<std::string>(storage_);
}

const Object& Value::get_obj() const
{
   check_type(ObjectType);
   return std::get<detail::Boxed<Object>>(storage_).get();
}

Object& Value::get_obj()
{
   check_type(ObjectType);
   return std::get<detail::Boxed<Object>>(storage_).get();
}

const Array& Value::get_array() const
{
   check_type(ArrayType);
   return std::get<detail::Boxed<Array>>(storage_).get();
}

Array& Value::get_array()
{
   check_type(ArrayType);
   return std::get<detail::Boxed<Array>>(storage_).get();
}

bool Value::get_bool() const
{
   check_type(BooleanType);
   return std::get<bool>(storage_);
}

int Value::get_int() const
{
   return static_cast<int>(get_int64());
}

std::int64_t Value::get_int64() const
{
   check_type(IntegerType);
   if (is_uint64())
      return static_cast<std::int64_t>(std::get<std::uint64_t>(storage_));
   return std::get<std::int64_t>(storage_);
}

std::uint64_t Value::get_uint64() const
{
   check_type(IntegerType);
   if (is_uint64())
      return std::get<std::uint64_t>(storage_);
   return static_cast<std::uint64_t>(std::get<std::int64_t>(storage_));
}

double Value::get_real() const
{
   if (type() == IntegerType)
   {
      return is_uint64() ? static_cast<double>(get_uint64()) : static_cast<double>(get_int64());
   }
   check_type(RealType);
   return std::get<double>(storage_);
}

namespace {

// ---------------------------------------------------------------- writing

void appendUnicodeEscape(unsigned char byte, std::string* pOut)
{
   static const char kHex[] = "0123456789abcdef";
   *pOut += "\\u00";
   *pOut += kHex[byte >> 4];
   *pOut += kHex[byte & 0x0f];
}

} // anonymous namespace

// Only the characters JSON cannot hold raw are escaped; DEL and every byte
// from 0x80 up pass unchanged, so text in any encoding survives a round trip.
void appendQuoted(const std::string& text, std::string* pOut)
{
   // Each of these bytes is written as a backslash and the letter below it.
   static const char kEscaped[] = "\"\\\b\f\n\r\t";
   static const char kLetters[] = "\"\\bfnrt";
   *pOut += '"';
   for (const char c : text)
   {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && c != '"' && c != '\\')
         *pOut += c;
      else if (const char* pEscaped = byte != 0 ? std::strchr(kEscaped, c) : nullptr)
         pOut->append({'\\', kLetters[pEscaped - kEscaped]});
      else
         appendUnicodeEscape(byte, pOut);
   }
   *pOut += '"';
}

// printf's "%#.16g" without its locale and without a stream, from one
// conversion: the sixteen significant digits in scientific form, laid out in
// fixed form when their exponent is -4 to 15 (as many decimals as make
// sixteen digits), else left as they are. An exponent of 15 leaves no decimal,
// and printf's bare point ("1000000000000000.") is not JSON: a zero follows it.
void appendReal(double real, std::string* pOut)
{
   if (!std::isfinite(real))
   {
      *pOut += "null";
      return;
   }
   // "-1.234567890123457e-308" at the most.
   char scientific[24];
   char* const pEnd = std::to_chars(std::begin(scientific), std::end(scientific), real,
                                    std::chars_format::scientific, 15)
                          .ptr;
   const std::size_t sign = scientific[0] == '-' ? 1 : 0;
   // The sixteen digits stand at pDigits[0] and pDigits[2..16], then "e", the
   // exponent's sign and two or three digits.
   const char* const pDigits = scientific + sign;
   *pEnd = '\0';
   const int exponent = std::atoi(pDigits + 18);
   if (exponent < -4 || exponent > 15)
   {
      pOut->append(scientific, pEnd);
      return;
   }
   // "-0.0001234567890123457" or "-1234567890123456.0" at the most.
   char fixed[24];
   char* pNext = std::copy_n(scientific, sign, fixed);
   if (exponent < 0)
   {
      pNext = std::copy_n("0.000", 1 - exponent, pNext);
      *pNext++ = pDigits[0];
      pNext = std::copy(pDigits + 2, pDigits + 17, pNext);
   }
   else
   {
      *pNext++ = pDigits[0];
      pNext = std::copy(pDigits + 2, pDigits + 2 + exponent, pNext);
      *pNext++ = '.';
      pNext = exponent == 15 ? std::copy_n("0", 1, pNext)
                             : std::copy(pDigits + 2 + exponent, pDigits + 17, pNext);
   }
   pOut->append(fixed, pNext);
}

namespace {

class TextWriter
{
public:
   TextWriter(bool indented, std::string* pOut) : indented_(indented), pOut_(pOut) {}

   void write(const Value& value)
   {
      switch (value.type())
      {
      case ObjectType:
         writeContainer(value.get_obj(), '{', '}');
         break;
      case ArrayType:
         writeContainer(value.get_array(), '[', ']');
         break;
      case StringType:
         appendQuoted(value.get_str(), pOut_);
         break;
      case BooleanType:
         *pOut_ += value.get_bool() ? "true" : "false";
         break;
      case IntegerType:
         *pOut_ += value.is_uint64() ? std::to_string(value.get_uint64())
                                     : std::to_string(value.get_int64());
         break;
      case RealType:
         appendReal(value.get_real(), pOut_);
         break;
      case NullType:
         *pOut_ += "null";
         break;
      }
   }

private:
   void writeItem(const Object::value_type& member)
   {
      appendQuoted(member.first, pOut_);
      *pOut_ += indented_ ? " : " : ":";
      write(member.second);
   }

   void writeItem(const Value& element) { write(element); }

   template <typename Container>
   void writeContainer(const Container& container, char open, char close)
   {
      *pOut_ += open;
      newLine();
      ++level_;
      for (auto it = container.begin(); it != container.end(); ++it)
      {
         indent();
         writeItem(*it);
         if (std::next(it) != container.end())
            *pOut_ += ',';
         newLine();
      }
      --level_;
      indent();
      *pOut_ += close;
   }

   void newLine()
   {
      if (indented_)
         *pOut_ += '\n';
   }

   void indent()
   {
      if (indented_)
         pOut_->append(4 * level_, ' ');
   }

   const bool indented_;
   std::string* const pOut_;
   std::size_t level_ = 0;
};

std::string writeText(const Value& value, bool indented)
{
   std::string text;
   TextWriter(indented, &text).write(value);
   return text;
}

// ---------------------------------------------------------------- reading

// The tokenizer refuses raw control bytes inside strings, but texts quoted by
// string_utils::jsonLiteralEscape keep tab and the other control bytes raw.
// This stream hands the tokenizer each of them as a \u escape, which yields
// the same byte in the value read, without a copy of the text. It reads up to
// the first NUL byte outside a string, where the tokenizer sees the text end.
class ControlByteEscapingStream
{
public:
   using Ch = char;

   explicit ControlByteEscapingStream(const std::string& text)
       : pNext_(text.data()), pEnd_(text.data() + text.size())
   {
      escapeControlByte();
   }

   Ch Peek() const
   {
      if (escaping_)
         return escape_[escapeIndex_];
      return pNext_ < pEnd_ ? *pNext_ : '\0';
   }

   Ch Take()
   {
      if (escaping_)
      {
         const Ch c = escape_[escapeIndex_++];
         ++taken_;
         if (escapeIndex_ == kEscapeLength)
         {
            // The raw byte is consumed; the string goes on.
            escaping_ = false;
            ++pNext_;
            escapeControlByte();
         }
         return c;
      }
      if (pNext_ == pEnd_)
         return '\0';
      const Ch c = *pNext_++;
      ++taken_;
      follow(static_cast<unsigned char>(c));
      escapeControlByte();
      return c;
   }

   std::size_t Tell() const { return taken_; }

   // Whether nothing but JSON white space is left of the text. Only outside
   // a string, where no escape is being handed out.
   bool onlyWhiteSpaceLeft() const
   {
      return std::all_of(pNext_, pEnd_,
                         [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
   }

   // For reading in place, which is never asked for; the tokenizer's code
   // names them all the same.
   Ch* PutBegin() { return nullptr; }
   void Put(Ch) {}
   void Flush() {}
   std::size_t PutEnd(Ch*) { return 0; }

private:
   enum class State
   {
      Outside,
      InString,
      AfterBackslash
   };

   static constexpr std::size_t kEscapeLength = 6;

   void follow(unsigned char byte)
   {
      switch (state_)
      {
      case State::Outside:
         if (byte == '"')
            state_ = State::InString;
         break;
      case State::InString:
         if (byte == '"')
            state_ = State::Outside;
         else if (byte == '\\')
            state_ = State::AfterBackslash;
         break;
      case State::AfterBackslash:
         state_ = State::InString;
         break;
      }
   }

   // A control byte right after a backslash stays raw: the tokenizer refuses
   // that escape, as it should.
   void escapeControlByte()
   {
      if (state_ != State::InString || pNext_ == pEnd_)
         return;
      const unsigned char byte = static_cast<unsigned char>(*pNext_);
      if (byte >= 0x20)
         return;
      std::string escape;
      appendUnicodeEscape(byte, &escape);
      std::copy(escape.begin(), escape.end(), escape_);
      escapeIndex_ = 0;
      escaping_ = true;
   }

   const char* pNext_;
   const char* const pEnd_;
   State state_ = State::Outside;
   char escape_[kEscapeLength] = {};
   std::size_t escapeIndex_ = 0;
   bool escaping_ = false;
   std::size_t taken_ = 0;
};

// The largest block the tokenizer may ask for: no bound, but for tests.
std::atomic<std::size_t> s_readerBlockCeiling{std::numeric_limits<std::size_t>::max()};

// The tokenizer's working memory (its state stack and the string or number
// being read). RapidJSON's own allocator answers a failure with a null
// pointer, which its stack then writes through; this one throws
// std::bad_alloc, as new does, so that running out of memory reaches the
// caller as the daemon's failure and is never taken for text that is not
// JSON. The stack keeps its old block when Realloc throws, and frees it.
class ReaderAllocator
{
public:
   static const bool kNeedFree = true;

   void* Malloc(std::size_t size) { return Realloc(nullptr, 0, size); }

   void* Realloc(void* pOld, std::size_t, std::size_t size)
   {
      if (size == 0)
      {
         std::free(pOld);
         return nullptr;
      }
      void* pNew = size <= s_readerBlockCeiling.load(std::memory_order_relaxed)
                       ? std::realloc(pOld, size)
                       : nullptr;
      if (!pNew)
         throw std::bad_alloc();
      return pNew;
   }

   static void Free(void* p) { std::free(p); }
};

// Builds values from the tokenizer's events. The tokenizer keeps its own
// nesting on the heap; the depth bound here protects whoever walks the tree.
// With a sink, each value completed at the top is handed to it; a top-level
// array is then never built, and its elements go to the sink one by one.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder>
{
public:
   using Sink = std::function<void(Value&&)>;

   TreeBuilder() = default;
   explicit TreeBuilder(const Sink& sink) : pSink_(&sink) {}

   bool Null() { return add(Value()); }
   bool Bool(bool boolean) { return add(Value(boolean)); }
   bool Int(int integer) { return add(Value(integer)); }
   bool Uint(unsigned integer) { return add(Value(integer)); }
   bool Int64(std::int64_t integer) { return add(Value(integer)); }
   bool Uint64(std::uint64_t integer) { return add(Value(integer)); }
   bool Double(double real) { return add(Value(real)); }

   bool String(const char* text, rapidjson::SizeType length, bool)
   {
      return add(Value(std::string(text, length)));
   }

   bool Key(const char* text, rapidjson::SizeType length, bool)
   {
      key_.assign(text, length);
      return true;
   }

   bool StartObject() { return open(Value(Object())); }
   bool EndObject(rapidjson::SizeType) { return close(); }

   bool StartArray()
   {
      if (pSink_ && open_.empty() && !inTopArray_)
      {
         inTopArray_ = true;
         return true;
      }
      return open(Value(Array()));
   }

   bool EndArray(rapidjson::SizeType)
   {
      if (inTopArray_ && open_.empty())
         return true;
      return close();
   }

   // The value read, without a sink.
   Value takeTop() { return std::move(top_); }

   // What the sink threw, which ended the reading.
   std::exception_ptr sinkFailure() const { return sinkFailure_; }

private:
   // Places the value in the innermost open container (a repeated member name
   // replaces the earlier member) and returns where it now lives.
   Value* place(Value value)
   {
      if (open_.empty())
      {
         top_ = std::move(value);
         return &top_;
      }
      Value& parent = *open_.back();
      if (parent.type() == ArrayType)
      {
         Array& array = parent.get_array();
         array.push_back(std::move(value));
         return &array.back();
      }
      Value& member = parent.get_obj()[key_];
      member = std::move(value);
      return &member;
   }

   bool add(Value value)
   {
      place(std::move(value));
      return completed();
   }

   // A container's address stays valid while it is open: nothing is added to
   // its parent until it is closed. An array streamed to the sink counts as
   // one level, as it would if it were built.
   bool open(Value container)
   {
      if (open_.size() + (inTopArray_ ? 1 : 0) >= kMaxNestingDepth)
         return false;
      open_.push_back(place(std::move(container)));
      return true;
   }

   bool close()
   {
      open_.pop_back();
      return completed();
   }

   // Hands a value completed at the top to the sink.
   bool completed()
   {
      if (!pSink_ || !open_.empty())
         return true;
      try
      {
         (*pSink_)(std::move(top_));
         return true;
      }
      catch (...)
      {
         sinkFailure_ = std::current_exception();
         return false;
      }
   }

   const Sink* const pSink_ = nullptr;
   bool inTopArray_ = false;
   Value top_;
   std::vector<Value*> open_;
   std::string key_;
   std::exception_ptr sinkFailure_;
};

// Runs the tokenizer over the text; false for text that is not JSON, that
// the builder could not take, or that goes on after the value where after
// allows only white space. What the builder's sink threw is thrown on, and
// so is std::bad_alloc: memory running out says nothing of the text.
bool readText(const std::string& input, AfterValue after, TreeBuilder* pBuilder)
{
   bool read = false;
   try
   {
      ControlByteEscapingStream stream(input);
      rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ReaderAllocator> reader;
      // No encoding validation: string bytes pass through as they are. The
      // tokenizer stops after the value, and what is left is judged here:
      // its own check would take a NUL byte for the end of the text.
      constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                                  rapidjson::kParseIterativeFlag |
                                  rapidjson::kParseFullPrecisionFlag;
      read = !reader.Parse<kFlags>(stream, *pBuilder).IsError() &&
             (after == AfterValue::Ignored || stream.onlyWhiteSpaceLeft());
   }
   catch (const std::bad_alloc&)
   {
      throw;
   }
   catch (...)
   {
      return false;
   }
   if (pBuilder->sinkFailure())
      std::rethrow_exception(pBuilder->sinkFailure());
   return read;
}

// Made on first use and kept until exit. A failure to make or lock it is
// thrown to the caller; boost::mutex retries an interrupted lock or unlock
// and hands a failed unlock to the assertion handler, which logs it.
boost::mutex& parseMutex()
{
   static boost::mutex s_spiritMutex;
   return s_spiritMutex;
}

} // namespace

bool parse(const std::string& input, Value* pValue, AfterValue after)
{
   boost::lock_guard<boost::mutex> lock(parseMutex());
   TreeBuilder builder;
   if (!readText(input, after, &builder))
      return false;
   *pValue = builder.takeTop();
   return true;
}

bool parseElements(const std::string& input, const std::function<void(Value&&)>& onElement,
                   AfterValue after)
{
   boost::unique_lock<boost::mutex> lock(parseMutex());
   const TreeBuilder::Sink sink = [&lock, &onElement](Value&& element) {
      lock.unlock();
      try
      {
         onElement(std::move(element));
      }
      catch (...)
      {
         lock.lock();
         throw;
      }
      lock.lock();
   };
   TreeBuilder builder(sink);
   return readText(input, after, &builder);
}

void setReaderBlockCeilingForTests(std::size_t bytes)
{
   s_readerBlockCeiling = bytes == 0 ? std::numeric_limits<std::size_t>::max() : bytes;
}

std::string write(const Value& value)
{
   return writeText(value, false);
}

void write(const Value& value, std::ostream& os)
{
   os << writeText(value, false);
}

std::string writeFormatted(const Value& value)
{
   return writeText(value, true);
}

void writeFormatted(const Value& value, std::ostream& os)
{
   os << writeText(value, true);
}

// ---------------------------------------------------------------- conversions

Value toJsonString(const std::string& text)
{
   return Value(text);
}

bool fillVectorString(const Array& array, std::vector<std::string>* pVector)
{
   for (const Value& element : array)
   {
      if (element.type() != StringType)
         return false;
      pVector->push_back(element.get_str());
   }
   return true;
}

bool fillVectorInt(const Array& array, std::vector<int>* pVector)
{
   for (const Value& element : array)
   {
      if (element.type() != IntegerType)
         return false;
      pVector->push_back(element.get_int());
   }
   return true;
}

bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>* pMap)
{
   for (const auto& member : object)
   {
      std::vector<std::string> strings;
      if (!fillVectorString(member.second.get_array(), &strings))
         return false;
      (*pMap)[member.first] = std::move(strings);
   }
   return true;
}

std::vector<std::pair<std::string, std::string>> optionsFromJson(const Object& object)
{
   std::vector<std::pair<std::string, std::string>> options;
   for (const auto& member : object)
   {
      if (member.second.type() == StringType)
         options.emplace_back(member.first, member.second.get_str());
   }
   return options;
}

Object toJsonObject(const std::vector<std::pair<std::string, std::string>>& options)
{
   Object object;
   for (const auto& option : options)
      object[option.first] = Value(option.second);
   return object;
}

} // namespace json
} // namespace core
} // namespace vexmoor
