#include <core/PeerText.hpp>

namespace vexmoor {
namespace core {
namespace peer_text {

namespace {

const char kHexDigits[] = "0123456789abcdef";

bool isEscaped(char c, Newlines newlines)
{
   return isControlByte(c) && !(c == '\n' && newlines == Newlines::Keep);
}

void appendEscaped(char c, std::string* pResult)
{
   const auto byte = static_cast<unsigned char>(c);
   *pResult += "\\x";
   *pResult += kHexDigits[byte >> 4];
   *pResult += kHexDigits[byte & 0xf];
}

// Every byte as it is, except those of the set, which go through replace.
template <typename InSet, typename Replace>
std::string replaceBytes(const std::string& text, InSet inSet, Replace replace)
{
   std::string result;
   result.reserve(text.size());
   for (char c : text)
   {
      if (inSet(c))
         replace(c, &result);
      else
         result += c;
   }
   return result;
}

// The bytes one byte of peer text takes in the output: "\xNN" for an escaped
// one, and for a kept line feed the "|||" that the log file writes for it.
std::size_t outputWidth(char c, Newlines newlines)
{
   if (isEscaped(c, newlines))
      return 4;
   return c == '\n' ? 3 : 1;
}

// How many leading bytes of the text stay within maxBytes once written.
std::size_t bytesThatFit(const std::string& text, std::size_t maxBytes, Newlines newlines)
{
   std::size_t width = 0;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      width += outputWidth(text[i], newlines);
      if (width > maxBytes)
         return i;
   }
   return text.size();
}

// Bytes 10xxxxxx continue a UTF-8 sequence that started before them.
bool isUtf8Continuation(unsigned char byte)
{
   return (byte & 0xc0) == 0x80;
}

} // anonymous namespace

bool isControlByte(char c)
{
   const auto byte = static_cast<unsigned char>(c);
   return byte < 0x20 || byte == 0x7f;
}

bool isGraphicAscii(char c)
{
   const auto byte = static_cast<unsigned char>(c);
   return byte >= 0x21 && byte <= 0x7e;
}

std::string escapeControlBytes(const std::string& text, Newlines newlines)
{
   return replaceBytes(
       text, [newlines](char c) { return isEscaped(c, newlines); }, appendEscaped);
}

std::string escapeNonGraphicBytes(const std::string& text)
{
   return replaceBytes(
       text, [](char c) { return !isGraphicAscii(c); }, appendEscaped);
}

std::string maskControlBytes(const std::string& text)
{
   return replaceBytes(text, isControlByte, [](char, std::string* pResult) { *pResult += '?'; });
}

std::string cut(const std::string& text, std::size_t maxBytes)
{
   if (text.size() <= maxBytes)
      return text;

   // A UTF-8 sequence is at most four bytes: stepping back over three
   // continuation bytes reaches its start.
   std::size_t end = maxBytes;
   for (int steps = 0; steps < 3 && end > 0 && isUtf8Continuation(text[end]); ++steps)
      --end;
   if (end > 0 && isUtf8Continuation(text[end]))
      end = maxBytes;

   return text.substr(0, end) + "[... " + std::to_string(text.size() - end) + " more bytes]";
}

std::string forLogLine(const std::string& text, std::size_t maxBytes, Newlines newlines)
{
   // Cut before escaping, so that no escape is split; the marker holds no
   // control byte and passes through unchanged.
   return escapeControlBytes(cut(text, bytesThatFit(text, maxBytes, newlines)), newlines);
}

} // namespace peer_text
} // namespace core
} // namespace vexmoor
