/*
 * Builds an HTTP response: the status, the headers and a body. There are presets for caching and
 * frame headers, error pages whose message is HTML-escaped, and redirects. setBody passes input
 * through a Boost iostreams chain, which runs a gzip compressor first when Content-Encoding is
 * "gzip", then the caller's filter, then a string. The status message is looked up from a table
 * only when it is empty. The first line is written as buffers that point into member strings.
 */
#include <core/http/Response.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <ostream>
#include <sstream>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/scope_exit.hpp>

#include <core/Hash.hpp>
#include <core/SafeConvert.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/Request.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

namespace vexmoor {
namespace core {
namespace http {

// Compared exactly with the Content-Encoding header value.
const char* const kGzipEncoding = "gzip";

namespace {

// The body writers' buffer when the caller does not choose one.
constexpr std::streamsize kDefaultBodyBufferSize = 128;

// 31536000 seconds, matching the 365 days added to Expires.
const int kSecondsPerYear = 365 * 24 * 60 * 60;

// Searched linearly, so the order of entries does not matter.
constexpr std::pair<int, const char*> kStatusMessages[] = {
    {101, "SwitchingProtocols"},
    {200, "OK"},
    {201, "Created"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {310, "Too Many Redirects"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Request Entity Too Large"},
    {416, "Range Not Satisfyable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Empty for a code the table does not hold.
std::string statusMessageFor(int statusCode)
{
   const auto found =
       std::find_if(std::begin(kStatusMessages), std::end(kStatusMessages),
                    [statusCode](const auto& entry) { return entry.first == statusCode; });
   // A code missing from the table gives an empty message.
   return found != std::end(kStatusMessages) ? found->second : std::string();
}

// A location is echoed into a header: a line break in it would let the
// caller's input add headers of its own.
std::string safeLocation(const std::string& location)
{
   // Cuts at the first CR or LF: "/a\r\nX: y" gives "/a", and a location with no line break is
   // kept whole.
   return location.substr(0, location.find_first_of("\r\n"));
}

boost::posix_time::ptime nowInWholeSeconds()
{
   // UTC, at whole-second resolution.
   return boost::posix_time::second_clock::universal_time();
}

} // anonymous namespace

Response::Response() : statusCode_(200) {}

const std::string& Response::statusMessage() const
{
   ensureStatusMessage();
   return statusMessage_;
}

void Response::ensureStatusMessage() const
{
   // Fills the message only when it is empty, so a message already set is kept. A code not in the
   // table leaves it empty, and it is looked up again on the next call.
   if (statusMessage_.empty())
      statusMessage_ = statusMessageFor(statusCode_);
}

std::string Response::contentEncoding() const
{
   return headerValue("Content-Encoding");
}

void Response::setContentEncoding(const std::string& encoding)
{
   setHeader("Content-Encoding", encoding);
}

void Response::setNoCacheHeaders()
{
   // A fixed date in the past, so the response is already expired when it arrives.
   setHeader("Expires", "Fri, 01 Jan 1990 00:00:00 GMT");
   setHeader("Pragma", "no-cache");
   setHeader("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
}

void Response::setCacheForeverHeaders(bool publicAccessibility)
{
   // Expires is one year ahead, agreeing with the max-age below.
   setHeader("Expires", util::httpDate(nowInWholeSeconds() + boost::gregorian::days(365)));
   std::string cacheControl = publicAccessibility ? "public" : "private";
   setHeader("Cache-Control",
             cacheControl + ", max-age=" + safe_convert::numberToString(kSecondsPerYear));
}

void Response::setPrivateCacheForeverHeaders()
{
   setCacheForeverHeaders(false);
}

void Response::setCacheWithRevalidationHeaders()
{
   setHeader("Expires", util::httpDate(nowInWholeSeconds()));
   setHeader("Cache-Control", "public, max-age=0, must-revalidate");
}

void Response::removeCachingHeaders()
{
   removeHeader("Expires");
   removeHeader("Pragma");
   removeHeader("Cache-Control");
   removeHeader("Last-Modified");
   removeHeader("ETag");
}

void Response::setFrameOptionHeaders(const std::string& option)
{
   // Empty or "none" gives DENY, "same" gives SAMEORIGIN, and "any" sets nothing and leaves any
   // existing header as it is. Any other value is sent as an ALLOW-FROM origin.
   if (option.empty() || option == "none")
      setHeader("X-Frame-Options", "DENY");
   else if (option == "same")
      setHeader("X-Frame-Options", "SAMEORIGIN");
   else if (option != "any")
      setHeader("X-Frame-Options", "ALLOW-FROM " + option);
}

void Response::setBrowserCompatible(const Request& request)
{
   std::string userAgent = request.headerValue("User-Agent");
   // chromeframe is tested first, so a User-Agent that contains both strings gets chrome=1.
   if (userAgent.find("chromeframe") != std::string::npos)
      setHeader("X-UA-Compatible", "chrome=1");
   else if (userAgent.find("Trident") != std::string::npos)
      setHeader("X-UA-Compatible", "IE=edge");
}

void Response::addCookie(const Cookie& cookie)
{
   addHeader("Set-Cookie", cookie.cookieHeaderValue());
}

void Response::setError(int statusCode, const std::string& message)
{
   setStatusCode(statusCode);
   // Caching headers are removed so an error page is not stored as if it were the resource.
   // setBodyUnencoded also removes Content-Encoding, so the escaped text is not labelled as gzip.
   removeCachingHeaders();
   setContentType("text/html");
   // The message often echoes the peer's own input (a URI, a location).
   setBodyUnencoded(string_utils::htmlEscape(message));
}

void Response::setError(const Error& error)
{
   // A 500 page showing the error code's message.
   setError(500, error.code().message());
}

void Response::setNotFoundError(const std::string& uri)
{
   // The URI is escaped by setError like any other message.
   setError(404, uri + " not found");
}

void Response::setMovedTemporarily(const Request& request, const std::string& location)
{
   setRedirect(302, request, location);
}

void Response::setMovedPermanently(const Request& request, const std::string& location)
{
   setRedirect(301, request, location);
}

void Response::setRedirect(int statusCode, const Request& request, const std::string& location)
{
   // The location is cut at its first line break before being completed against the request's
   // absolute URI. The same url then goes, escaped, into the body, and unescaped into Location.
   std::string url = URL::complete(request.absoluteUri(), safeLocation(location));
   setError(statusCode, url);
   setHeader("Location", url);
}

Error Response::setBody(const std::string& content)
{
   std::istringstream input(content);
   // Wraps the string as a stream and passes it through the filter.
   return setBody(input, NullOutputFilter(), kDefaultBodyBufferSize);
}

Error Response::setBody(std::istream& input, const NullOutputFilter& filter,
                        std::streamsize bufferSize)
{
   // A buffer of no bytes would never move anything through the chain.
   if (bufferSize < 1)
      bufferSize = kDefaultBodyBufferSize;

   // The caller's exception mask comes back however the body writer leaves.
   const std::ios_base::iostate mask = input.exceptions();
   // Runs on every exit from this function, including exceptions thrown below.
   BOOST_SCOPE_EXIT_ALL(&input, mask)
   {
      try
      {
         input.exceptions(mask);
      }
      catch (...)
      {
         // Restoring the mask of a failed stream raises again; the body
         // writer has reported that failure already.
      }
   };
   try
   {
      // With these bits set, a read failure throws and is reported below as EIO.
      input.exceptions(std::istream::failbit | std::istream::badbit);

      std::string collected;
      {
         boost::iostreams::filtering_ostream output;
         // Pushed first, the compressor runs before the filter, so with gzip the filter sees
         // compressed bytes.
         if (contentEncoding() == kGzipEncoding)
         {
            // zlib's defaults; no file name, comment or time, so that equal
            // content gives equal bytes.
            boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                                 boost::iostreams::zlib::deflated, 15, 8,
                                                 boost::iostreams::zlib::default_strategy);
            output.push(boost::iostreams::gzip_compressor(params, 4096), bufferSize);
         }
         output.push(filter, bufferSize);
         // The sink, last in the chain, appends to collected.
         output.push(boost::iostreams::back_inserter(collected), bufferSize);

         // Closes the chain at the end, which writes the gzip trailer.
         boost::iostreams::copy(input, output, bufferSize);
      }

      // body_ and the length change only on success; when an exception is thrown both keep their
      // previous values.
      body_ = collected;
      setContentLength(static_cast<std::int64_t>(body_.size()));
      return Success();
   }
   catch (const std::exception& e)
   {
      // Any std::exception becomes EIO, with its text kept under "what".
      Error error = systemError(EIO, ERROR_LOCATION);
      error.addProperty("what", e.what());
      return error;
   }
}

void Response::setBodyUnencoded(const std::string& content)
{
   // Removing the header keeps it from claiming an encoding that the plain body lacks.
   removeHeader("Content-Encoding");
   body_ = content;
   setContentLength(static_cast<std::int64_t>(body_.size()));
}

Error Response::setCacheableBody(std::string content, const Request& request,
                                 const NullOutputFilter& filter)
{
   // The tag is computed over the content before compression, so plain and gzip bodies share it.
   std::string eTag = eTagForContent(content);
   setHeader("ETag", eTag);

   // An exact string comparison: the tag must arrive exactly as sent. On a match the body is left
   // untouched and the status becomes 304.
   if (request.headerValue("If-None-Match") == eTag)
   {
      removeHeader("Content-Type");
      setStatusCode(304);
      return Success();
   }

   // Uncompressed, the filter passes the bytes on as they are: the content
   // is the body, without a copy.
   if (contentEncoding() != kGzipEncoding)
   {
      // content is taken by value, so it can be moved into body_.
      body_ = std::move(content);
      setContentLength(static_cast<std::int64_t>(body_.size()));
      return Success();
   }
   std::istringstream input(content);
   return setBody(input, filter, kDefaultBodyBufferSize);
}

std::string Response::eTagForContent(const std::string& content)
{
   return hash::crc32Hash(content);
}

void Response::assign(const Response& response, const Headers& extraHeaders)
{
   // extraHeaders are applied through setHeader after headers_ is copied, so they are added on top
   // of the copied set.
   body_ = response.body_;
   httpVersionMajor_ = response.httpVersionMajor_;
   httpVersionMinor_ = response.httpVersionMinor_;
   headers_ = response.headers_;
   overrideHeader_ = response.overrideHeader_;
   httpVersion_ = response.httpVersion_;
   for (const Header& header : extraHeaders)
      setHeader(header);
   statusCode_ = response.statusCode_;
   statusCodeText_ = response.statusCodeText_;
   statusMessage_ = response.statusMessage_;
}

void Response::appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const
{
   // Rebuilt on every call. These buffers point into statusCodeText_ and statusMessage_, which
   // must stay unchanged until the buffers are written.
   statusCodeText_ = safe_convert::numberToString(statusCode_);
   ensureStatusMessage();

   appendHttpVersionBuffers(buffers);
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusCodeText_));
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(statusMessage_));
}

void Response::resetMembers()
{
   // Clearing the message makes the next call look up the table again for the new code.
   statusCode_ = 200;
   statusMessage_.clear();
   statusCodeText_.clear();
}

std::ostream& operator<<(std::ostream& os, const Response& response)
{
   os << "HTTP/" << response.httpVersionMajor() << "." << response.httpVersionMinor() << " "
      << response.statusCode() << " " << response.statusMessage() << std::endl;
   os << static_cast<const Message&>(response);
   return os;
}

} // namespace http
} // namespace core
} // namespace vexmoor
