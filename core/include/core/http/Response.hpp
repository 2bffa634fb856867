// The HTTP response that a handler fills and the connection writes: status
// code and message on top of Message, and the usual shapes of a reply (error
// page, redirect, caching headers, plain or gzip-compressed body, ETag body).
// Owned by one connection; one thread at a time, even for reading.
#ifndef VEXMOOR_CORE_HTTP_RESPONSE_HPP
#define VEXMOOR_CORE_HTTP_RESPONSE_HPP

#include <ctime>
#include <ios>
#include <iosfwd>
#include <string>

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>

#include <core/Error.hpp>
#include <core/http/Message.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace http {

class Cookie;
class Request;

// The "Content-Encoding" value that makes the body writers compress.
extern const char* const kGzipEncoding;

// Passes the body bytes through unchanged.
struct NullOutputFilter : boost::iostreams::multichar_output_filter
{
   template <typename Sink> std::streamsize write(Sink& sink, const char* s, std::streamsize n)
   {
      return boost::iostreams::write(sink, s, n);
   }
};

class Response : public Message
{
public:
   Response();
   ~Response() override = default;

   int statusCode() const { return statusCode_; }
   void setStatusCode(int statusCode) { statusCode_ = statusCode; }

   // An empty message is filled from the status table when first read (also
   // by the status line), so a code changed afterwards keeps that message.
   const std::string& statusMessage() const;
   void setStatusMessage(const std::string& message) { statusMessage_ = message; }
   void ensureStatusMessage() const;

   std::string contentEncoding() const;
   void setContentEncoding(const std::string& encoding);

   void setNoCacheHeaders();
   // Expires a year from now. The clock-based operations raise the date
   // library's error when the clock cannot be read as UTC.
   void setCacheForeverHeaders(bool publicAccessibility = true);
   void setPrivateCacheForeverHeaders();
   void setCacheWithRevalidationHeaders();
   void removeCachingHeaders();

   // "" or "none" deny framing, "same" allows the same origin, "any" sets
   // nothing, any other text is the origin allowed.
   void setFrameOptionHeaders(const std::string& option);
   void setBrowserCompatible(const Request& request);

   // One "Set-Cookie" header per cookie.
   void addCookie(const Cookie& cookie);

   // An HTML-escaped message as the whole body, never compressed or cached;
   // the status line takes its message from the table.
   void setError(int statusCode, const std::string& message);
   // 500 with the message of the error's code.
   void setError(const Error& error);
   void setNotFoundError(const std::string& uri);

   // The location is cut at its first line break and completed against the
   // request's absolute URI.
   void setMovedTemporarily(const Request& request, const std::string& location);
   void setMovedPermanently(const Request& request, const std::string& location);

   // The body writers compress when "Content-Encoding" is exactly kGzipEncoding
   // (set it first) and set "Content-Length". On failure they return EIO with
   // the exception's text as "what", and leave body and headers as they were.
   Error setBody(const std::string& content);
   Error setBody(std::istream& input, const NullOutputFilter& filter, std::streamsize bufferSize);
   // Never compressed: drops "Content-Encoding".
   void setBodyUnencoded(const std::string& content);

   // Sets "ETag"; answers 304 without a body when the request's
   // "If-None-Match" is that tag, else writes the content as setBody does
   // (taking it over when it is not compressed).
   Error setCacheableBody(std::string content, const Request& request,
                          const NullOutputFilter& filter = NullOutputFilter());
   // The CRC-32 of the content in decimal, unquoted.
   static std::string eTagForContent(const std::string& content);

   // Files and whole documents as bodies. "Content-Type" comes from the
   // file's name; gzip is used when the request accepts it. A missing file
   // gives the 404 page, one that cannot be read the 500 page.
   Error setBody(const FilePath& filePath, const NullOutputFilter& filter,
                 std::streamsize bufferSize);
   void setFile(const FilePath& filePath, const Request& request,
                const NullOutputFilter& filter = NullOutputFilter());
   // Sets "Last-Modified"; answers 304 without a body when the request's
   // "If-Modified-Since" is that very second.
   void setCacheableFile(const FilePath& filePath, const Request& request,
                         const NullOutputFilter& filter = NullOutputFilter());
   // The same for a file that the caller has opened and checked: the stream
   // is read instead of the path, which only names the content type, so the
   // bytes sent are those of the file that was checked.
   void setCacheableFile(const FilePath& filePath, std::time_t lastWriteTime, std::istream& content,
                         const Request& request,
                         const NullOutputFilter& filter = NullOutputFilter());
   // The file's text with an ETag, as the text form above.
   Error setCacheableBody(const FilePath& filePath, const Request& request);
   // Never cached; a failure to write it leaves the earlier body.
   void setDynamicHtml(const std::string& html, const Request& request);
   // Answers the request's one "Range" (206 with "Content-Range"). A request
   // without one, with another form, or with a range that holds no byte of
   // the content gets 416 and "bytes */<length>"; a range reaching past the
   // end is cut to the content.
   void setRangeableFile(const std::string& content, const std::string& mimeType,
                         const Request& request);
   void setRangeableFile(const FilePath& filePath, const Request& request);

   // Copies body, version, headers and status of another response, with the
   // extra headers set on top (replacing those of the same name).
   void assign(const Response& response, const Headers& extraHeaders = Headers());

protected:
   void appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const override;
   void resetMembers() override;

private:
   void setRedirect(int statusCode, const Request& request, const std::string& location);

   int statusCode_;
   mutable std::string statusMessage_;
   // Written by the status line so that its buffer has something to point at.
   mutable std::string statusCodeText_;
};

// The status line, LF, and then the message's text form.
std::ostream& operator<<(std::ostream& os, const Response& response);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
