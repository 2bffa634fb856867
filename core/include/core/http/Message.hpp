// The common ground of HTTP requests and responses: a body, a version and an
// ordered header list whose names are matched without regard to ASCII case,
// and the wire form as gathered buffers. A message is owned by one connection
// (or handler) and used by one thread at a time, even for reading.
#ifndef VEXMOOR_CORE_HTTP_MESSAGE_HPP
#define VEXMOOR_CORE_HTTP_MESSAGE_HPP

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace vexmoor {
namespace core {
namespace http {

struct Header
{
   Header() = default;
   Header(const std::string& name, const std::string& value) : name(name), value(value) {}

   std::string name;
   std::string value;
};

// In insertion order; duplicate names are allowed and lookups take the first.
typedef std::vector<Header> Headers;

// True for a header whose name equals the held one, ASCII case folded.
class HeaderNamePredicate
{
public:
   explicit HeaderNamePredicate(const std::string& name) : name_(name) {}
   bool operator()(const Header& header) const;

private:
   std::string name_;
};

bool containsHeader(const Headers& headers, const std::string& name);
Headers::const_iterator findHeader(const Headers& headers, const std::string& name);
// The empty string when no header has the name.
std::string headerValue(const Headers& headers, const std::string& name);

// A line "name: value" (split at the first ": ", both sides trimmed of white
// space, so a final CR goes too). False, *pHeader untouched, without ": ".
bool parseHeader(const std::string& line, Header* pHeader);
// Appends the headers of a block ended by a line that is a lone CR, such as
// the head of one part of a multipart body; lines without ": " are dropped.
void parseHeaders(std::istream& is, Headers* pHeaders);

class Message
{
public:
   Message();
   virtual ~Message() = default;

   Message(const Message&) = delete;
   Message& operator=(const Message&) = delete;

   const std::string& body() const { return body_; }
   const Headers& headers() const { return headers_; }
   int httpVersionMajor() const { return httpVersionMajor_; }
   int httpVersionMinor() const { return httpVersionMinor_; }
   void setHttpVersion(int major, int minor);

   std::string headerValue(const std::string& name) const;
   bool containsHeader(const std::string& name) const;

   // Replaces the first header of that name in place (taking the caller's
   // letter case for the name) or appends one.
   void setHeader(const std::string& name, const std::string& value);
   void setHeader(const Header& header);
   void setHeader(const std::string& name, std::int64_t value);

   void addHeader(const std::string& name, const std::string& value);
   void addHeader(const Header& header);
   void addHeaders(const Headers& headers);
   // Rewrites every header of that name; appends nothing when there is none.
   void replaceHeader(const std::string& name, const std::string& value);
   void removeHeader(const std::string& name);
   // setHeader of the parsed line; a line without ": " changes nothing.
   void setHeaderLine(const std::string& line);

   std::string contentType() const;
   void setContentType(const std::string& type);
   // 0 when the header is missing or is not a plain unsigned decimal number.
   std::uint64_t contentLength() const;
   void setContentLength(std::int64_t length);

   // Version 1.1, no headers, empty body, and the derived class's own fields
   // back to their initial values.
   void reset();

   // The wire form: first line, headers, blank line, body. Headers named
   // exactly as the override header are left out and the override written
   // last. The buffers point into this message (and the override header is
   // copied into it), so they stay valid only while the message is neither
   // changed, destroyed nor asked for its buffers again.
   std::vector<boost::asio::const_buffer> toBuffers(const Header& overrideHeader = Header()) const;

protected:
   // The first line, without its line end.
   virtual void appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const = 0;
   virtual void resetMembers() = 0;

   void appendHttpVersionBuffers(std::vector<boost::asio::const_buffer>& buffers) const;
   void appendSpaceBuffer(std::vector<boost::asio::const_buffer>& buffers) const;

   std::string body_;
   int httpVersionMajor_;
   int httpVersionMinor_;
   Headers headers_;
   // Written by toBuffers so that its buffers have something to point at.
   mutable Header overrideHeader_;
   mutable std::string httpVersion_;
};

// The diagnostic text form: headers, a blank line and the body, LF line ends.
std::ostream& operator<<(std::ostream& os, const Message& message);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
