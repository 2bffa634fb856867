/*
 * Holds an HTTP message's version, headers and body, and lays them out as text. Every header
 * lookup, set, replace and remove matches names through HeaderNamePredicate, which ignores ASCII
 * case. toBuffers returns buffers that point into the message's own members and into static
 * arrays, so they are valid only while the message lives unchanged; a later toBuffers or
 * appendHttpVersionBuffers rewrites strings that earlier buffers point at.
 */
#include <core/http/Message.hpp>

#include <algorithm>
#include <istream>
#include <ostream>

#include <boost/algorithm/string/trim.hpp>

#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// Static so that the buffers of toBuffers can point at them.
const char CrLf[] = {'\r', '\n'};
// Brace-initialized without a terminating NUL, so buffer() over each of these arrays covers
// exactly its characters: two here, one for Space.
const char HeaderSeparator[] = {':', ' '};
const char Space[] = {' '};

} // anonymous namespace

bool HeaderNamePredicate::operator()(const Header& header) const
{
   // Every header lookup lands here: a comparison through the global locale
   // looks up its facet for each character. The process keeps the classic
   // locale, whose case folding is this ASCII one.
   const auto lower = [](char c) {
      // Only A to Z fold, so 'C' matches 'c' and every other byte, non-ASCII included, must match
      // exactly.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
   };
   // std::equal reads name_ only as far as header.name reaches, so the equal sizes are needed for
   // a full match.
   return header.name.size() == name_.size() &&
          std::equal(header.name.begin(), header.name.end(), name_.begin(),
                     [&lower](char a, char b) { return lower(a) == lower(b); });
}

Headers::const_iterator findHeader(const Headers& headers, const std::string& name)
{
   // Only the first match: addHeader can leave several headers of one name.
   return std::find_if(headers.begin(), headers.end(), HeaderNamePredicate(name));
}

bool containsHeader(const Headers& headers, const std::string& name)
{
   return findHeader(headers, name) != headers.end();
}

std::string headerValue(const Headers& headers, const std::string& name)
{
   Headers::const_iterator it = findHeader(headers, name);
   // An absent header and one with an empty value both give an empty string; containsHeader tells
   // them apart.
   return it != headers.end() ? it->value : std::string();
}

bool parseHeader(const std::string& line, Header* pHeader)
{
   // Example: "Content-Type: text/html\r" gives name "Content-Type" and value "text/html", since
   // trimming drops the carriage return that getline leaves; "Host:x" has no ": " and is rejected.
   std::string::size_type pos = line.find(": ");
   if (pos == std::string::npos)
      return false;

   const std::locale& classic = std::locale::classic();
   pHeader->name = boost::algorithm::trim_copy(line.substr(0, pos), classic);
   pHeader->value = boost::algorithm::trim_copy(line.substr(pos + 2), classic);
   return true;
}

void parseHeaders(std::istream& is, Headers* pHeaders)
{
   std::string line;
   bool readAny = false;
   // Only "\r" counts as blank: blank lines before the first header are skipped, and the first one
   // after it ends the block. A bare-LF empty line, or any line without ": ", counts as read and
   // is dropped.
   while (std::getline(is, line))
   {
      if (line == "\r")
      {
         if (readAny)
            break;
         continue;
      }
      readAny = true;

      Header header;
      if (parseHeader(line, &header))
         pHeaders->push_back(header);
   }
}

Message::Message() : httpVersionMajor_(1), httpVersionMinor_(1) {}

void Message::setHttpVersion(int major, int minor)
{
   httpVersionMajor_ = major;
   httpVersionMinor_ = minor;
}

std::string Message::headerValue(const std::string& name) const
{
   return http::headerValue(headers_, name);
}

bool Message::containsHeader(const std::string& name) const
{
   return http::containsHeader(headers_, name);
}

void Message::setHeader(const std::string& name, const std::string& value)
{
   // A match keeps its position but takes the caller's spelling of the name; later duplicates
   // stay. Without a match the header is appended.
   Headers::iterator it = std::find_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name));
   if (it != headers_.end())
   {
      it->name = name;
      it->value = value;
   }
   else
   {
      headers_.push_back(Header(name, value));
   }
}

void Message::setHeader(const Header& header)
{
   setHeader(header.name, header.value);
}

void Message::setHeader(const std::string& name, std::int64_t value)
{
   setHeader(name, safe_convert::numberToString(value));
}

void Message::addHeader(const std::string& name, const std::string& value)
{
   headers_.push_back(Header(name, value));
}

void Message::addHeader(const Header& header)
{
   headers_.push_back(header);
}

void Message::addHeaders(const Headers& headers)
{
   headers_.insert(headers_.end(), headers.begin(), headers.end());
}

void Message::replaceHeader(const std::string& name, const std::string& value)
{
   // Unlike setHeader, every match is changed, and nothing is added when none matches.
   HeaderNamePredicate matches(name);
   for (Header& header : headers_)
   {
      if (matches(header))
      {
         header.name = name;
         header.value = value;
      }
   }
}

void Message::removeHeader(const std::string& name)
{
   headers_.erase(std::remove_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name)),
                  headers_.end());
}

void Message::setHeaderLine(const std::string& line)
{
   Header header;
   if (parseHeader(line, &header))
      setHeader(header);
}

std::string Message::contentType() const
{
   return headerValue("Content-Type");
}

void Message::setContentType(const std::string& type)
{
   setHeader("Content-Type", type);
}

std::uint64_t Message::contentLength() const
{
   std::string value = headerValue("Content-Length");
   // The unsigned conversion would wrap a leading minus into a huge length.
   if (value.empty() || value[0] == '-')
      return 0;
   // An empty or negative value gives 0, as does text that does not convert: "12" gives 12, "-5"
   // gives 0.
   return safe_convert::stringTo<std::uint64_t>(value, 0);
}

void Message::setContentLength(std::int64_t length)
{
   setHeader("Content-Length", length);
}

void Message::reset()
{
   httpVersionMajor_ = 1;
   httpVersionMinor_ = 1;
   httpVersion_.clear();
   headers_.clear();
   body_.clear();
   resetMembers();
}

std::vector<boost::asio::const_buffer> Message::toBuffers(const Header& overrideHeader) const
{
   using boost::asio::buffer;

   std::vector<boost::asio::const_buffer> buffers;
   appendFirstLineBuffers(buffers);
   buffers.push_back(buffer(CrLf));

   // Copied into a member, not used from the argument, so the buffers pointing at its name and
   // value outlive this call. A header whose name equals it exactly is left out and the override
   // is appended after the rest; an empty name adds nothing.
   overrideHeader_ = overrideHeader;
   auto appendHeader = [&](const Header& header) {
      buffers.push_back(buffer(header.name));
      buffers.push_back(buffer(HeaderSeparator));
      buffers.push_back(buffer(header.value));
      buffers.push_back(buffer(CrLf));
   };
   for (const Header& header : headers_)
   {
      if (header.name != overrideHeader_.name)
         appendHeader(header);
   }
   if (!overrideHeader_.name.empty())
      appendHeader(overrideHeader_);

   buffers.push_back(buffer(CrLf));
   buffers.push_back(buffer(body_));
   return buffers;
}

void Message::appendHttpVersionBuffers(std::vector<boost::asio::const_buffer>& buffers) const
{
   // A member, so that the buffer stays valid after return: 1 and 1 give "HTTP/1.1".
   httpVersion_ = "HTTP/" + safe_convert::numberToString(httpVersionMajor_) + "." +
                  safe_convert::numberToString(httpVersionMinor_);
   buffers.push_back(boost::asio::buffer(httpVersion_));
}

void Message::appendSpaceBuffer(std::vector<boost::asio::const_buffer>& buffers) const
{
   buffers.push_back(boost::asio::buffer(Space));
}

std::ostream& operator<<(std::ostream& os, const Message& message)
{
   // Bare newlines, a flush at each, and no first line.
   for (const Header& header : message.headers())
      os << header.name << ": " << header.value << std::endl;
   os << std::endl << message.body() << std::endl;
   return os;
}

} // namespace http
} // namespace core
} // namespace vexmoor
