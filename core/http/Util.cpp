/*
 * Provides the HTTP layer's text helpers: percent-encoding and decoding, building and parsing
 * "name=value" lists, splitting a multipart form body into fields and files, and reading and
 * writing dates. The list parsers all go through parseFields and urlDecode and differ only in
 * whether "+" means a space. The multipart parser reads each part's headers with parseHeaders and
 * looks values up with headerValue. The parsers append to the caller's containers instead of
 * clearing them.
 */
#include <core/http/Util.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include <core/http/Message.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace util {

namespace {

// The fixed-width HTTP date layout, always in GMT; parseHttpDate reads it and formatHttpDate
// writes the same layout by hand.
const char kHttpDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";
const char kAtomDateFormat[] = "%Y-%m-%dT%H:%M:%S%F%Q";

bool isUnreservedByte(unsigned char c)
{
   // The c != 0 test matters because strchr also finds the terminating NUL, which would otherwise
   // count as unreserved.
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          (c != 0 && std::strchr("!'()*-._~", c) != nullptr);
}

using Tokenizer = boost::tokenizer<boost::char_separator<char>>;

boost::posix_time::ptime parseDate(const std::string& text, const char* format)
{
   using namespace boost::posix_time;
   // The stream gets the classic locale, so day and month names are read in English whatever the
   // global locale is.
   std::istringstream input(text);
   // The locale owns the facet and deletes it.
   input.imbue(std::locale(std::locale::classic(), new time_input_facet(format)));
   ptime time(boost::date_time::not_a_date_time);
   input >> time;
   // Text the facet cannot read fails the stream, and the result is then not_a_date_time rather
   // than a partly filled time.
   if (input.fail())
      return ptime(boost::date_time::not_a_date_time);
   return time;
}

} // anonymous namespace

std::string urlEncode(const std::string& text, bool encodeSpaceAsPlus)
{
   static const char kHexDigits[] = "0123456789ABCDEF";
   std::string encoded;
   encoded.reserve(text.size());
   for (char ch : text)
   {
      unsigned char c = static_cast<unsigned char>(ch);
      // Letters, digits and the listed marks pass through unchanged. Every other byte becomes "%"
      // plus two uppercase hex digits, including each byte of a UTF-8 character, so "é" becomes
      // "%C3%A9". A space becomes "%20" unless encodeSpaceAsPlus is set.
      if (isUnreservedByte(c))
      {
         encoded.push_back(ch);
      }
      else if (c == ' ' && encodeSpaceAsPlus)
      {
         encoded.push_back('+');
      }
      else
      {
         encoded.push_back('%');
         // c is unsigned, so both c >> 4 and c & 0x0F index 0 to 15.
         encoded.push_back(kHexDigits[c >> 4]);
         encoded.push_back(kHexDigits[c & 0x0F]);
      }
   }
   return encoded;
}

std::string urlDecode(const std::string& text, bool decodePlusAsSpace)
{
   std::string decoded;
   decoded.reserve(text.size());
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      char ch = text[i];
      if (ch == '%')
      {
         // An escape needs two more bytes, so "a%4" fails here because 1 + 3 > 3. Any failed
         // escape returns the whole input undecoded, never a partial result.
         if (i + 3 > text.size())
            return text;

         // Read as a formatted stream reads a number, so " 5" and "4G" decode
         // to 5 and 4; only two bytes are ever offered to the stream.
         std::istringstream digits(text.substr(i + 1, 2));
         digits.imbue(std::locale::classic());
         int value = 0;
         if (!(digits >> std::hex >> value))
            return text;

         decoded.push_back(static_cast<char>(value & 0xFF));
         i += 2;
      }
      else if (ch == '+' && decodePlusAsSpace)
      {
         decoded.push_back(' ');
      }
      else
      {
         decoded.push_back(ch);
      }
   }
   return decoded;
}

void buildQueryString(const Fields& fields, std::string* pQueryString)
{
   // The output is replaced rather than appended to, so an empty list gives an empty string.
   pQueryString->clear();
   for (const Field& field : fields)
   {
      pQueryString->append(urlEncode(field.first, true));
      pQueryString->push_back('=');
      pQueryString->append(urlEncode(field.second, true));
      pQueryString->push_back('&');
   }
   if (!pQueryString->empty())
      pQueryString->erase(pQueryString->size() - 1);
}

void parseFields(const std::string& text, const char* listDelimiters, const char* pairDelimiters,
                 Fields* pFields, FieldDecodeType decodeType)
{
   // char_separator drops empty pieces, as both levels of the split require.
   boost::char_separator<char> listSeparator(listDelimiters);
   boost::char_separator<char> pairSeparator(pairDelimiters);
   Tokenizer pieces(text, listSeparator);
   for (const std::string& piece : pieces)
   {
      Tokenizer parts(piece, pairSeparator);
      Tokenizer::iterator part = parts.begin();
      if (part == parts.end())
         continue;

      std::string name = *part;
      ++part;
      // Only the first two tokens count, so "a=1=2" gives name "a" and value "1". Because empty
      // tokens are dropped, "=x" gives name "x" with an empty value.
      std::string value = part != parts.end() ? *part : std::string();

      if (decodeType != FieldDecodeNone)
      {
         bool plusAsSpace = decodeType == FieldDecodePlusAsSpace;
         name = urlDecode(name, plusAsSpace);
         value = urlDecode(value, plusAsSpace);
      }

      // Names that are empty after decoding are skipped; repeated names are all kept, in order.
      if (!name.empty())
         pFields->push_back(Field(name, value));
   }
}

void parseQueryString(const std::string& text, Fields* pFields)
{
   parseFields(text, "&", "=", pFields, FieldDecodePlusAsSpace);
}

void parseForm(const std::string& text, Fields* pFields)
{
   // Still percent-decodes, but a "+" stays a literal plus, unlike in parseQueryString.
   parseFields(text, "&", "=", pFields, FieldDecodeKeepPlus);
}

Fields::const_iterator findField(const Fields& fields, const std::string& name)
{
   // The first field that FieldPredicate accepts for name, or fields.end().
   return std::find_if(fields.begin(), fields.end(), FieldPredicate(name));
}

std::string fieldValue(const Fields& fields, const std::string& name)
{
   Fields::const_iterator it = findField(fields, name);
   // A missing field and a field with an empty value both give "".
   return it != fields.end() ? it->second : std::string();
}

void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* pFields,
                        Files* pFiles)
{
   static const std::string kBoundaryParameter = "boundary=";
   std::string::size_type boundaryPos = contentType.find(kBoundaryParameter);
   if (boundaryPos == std::string::npos)
      return;

   // Everything after "boundary=" counts, quotes and later parameters too.
   std::string delimiter = "--" + contentType.substr(boundaryPos + kBoundaryParameter.size());
   // For "multipart/form-data; boundary=XYZ" the delimiter is "--XYZ", and parts are then
   // separated by "\r\n--XYZ".
   boost::algorithm::trim(delimiter, std::locale::classic());
   const std::string nextDelimiter = "\r\n" + delimiter;

   // The first delimiter may stand anywhere, so any preamble before it is skipped; without a
   // delimiter nothing is parsed.
   std::string::size_type delimiterPos = body.find(delimiter);
   if (delimiterPos == std::string::npos)
      return;
   std::string::size_type partStart = delimiterPos + delimiter.size();
   std::string::size_type partEnd = body.find(nextDelimiter, partStart);

   static const boost::regex kFieldDisposition("form-data; name=\"(.*)\"");
   static const boost::regex kFileDisposition("form-data; name=\"(.*)\"; filename=\"(.*)\"");

   // The text after the last delimiter found, the closing "--" and any
   // epilogue, is never looked at.
   while (partEnd != std::string::npos)
   {
      std::istringstream part(body.substr(partStart, partEnd - partStart));
      Headers headers;
      parseHeaders(part, &headers);
      std::string content;
      // Content is read only when header parsing left the stream good; otherwise the part has
      // empty content.
      if (part)
      {
         std::ostringstream rest;
         rest << part.rdbuf();
         content = rest.str();
      }

      std::string disposition = headerValue(headers, "Content-Disposition");
      boost::smatch fieldMatch;
      // Both patterns must match the whole header. The greedy (.*) lets the field pattern match a
      // file disposition too, swallowing the filename into the name, so the file pattern is tried
      // only inside this branch. Dispositions that match neither pattern are ignored.
      if (!disposition.empty() && boost::regex_match(disposition, fieldMatch, kFieldDisposition))
      {
         boost::smatch fileMatch;
         if (boost::regex_match(disposition, fileMatch, kFileDisposition))
         {
            File file;
            file.name = fileMatch[2];
            file.contentType = headerValue(headers, "Content-Type");
            if (file.contentType.empty())
               file.contentType = "application/octet-stream";
            file.contents = content;
            // Keyed by the disposition's name, while the File keeps the filename and the untrimmed
            // content.
            pFiles->insert(Files::value_type(fileMatch[1], file));
         }
         else
         {
            // Plain field values are trimmed of surrounding whitespace; file contents are not.
            boost::algorithm::trim(content, std::locale::classic());
            pFields->push_back(Field(fieldMatch[1], content));
         }
      }

      partStart = partEnd + nextDelimiter.size();
      partEnd = body.find(nextDelimiter, partStart);
   }
}

boost::posix_time::ptime parseHttpDate(const std::string& text)
{
   return parseDate(text, kHttpDateFormat);
}

boost::posix_time::ptime parseAtomDate(const std::string& text)
{
   return parseDate(text, kAtomDateFormat);
}

// Writes exactly 29 bytes (3+2+2+1+3+1+4+1+2+1+2+1+2+4) with no terminating NUL, so pOut must have
// room for that many.
void formatHttpDate(const boost::posix_time::ptime& time, char* pOut) noexcept
{
   // Three letters per entry; day_of_week() counts from Sunday as 0 and month() from 1, hence the
   // offsets below.
   static const char kDays[] = "SunMonTueWedThuFriSat";
   static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
   const boost::gregorian::date day = time.date();
   const boost::posix_time::time_duration clock = time.time_of_day();
   // Writes value right to left, zero-padded to the width: 7 with two digits is "07".
   const auto put = [&pOut](unsigned value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10)
         pOut[i] = static_cast<char>('0' + value % 10);
      pOut += digits;
   };
   const auto text = [&pOut](const char* pText, std::size_t bytes) {
      std::memcpy(pOut, pText, bytes);
      pOut += bytes;
   };
   text(kDays + 3 * day.day_of_week().as_number(), 3);
   text(", ", 2);
   put(day.day(), 2);
   text(" ", 1);
   text(kMonths + 3 * (day.month() - 1), 3);
   text(" ", 1);
   put(day.year(), 4);
   text(" ", 1);
   put(static_cast<unsigned>(clock.hours()), 2);
   text(":", 1);
   put(static_cast<unsigned>(clock.minutes()), 2);
   text(":", 1);
   put(static_cast<unsigned>(clock.seconds()), 2);
   text(" GMT", 4);
}

std::string httpDate(const boost::posix_time::ptime& time)
{
   // Special times have no calendar fields, so they are printed in Boost's simple form instead of
   // the HTTP layout.
   if (time.is_special())
      return boost::posix_time::to_simple_string(time);
   std::string text(kHttpDateBytes, ' ');
   // formatHttpDate writes into the string's own storage, which is why the string is sized first.
   formatHttpDate(time, &text[0]);
   return text;
}

} // namespace util
} // namespace http
} // namespace core
} // namespace vexmoor
