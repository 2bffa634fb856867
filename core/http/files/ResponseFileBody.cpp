// Response bodies from files and whole documents: compression as the request
// allows, revalidation against the client's copy, and single byte ranges.
#include <core/http/Response.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <istream>
#include <locale>
#include <memory>
#include <utility>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/regex.hpp>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/SafeConvert.hpp>
#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// Every file body goes through the body writer with this buffer.
constexpr std::streamsize kFileBodyBufferSize = 128;

// The default when a file's name tells nothing of its content.
const char* const kDefaultFileType = "text/plain";

void setFileHeaders(Response* pResponse, const FilePath& filePath, const Request& request)
{
   pResponse->setContentType(filePath.mimeContentType(kDefaultFileType));
   if (request.acceptsEncoding(kGzipEncoding))
      pResponse->setContentEncoding(kGzipEncoding);
}

// Sets "Last-Modified" and answers whether the client's copy is that one.
bool answeredNotModified(Response* pResponse, std::time_t lastWriteTime, const Request& request)
{
   boost::posix_time::ptime modified = boost::posix_time::from_time_t(lastWriteTime);
   pResponse->setHeader("Last-Modified", util::httpDate(modified));
   if (request.ifModifiedSince() != modified)
      return false;

   pResponse->removeHeader("Content-Type");
   pResponse->setStatusCode(304);
   return true;
}

boost::optional<std::uint64_t> rangePosition(const std::string& digits)
{
   std::uint64_t value = 0;
   if (digits.empty() || !boost::conversion::try_lexical_convert(digits, value))
      return boost::none;
   return value;
}

struct ByteRange
{
   std::uint64_t first = 0;
   std::uint64_t last = 0;
};

// The positions of "bytes=<first>-<last>" cut to the content. False when the
// value has another form or no byte of the content lies in the range; the
// arithmetic never runs below 0 or past the end.
bool satisfiableRange(const std::string& rangeHeader, std::uint64_t length, ByteRange* pRange)
{
   static const boost::regex kRange("bytes=([0-9]*)-([0-9]*)");
   boost::smatch match;
   if (!boost::regex_match(rangeHeader, match, kRange))
      return false;

   boost::optional<std::uint64_t> first = rangePosition(match[1]);
   boost::optional<std::uint64_t> last = rangePosition(match[2]);
   if (length == 0)
      return false;

   if (!first)
   {
      // A suffix: the last N bytes, all of them when N is more than there is.
      if (!last || *last == 0)
         return false;
      pRange->first = length - std::min(*last, length);
      pRange->last = length - 1;
      return true;
   }

   if (*first >= length || (last && *last < *first))
      return false;
   pRange->first = *first;
   pRange->last = last ? std::min(*last, length - 1) : length - 1;
   return true;
}

} // anonymous namespace

Error Response::setBody(const FilePath& filePath, const NullOutputFilter& filter,
                        std::streamsize bufferSize)
{
   try
   {
      std::shared_ptr<std::istream> pStream;
      Error error = filePath.open_r(&pStream);
      if (error)
         return error;
      return setBody(*pStream, filter, bufferSize);
   }
   catch (const std::exception& e)
   {
      Error error = systemError(EIO, ERROR_LOCATION);
      error.addProperty("what", e.what());
      error.addProperty("path", filePath);
      return error;
   }
}

void Response::setFile(const FilePath& filePath, const Request& request,
                       const NullOutputFilter& filter)
{
   if (!filePath.exists())
   {
      setNotFoundError(request.uri());
      return;
   }

   setFileHeaders(this, filePath, request);
   Error error = setBody(filePath, filter, kFileBodyBufferSize);
   if (error)
      setError(500, error.code().message());
}

void Response::setCacheableFile(const FilePath& filePath, const Request& request,
                                const NullOutputFilter& filter)
{
   if (!filePath.exists())
   {
      setNotFoundError(request.uri());
      return;
   }

   if (!answeredNotModified(this, filePath.lastWriteTime(), request))
      setFile(filePath, request, filter);
}

void Response::setCacheableFile(const FilePath& filePath, std::time_t lastWriteTime,
                                std::istream& content, const Request& request,
                                const NullOutputFilter& filter)
{
   if (answeredNotModified(this, lastWriteTime, request))
      return;

   setFileHeaders(this, filePath, request);
   Error error = setBody(content, filter, kFileBodyBufferSize);
   if (error)
      setError(500, error.code().message());
}

Error Response::setCacheableBody(const FilePath& filePath, const Request& request)
{
   std::string content;
   Error error = readStringFromFile(filePath, &content);
   if (error)
      return error;
   return setCacheableBody(std::move(content), request, NullOutputFilter());
}

void Response::setDynamicHtml(const std::string& html, const Request& request)
{
   setContentType("text/html");
   setNoCacheHeaders();
   if (request.acceptsEncoding(kGzipEncoding))
      setContentEncoding(kGzipEncoding);

   // The body writer leaves the earlier body in place when it fails, and
   // the page has no better answer to give then.
   static_cast<void>(setBody(html));
}

void Response::setRangeableFile(const std::string& content, const std::string& mimeType,
                                const Request& request)
{
   setContentType(mimeType);

   const std::uint64_t length = content.size();
   ByteRange range;
   if (!satisfiableRange(request.headerValue("Range"), length, &range))
   {
      setStatusCode(416);
      addHeader("Content-Range",
                boost::str(boost::format("bytes */%1%", std::locale::classic()) % length));
      return;
   }

   setStatusCode(206);
   addHeader("Accept-Ranges", "bytes");
   addHeader("Content-Range",
             boost::str(boost::format("bytes %1%-%2%/%3%", std::locale::classic()) % range.first %
                        range.last % length));

   // Positions count the uncompressed content; only the bytes sent shrink.
   if (request.acceptsEncoding(kGzipEncoding))
      setContentEncoding(kGzipEncoding);

   // As for a dynamic page, a failed write keeps the earlier body.
   if (range.first == 0 && range.last == length - 1)
      static_cast<void>(setBody(content));
   else
      static_cast<void>(setBody(content.substr(range.first, range.last - range.first + 1)));
}

void Response::setRangeableFile(const FilePath& filePath, const Request& request)
{
   std::string content;
   Error error = readStringFromFile(filePath, &content);
   if (error)
   {
      setError(500, error.code().message());
      return;
   }
   setRangeableFile(content, filePath.mimeContentType(kDefaultFileType), request);
}

} // namespace http
} // namespace core
} // namespace vexmoor
