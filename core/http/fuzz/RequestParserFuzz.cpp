// Feeds arbitrary bytes to the request parser the way a connection does, then
// reads the request through every accessor a handler may use. Aborts when a
// request outgrows the parser's stated limits.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/URL.hpp>

using vexmoor::core::http::Header;
using vexmoor::core::http::Request;
using vexmoor::core::http::RequestParser;
using vexmoor::core::http::URL;

namespace {

void checkLimits(const Request& request)
{
   if (request.method().size() + request.uri().size() > RequestParser::kMaxRequestLineBytes)
      std::abort();
   if (request.headers().size() > RequestParser::kMaxHeaders)
      std::abort();
   std::size_t headerBytes = 0;
   for (const Header& header : request.headers())
      headerBytes += header.name.size() + header.value.size();
   if (headerBytes > RequestParser::kMaxHeaderBlockBytes)
      std::abort();
}

// A request that the parser let through has one body length, however many
// "Content-Length" headers carry it.
void checkFraming(const Request& request, const RequestParser& parser)
{
   for (const Header& header : request.headers())
   {
      if (!vexmoor::core::http::HeaderNamePredicate("Content-Length")(header))
         continue;
      std::int64_t value = 0;
      for (char c : header.value)
      {
         if (value > (INT64_MAX - 9) / 10)
            std::abort();
         value = value * 10 + (c - '0');
      }
      if (value != parser.contentLength())
         std::abort();
   }
}

} // anonymous namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   Request request;
   RequestParser parser;
   RequestParser::Result result = RequestParser::kMore;
   std::size_t pos = 0;
   while (pos < size && result == RequestParser::kMore)
      result = parser.consume(request, static_cast<char>(data[pos++]));
   checkLimits(request);
   if (parser.contentLength() < 0)
      std::abort();

   if (result == RequestParser::kComplete)
   {
      checkFraming(request, parser);
      (void)parser.hasTransferEncoding();
      // The body as the connection collects it: never more than announced.
      std::size_t available = size - pos;
      std::uint64_t announced = static_cast<std::uint64_t>(parser.contentLength());
      std::size_t bodySize =
          announced < available ? static_cast<std::size_t>(announced) : available;
      (void)request.contentLength();
      request.setBody(std::string(reinterpret_cast<const char*>(data + pos), bodySize));
   }

   // Handlers never see a refused request, but nothing here may misbehave on
   // whatever the parser left in it.
   std::string absoluteUri = request.absoluteUri();
   std::string path = request.path();
   (void)request.queryString();
   (void)request.queryParams();
   (void)request.queryParamValue("a");
   (void)request.queryParamValue<bool>("a", true);
   (void)request.cookieValue("a");
   (void)request.formFields();
   (void)request.formFieldValue("a");
   (void)request.uploadedFile("a");
   (void)request.acceptsEncoding("gzip");
   (void)request.acceptsContentType("text/html");
   (void)request.ifModifiedSince();
   (void)request.contentLength();

   std::size_t wireBytes = 0;
   for (const auto& buffer : request.toBuffers(Header("Connection", "close")))
      wireBytes += buffer.size();
   std::ostringstream text;
   text << request;

   URL url(absoluteUri);
   std::string base;
   std::string query;
   url.split(&base, &query);
   (void)URL::complete(absoluteUri, path);
   (void)URL::uncomplete(path, request.uri());
   return wireBytes == 0 ? 1 : 0;
}
