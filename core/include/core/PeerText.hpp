// Text that peers supply (URIs, header values, names, posted messages), made
// safe before it reaches a log line or another output: control bytes, which
// would drive the terminal of whoever reads the log, are shown instead of
// written, and a piece of text is cut to a stated length so that a peer
// cannot flood the log. Each output has its own form, named below, that its
// readers already know. Pure functions; any thread may call them.
#ifndef VEXMOOR_CORE_PEER_TEXT_HPP
#define VEXMOOR_CORE_PEER_TEXT_HPP

#include <cstddef>
#include <string>

namespace vexmoor {
namespace core {
namespace peer_text {

// The longest piece of peer text (a URI, a header value, a name) quoted in a
// log line.
constexpr std::size_t kMaxLoggedBytes = 256;

// Whether a newline is kept, for outputs whose writer has its own rule for it
// (the log file writes it as "|||").
enum class Newlines
{
   Escape,
   Keep
};

// Below 0x20, and 0x7f (DEL).
bool isControlByte(char c);
// Printable ASCII without the blank (0x21 to 0x7e): what may stand as it is
// in one word of a line protocol.
bool isGraphicAscii(char c);

// Each control byte as "\xNN" with two lower-case hex digits; every other
// byte, those of UTF-8 sequences included, as it is. The form of log lines.
std::string escapeControlBytes(const std::string& text, Newlines newlines = Newlines::Escape);

// Each byte that is not graphic ASCII (a blank, a control byte, any byte from
// 0x80 up) as "\xNN"; the others as they are. The form that names text
// refused for holding such a byte, showing exactly the bytes at fault.
std::string escapeNonGraphicBytes(const std::string& text);

// Each control byte as "?", so that the text keeps its length and stays on
// its line; every other byte as it is. The form of the metric lines printed
// on standard error.
std::string maskControlBytes(const std::string& text);

// At most maxBytes bytes of the text, never ending inside a UTF-8 sequence;
// when anything was left out, followed by "[... N more bytes]".
std::string cut(const std::string& text, std::size_t maxBytes);

// Peer text for a log line: its control bytes escaped, and at most maxBytes
// bytes of that as written (an escaped byte takes four, a kept line feed the
// three of "|||"), followed by cut's marker, which counts the bytes of the
// text that were left out.
std::string forLogLine(const std::string& text, std::size_t maxBytes = kMaxLoggedBytes,
                       Newlines newlines = Newlines::Escape);

} // namespace peer_text
} // namespace core
} // namespace vexmoor

#endif
