/*
 * Reads an HTTP request one byte at a time through a state machine. It fills the Request's method,
 * target, version and headers. consume enforces the line and header-block size caps and counts
 * bytes; advance moves between states and writes into the request. A Content-Length value is
 * checked when its line ends, and the presence of Transfer-Encoding is recorded. The result is
 * kMore until the LF of the blank line gives kComplete, and kMalformed ends parsing. reset must
 * run before each new request, because it clears the parser's own counters and flags but not the
 * Request.
 */
#include <core/http/RequestParser.hpp>

#include <array>
#include <limits>
#include <string_view>

#include <core/http/Request.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// Built from the list at compile time: one lookup per byte.
constexpr std::array<bool, 256> kSeparators = [] {
   // Value-initialized, so every byte not in the list is false.
   std::array<bool, 256> separators{};
   // The string_view excludes the terminating NUL. Tab and space are separators too.
   for (const char c : std::string_view("\t \"(),/:;<=>?@[\\]{}"))
      separators[static_cast<unsigned char>(c)] = true;
   return separators;
}();

bool isToken(unsigned char c)
{
   // A token byte must pass is_char and must be neither a control byte nor a separator.
   return RequestParser::is_char(c) && !RequestParser::is_ctl(c) && !RequestParser::is_tspecial(c);
}

bool isBlank(unsigned char c)
{
   return c == ' ' || c == '\t';
}

// A plain decimal number within the signed 64-bit range. No sign and no
// blanks: a negative length would leave the connection waiting for a body
// that can never be complete, so it is refused with the rest.
bool parseContentLength(const std::string& text, std::int64_t* pLength)
{
   // An empty value is refused.
   if (text.empty())
      return false;

   std::int64_t length = 0;
   for (char ch : text)
   {
      unsigned char c = static_cast<unsigned char>(ch);
      if (!RequestParser::is_digit(c))
         return false;
      int digit = c - '0';
      // This rearranges length*10+digit <= max so the test cannot overflow. For example, with
      // digit 8, (max-8)/10 is 922337203685477579; a length of 922337203685477580 is refused
      // because it would reach 2^63. With digit 7 the same length passes and gives exactly max.
      if (length > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
         return false;
      length = length * 10 + digit;
   }
   *pLength = length;
   return true;
}

// Made once: each header name is checked against both.
bool isContentLength(const Header& header)
{
   // A function-local static is built once, and C++ makes that first construction thread-safe.
   static const HeaderNamePredicate contentLength("Content-Length");
   return contentLength(header);
}

bool isTransferEncoding(const Header& header)
{
   static const HeaderNamePredicate transferEncoding("Transfer-Encoding");
   return transferEncoding(header);
}

} // anonymous namespace

RequestParser::RequestParser()
{
   reset();
}

void RequestParser::reset()
{
   // Only the parser's own state is cleared. What was already written into a Request stays there.
   state_ = MethodStart;
   contentLength_ = 0;
   contentLengthSeen_ = false;
   contentLengthFlag_ = false;
   transferEncoding_ = false;
   bodyFlag_ = false;
   lineBytes_ = 0;
   headerBlockBytes_ = 0;
   headerCount_ = 0;
   versionDigits_ = 0;
}

bool RequestParser::is_tspecial(unsigned char c)
{
   // The unsigned char always indexes within the 256 entries.
   return kSeparators[c];
}

RequestParser::Result RequestParser::consume(Request& request, char input)
{
   const unsigned char c = static_cast<unsigned char>(input);

   // Relies on every header-block state being declared at or after LineStart in State.
   const bool inHeaderBlock = state_ >= LineStart;
   const std::size_t maxLineBytes = inHeaderBlock ? kMaxHeaderLineBytes : kMaxRequestLineBytes;
   // The test runs before the byte is counted, so a line may hold exactly the maximum, and the
   // next byte is refused.
   if (lineBytes_ >= maxLineBytes)
      return kMalformed;
   if (inHeaderBlock && headerBlockBytes_ >= kMaxHeaderBlockBytes)
      return kMalformed;

   // The counters advance only for bytes that were accepted.
   Result result = advance(request, c);
   if (result == kMalformed)
      return result;

   ++lineBytes_;
   if (inHeaderBlock)
      ++headerBlockBytes_;
   // Only the LF that ends a line leads to the start of the next one.
   if (state_ == LineStart)
      lineBytes_ = 0;
   return result;
}

RequestParser::Result RequestParser::addVersionDigit(int& number, unsigned char c, State next)
{
   // The digit cap counts each number separately, because it is reset at the slash and at the dot.
   // "HTTP/1.1" gives major 1 and minor 1.
   if (!is_digit(c) || versionDigits_ >= kMaxVersionDigits)
      return kMalformed;
   number = number * 10 + (c - '0');
   ++versionDigits_;
   state_ = next;
   return kMore;
}

RequestParser::Result RequestParser::endHeaderValue(Request& request)
{
   // Only a Content-Length value is parsed, and only when the CR ends its line.
   if (contentLengthFlag_)
   {
      std::int64_t length = 0;
      // The value is taken as collected, so "5 " is refused because the blank is not a digit.
      if (!parseContentLength(request.headers_.back().value, &length))
         return kMalformed;
      // A repeated Content-Length must carry the same number: "5" twice passes, while "5" and then
      // "6" is malformed.
      if (contentLengthSeen_ && length != contentLength_)
         return kMalformed;
      contentLength_ = length;
      contentLengthSeen_ = true;
      contentLengthFlag_ = false;
   }
   state_ = HeaderLineLf;
   return kMore;
}

RequestParser::Result RequestParser::advance(Request& request, unsigned char c)
{
   switch (state_)
   {
   case MethodStart:
      // The first byte must be a token, so the method is never empty.
      if (!isToken(c))
         return kMalformed;
      request.method_.push_back(static_cast<char>(c));
      state_ = Method;
      return kMore;

   case Method:
      if (c == ' ')
      {
         state_ = Target;
         return kMore;
      }
      if (!isToken(c))
         return kMalformed;
      request.method_.push_back(static_cast<char>(c));
      return kMore;

   case Target:
      // The target takes any non-control byte up to the next space.
      if (c == ' ')
      {
         state_ = VersionH;
         return kMore;
      }
      if (is_ctl(c))
         return kMalformed;
      request.uri_.push_back(static_cast<char>(c));
      return kMore;

   case VersionH:
   case VersionFirstT:
   case VersionSecondT:
   case VersionP:
   case VersionSlash:
      // The states of "HTTP/" follow each other, one letter each.
      if (c != static_cast<unsigned char>("HTTP/"[state_ - VersionH]))
         return kMalformed;
      if (state_ == VersionSlash)
      {
         // The numbers are zeroed before digits are added to them, so each starts from 0.
         request.httpVersionMajor_ = 0;
         request.httpVersionMinor_ = 0;
         versionDigits_ = 0;
      }
      // After VersionSlash this steps to the enumerator that follows it, which must be
      // MajorFirstDigit.
      state_ = static_cast<State>(state_ + 1);
      return kMore;

   case MajorFirstDigit:
      // At least one digit is required, so "HTTP/.1" is refused.
      return addVersionDigit(request.httpVersionMajor_, c, Major);

   case Major:
      if (c == '.')
      {
         versionDigits_ = 0;
         state_ = MinorFirstDigit;
         return kMore;
      }
      return addVersionDigit(request.httpVersionMajor_, c, Major);

   case MinorFirstDigit:
      return addVersionDigit(request.httpVersionMinor_, c, Minor);

   case Minor:
      // The CR ends the minor number, and the LF must follow.
      if (c == '\r')
      {
         state_ = RequestLineLf;
         return kMore;
      }
      return addVersionDigit(request.httpVersionMinor_, c, Minor);

   case LineStart:
      // A CR at the start of a line is the blank line that ends the block.
      if (c == '\r')
      {
         state_ = FinalLf;
         return kMore;
      }
      // A blank at the start of a line continues the previous header. On the first header line
      // headerCount_ is 0, and a blank then fails the token test below.
      if (isBlank(c) && headerCount_ > 0)
      {
         // Folding a length into a second line would let the value that
         // was checked differ from the one a later reader sees.
         if (isContentLength(request.headers_.back()))
            return kMalformed;
         state_ = Continuation;
         return kMore;
      }
      // The header cap is checked before another header is pushed.
      if (!isToken(c) || headerCount_ >= kMaxHeaders)
         return kMalformed;
      request.headers_.push_back(Header());
      request.headers_.back().name.push_back(static_cast<char>(c));
      ++headerCount_;
      state_ = HeaderName;
      return kMore;

   case Continuation:
      // A continuation holding only blanks ends at CR without changing the value. Otherwise the
      // leading blanks are dropped and the text is joined directly: "a" followed by " b" gives
      // "ab".
      if (c == '\r')
      {
         state_ = HeaderLineLf;
         return kMore;
      }
      if (isBlank(c))
         return kMore;
      if (is_ctl(c))
         return kMalformed;
      request.headers_.back().value.push_back(static_cast<char>(c));
      state_ = HeaderValue;
      return kMore;

   case HeaderName:
      if (c == ':')
      {
         // Whether the header is Content-Length or Transfer-Encoding is decided as soon as its
         // name ends.
         if (isContentLength(request.headers_.back()))
            contentLengthFlag_ = true;
         else if (isTransferEncoding(request.headers_.back()))
            transferEncoding_ = true;
         state_ = SpaceBeforeValue;
         return kMore;
      }
      if (!isToken(c))
         return kMalformed;
      request.headers_.back().name.push_back(static_cast<char>(c));
      return kMore;

   case SpaceBeforeValue:
      // Exactly one space must follow the colon. "Host:x" is refused, and a second space becomes
      // part of the value.
      if (c != ' ')
         return kMalformed;
      state_ = HeaderValue;
      return kMore;

   case HeaderValue:
      if (c == '\r')
         return endHeaderValue(request);
      if (is_ctl(c))
         return kMalformed;
      request.headers_.back().value.push_back(static_cast<char>(c));
      return kMore;

   case RequestLineLf:
   case HeaderLineLf:
      // A CR that is not followed by LF is refused.
      if (c != '\n')
         return kMalformed;
      state_ = LineStart;
      return kMore;

   case FinalLf:
      if (c != '\n')
         return kMalformed;
      // Parsing ends at the LF of the blank line; this parser does not consume the body.
      return kComplete;
   }
   return kMalformed;
}

} // namespace http
} // namespace core
} // namespace vexmoor
