#include <core/PeerText.hpp>

namespace vexmoor {
namespace core {
namespace peer_text {

namespace {

const char kHexDigits[] = "0123456789abcdef";

bool isControlByte(unsigned char byte)
{
   return byte < 0x20 || byte == 0x7f;
}

// Bytes 10xxxxxx continue a UTF-8 sequence that started before them.
bool isUtf8Continuation(unsigned char byte)
{
   return (byte & 0xc0) == 0x80;
}

} // anonymous namespace

std::string escapeControlBytes(const std::string& text, Newlines newlines)
{
   std::string result;
   result.reserve(text.size());
   for (char c : text)
   {
      const auto byte = static_cast<unsigned char>(c);
      if (!isControlByte(byte) || (c == '\n' && newlines == Newlines::Keep))
      {
         result += c;
         continue;
      }
      result += "\\x";
      result += kHexDigits[byte >> 4];
      result += kHexDigits[byte & 0xf];
   }
   return result;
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

std::string forLogLine(const std::string& text, std::size_t maxBytes)
{
   return escapeControlBytes(cut(text, maxBytes));
}

} // namespace peer_text
} // namespace core
} // namespace vexmoor
