// Text that peers supply (URIs, header values, names, posted messages), made
// safe before it reaches a log line or another output: control bytes, which
// would drive the terminal of whoever reads the log, are shown instead of
// written, and a piece of text is cut to a stated length so that a peer
// cannot flood the log. Pure functions; any thread may call them.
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

// Each control byte (below 0x20, and 0x7f) as "\xNN" with two lower-case hex
// digits; every other byte, those of UTF-8 sequences included, as it is.
std::string escapeControlBytes(const std::string& text, Newlines newlines = Newlines::Escape);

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
