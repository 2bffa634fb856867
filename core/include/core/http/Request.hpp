// A parsed HTTP request as handlers read it: method, target, version, headers
// and body, plus query parameters, cookies and form fields parsed on first
// use. The connection that owns it fills it (through the request parser) and
// then hands it to one handler; one thread at a time, even for reading,
// because the lazily parsed caches are written by const operations.
#ifndef VEXMOOR_CORE_HTTP_REQUEST_HPP
#define VEXMOOR_CORE_HTTP_REQUEST_HPP

#include <iosfwd>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/http/Message.hpp>
#include <core/http/Util.hpp>

namespace vexmoor {
namespace core {
namespace http {

class RequestParser;

class Request : public Message
{
public:
   Request();
   ~Request() override = default;

   const std::string& method() const { return method_; }
   // The target as received: path and query string, not decoded.
   const std::string& uri() const { return uri_; }
   // The peer's user id on a Unix-domain socket; -1 until it is identified.
   int remoteUid() const { return remoteUid_; }
   void setRemoteUid(int uid) { remoteUid_ = uid; }

   // Scheme ("X-Forwarded-Proto", else "http"), "://", "Host" and the target.
   std::string absoluteUri() const;
   // Split at the first "?".
   std::string path() const;
   std::string queryString() const;

   // Names of query parameters, cookies and form fields match exactly.
   const Fields& queryParams() const;
   std::string queryParamValue(const std::string& name) const;
   // Defined for bool only: "1" and "+1" read as true, "0", "+0" and "-0" as
   // false; any other value, or a missing parameter, gives the default.
   template <typename T> T queryParamValue(const std::string& name, T defaultValue) const;

   std::string cookieValue(const std::string& name) const;
   // Appends the pairs of a "Cookie" header (any letter case) to the cookies.
   void scanHeaderForCookie(const std::string& name, const std::string& value) const;

   const Fields& formFields() const;
   std::string formFieldValue(const std::string& name) const;
   // A file with empty name, type and contents when no part has that name.
   const File& uploadedFile(const std::string& name) const;
   // Fills form fields and uploaded files from a URL-encoded or multipart
   // body, once; any other body yields none.
   void ensureFormFieldsParsed() const;

   // Whether "Accept" contains the text anywhere.
   bool acceptsContentType(const std::string& contentType) const;
   // Whether one comma-separated piece of "Accept-Encoding" is exactly the
   // name; pieces are not trimmed and quality parameters are not read.
   bool acceptsEncoding(const std::string& encoding) const;
   // Not-a-date-time when the header is missing, empty or unreadable.
   boost::posix_time::ptime ifModifiedSince() const;

   // Also sets "Content-Length".
   void setBody(const std::string& body);
   // For the connection that reads the body after the parsed head: it appends
   // the bytes in place as they arrive, into room it reserved for the
   // announced length, so the body is neither copied nor moved while it grows.
   // "Content-Length" stays the one received.
   std::string& arrivingBody() { return body_; }

   // Serialised with other threads' output by a process-wide mutex.
   void debugPrintUri(const std::string& caption) const;

protected:
   void appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const override;
   void resetMembers() override;

private:
   void ensureQueryParamsParsed() const;
   void ensureCookiesParsed() const;

   // The parser appends to method, target and headers.
   friend class RequestParser;

   std::string method_;
   std::string uri_;
   int remoteUid_;

   mutable bool cookiesParsed_;
   mutable Fields cookies_;
   mutable bool formFieldsParsed_;
   mutable Fields formFields_;
   mutable Files files_;
   File emptyFile_;
   mutable bool queryParamsParsed_;
   mutable Fields queryParams_;
};

template <> bool Request::queryParamValue<bool>(const std::string& name, bool defaultValue) const;

// The request line, LF, and then the message's text form.
std::ostream& operator<<(std::ostream& os, const Request& request);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
