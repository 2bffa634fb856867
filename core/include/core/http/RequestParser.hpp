// Reads an HTTP request line and header block one byte at a time straight
// into a Request, with no buffer of its own and bounded by the limits below.
// One parser belongs to one connection and is driven by one thread; the
// connection reads the body itself once the header block is complete.
#ifndef VEXMOOR_CORE_HTTP_REQUEST_PARSER_HPP
#define VEXMOOR_CORE_HTTP_REQUEST_PARSER_HPP

#include <cstddef>
#include <cstdint>

namespace vexmoor {
namespace core {
namespace http {

class Request;

class RequestParser
{
public:
   enum Result
   {
      kMore = 0,      // more input is needed
      kComplete = 1,  // the request line and header block are complete
      kMalformed = 2, // the request must be refused (400)
   };

   // What a peer may make the parser hold. Line limits count the line's CR LF.
   static constexpr std::size_t kMaxRequestLineBytes = 8 * 1024;
   static constexpr std::size_t kMaxHeaderLineBytes = 8 * 1024;
   // From the first header byte through the LF of the final empty line.
   static constexpr std::size_t kMaxHeaderBlockBytes = 64 * 1024;
   static constexpr std::size_t kMaxHeaders = 100;
   // Digits of each version number; keeps the accumulation far from overflow.
   static constexpr int kMaxVersionDigits = 3;

   RequestParser();

   // Feeds one byte. After kComplete or kMalformed the caller stops feeding
   // (or calls reset); a refused byte leaves the state unchanged.
   Result consume(Request& request, char input);

   // Back to the initial state; the request is not touched.
   void reset();

   // The value of the "Content-Length" header; 0 without one. Never
   // negative: a value that is not a plain decimal number is malformed, and
   // so is a second header with another value, since whichever one a reader
   // believed, another along the way could have framed the body otherwise.
   std::int64_t contentLength() const { return contentLength_; }

   // Whether the request carried a "Transfer-Encoding" header. Its body is
   // not framed by the length, so the caller must refuse it before reading
   // any body byte.
   bool hasTransferEncoding() const { return transferEncoding_; }

   // Not used by the parser: the connection marks here that it is reading a body.
   bool bodyFlag() const { return bodyFlag_; }
   void setBodyFlag(bool bodyFlag) { bodyFlag_ = bodyFlag; }

   // Classes of a byte by its unsigned value; 128 to 255 is neither a
   // character (so never part of a token) nor a control.
   static bool is_char(unsigned char c) { return c <= 127; }
   static bool is_ctl(unsigned char c) { return c <= 31 || c == 127; }
   static bool is_tspecial(unsigned char c);
   static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

private:
   enum State
   {
      MethodStart,
      Method,
      Target,
      // One state a letter of "HTTP/", in order, followed by the major
      // version's first digit: the parser steps through them by number.
      VersionH,
      VersionFirstT,
      VersionSecondT,
      VersionP,
      VersionSlash,
      MajorFirstDigit,
      Major,
      MinorFirstDigit,
      Minor,
      RequestLineLf,
      LineStart,
      Continuation,
      HeaderName,
      SpaceBeforeValue,
      HeaderValue,
      HeaderLineLf,
      FinalLf
   };

   // The state table proper; consume adds the limits around it.
   Result advance(Request& request, unsigned char c);
   Result addVersionDigit(int& number, unsigned char c, State next);
   Result endHeaderValue(Request& request);

   State state_;
   std::int64_t contentLength_;
   bool contentLengthSeen_;
   bool contentLengthFlag_;
   bool transferEncoding_;
   bool bodyFlag_;

   std::size_t lineBytes_;
   std::size_t headerBlockBytes_;
   std::size_t headerCount_;
   int versionDigits_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
