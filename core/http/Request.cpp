/*
 * Holds one HTTP request (method, target, headers, body) and answers questions about it. The query
 * string, the Cookie headers and the form body are turned into fields only on first access: each
 * ensure…Parsed method fills its container once and sets its flag, and resetMembers clears both,
 * so the object can be reused for another request. The const accessors fill these caches as they
 * go. Other methods read single headers, and the request line is written out as asio buffers that
 * point into the object's own strings.
 */
#include <core/http/Request.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

namespace vexmoor {
namespace core {
namespace http {

// All three flags start false, so the first accessor of each kind does the parsing.
Request::Request()
    : remoteUid_(-1), cookiesParsed_(false), formFieldsParsed_(false), queryParamsParsed_(false)
{}

std::string Request::absoluteUri() const
{
   std::string scheme = headerValue("X-Forwarded-Proto");
   if (scheme.empty())
      scheme = "http";
   return scheme + "://" + headerValue("Host") + uri_;
}

std::string Request::path() const
{
   // When there is no '?', find returns npos and substr keeps the whole target. "/a?b=1" gives
   // "/a".
   return uri_.substr(0, uri_.find('?'));
}

std::string Request::queryString() const
{
   std::string::size_type pos = uri_.find('?');
   // Everything after the first '?'. "/a?b=1" gives "b=1", "/a?" gives an empty string, and "/a"
   // also gives an empty string.
   return pos == std::string::npos ? std::string() : uri_.substr(pos + 1);
}

void Request::ensureQueryParamsParsed() const
{
   if (queryParamsParsed_)
      return;
   // Parsed once; a change to uri_ afterwards is not seen until resetMembers clears the flag.
   util::parseQueryString(queryString(), &queryParams_);
   queryParamsParsed_ = true;
}

const Fields& Request::queryParams() const
{
   ensureQueryParamsParsed();
   return queryParams_;
}

std::string Request::queryParamValue(const std::string& name) const
{
   return util::fieldValue(queryParams(), name);
}

template <> bool Request::queryParamValue<bool>(const std::string& name, bool defaultValue) const
{
   // queryParams() returns queryParams_ itself, so comparing against queryParams_.end() compares
   // iterators of the same container.
   Fields::const_iterator it = util::findField(queryParams(), name);
   if (it == queryParams_.end())
      return defaultValue;

   const std::string& value = it->second;
   // Only these exact spellings count. "1" or "+1" gives true, the zero forms give false, and
   // anything else, such as "true", gives the default.
   if (value == "1" || value == "+1")
      return true;
   if (value == "0" || value == "+0" || value == "-0")
      return false;
   return defaultValue;
}

void Request::scanHeaderForCookie(const std::string& name, const std::string& value) const
{
   // The header name is matched without regard to case. Every Cookie header adds to the same
   // cookies_ fields, and values are kept undecoded.
   if (boost::algorithm::iequals(name, "Cookie"))
      util::parseFields(value, ";, ", "= ", &cookies_, util::FieldDecodeNone);
}

void Request::ensureCookiesParsed() const
{
   if (cookiesParsed_)
      return;
   for (const Header& header : headers_)
      scanHeaderForCookie(header.name, header.value);
   cookiesParsed_ = true;
}

std::string Request::cookieValue(const std::string& name) const
{
   ensureCookiesParsed();
   return util::fieldValue(cookies_, name);
}

void Request::ensureFormFieldsParsed() const
{
   if (formFieldsParsed_)
      return;

   // Only these two types fill the fields. Any other type leaves formFields_ and files_ empty, yet
   // the flag is still set. For multipart the whole type string, parameters included, goes to the
   // parser.
   std::string type = contentType();
   if (type == "application/x-www-form-urlencoded")
      util::parseForm(body_, &formFields_);
   else if (boost::algorithm::starts_with(type, "multipart/form-data"))
      util::parseMultipartForm(type, body_, &formFields_, &files_);

   formFieldsParsed_ = true;
}

const Fields& Request::formFields() const
{
   ensureFormFieldsParsed();
   return formFields_;
}

std::string Request::formFieldValue(const std::string& name) const
{
   return util::fieldValue(formFields(), name);
}

const File& Request::uploadedFile(const std::string& name) const
{
   ensureFormFieldsParsed();
   Files::const_iterator it = files_.find(name);
   // A name with no upload gives a reference to emptyFile_, so callers always receive a valid
   // object.
   return it != files_.end() ? it->second : emptyFile_;
}

bool Request::acceptsContentType(const std::string& contentType) const
{
   // A plain substring search over the whole Accept value. "text/html" is found in
   // "text/html,application/xhtml+xml".
   return headerValue("Accept").find(contentType) != std::string::npos;
}

bool Request::acceptsEncoding(const std::string& encoding) const
{
   std::vector<std::string> pieces;
   // The value is split on commas only and each piece is compared exactly as it stands, so
   // "gzip,deflate" yields "gzip" and "deflate".
   boost::algorithm::split(pieces, headerValue("Accept-Encoding"),
                           boost::algorithm::is_any_of(","));
   // An empty encoding is never accepted.
   return !encoding.empty() && std::find(pieces.begin(), pieces.end(), encoding) != pieces.end();
}

boost::posix_time::ptime Request::ifModifiedSince() const
{
   std::string value = headerValue("If-Modified-Since");
   // An absent header gives not_a_date_time rather than a parse of an empty string.
   if (value.empty())
      return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
   return util::parseHttpDate(value);
}

void Request::setBody(const std::string& body)
{
   body_ = body;
   // Keeps the declared length equal to the body.
   setContentLength(static_cast<std::int64_t>(body_.size()));
}

void Request::debugPrintUri(const std::string& caption) const
{
   // A std::mutex cannot fail to be made, only to be locked; a failure to
   // lock reaches the caller as std::system_error.
   static std::mutex printMutex;
   std::lock_guard<std::mutex> lock(printMutex);
   std::cerr << caption << ": " << uri_ << std::endl;
}

void Request::appendFirstLineBuffers(std::vector<boost::asio::const_buffer>& buffers) const
{
   // asio::buffer refers to method_ and uri_ in place, so the request must stay alive and
   // unchanged until these buffers are written.
   buffers.push_back(boost::asio::buffer(method_));
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(uri_));
   appendSpaceBuffer(buffers);
   appendHttpVersionBuffers(buffers);
}

void Request::resetMembers()
{
   // Clearing each cache together with its flag means the next accessor parses the new request's
   // data rather than returning stale fields.
   method_.clear();
   uri_.clear();
   cookies_.clear();
   cookiesParsed_ = false;
   formFields_.clear();
   files_.clear();
   formFieldsParsed_ = false;
   queryParams_.clear();
   queryParamsParsed_ = false;
}

std::ostream& operator<<(std::ostream& os, const Request& request)
{
   // Writes the request line, then the headers and body through the Message part.
   os << request.method() << " " << request.uri() << " HTTP/" << request.httpVersionMajor() << "."
      << request.httpVersionMinor() << std::endl;
   os << static_cast<const Message&>(request);
   return os;
}

} // namespace http
} // namespace core
} // namespace vexmoor
