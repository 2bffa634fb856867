// The calling thread's call stack as text, for diagnostics such as the text of
// an exception thrown on a misused JSON value. Nothing is shared between
// calls; any thread may call, each writing to a stream no other thread uses.
#ifndef VEXMOOR_CORE_BACKTRACE_HPP
#define VEXMOOR_CORE_BACKTRACE_HPP

#include <iosfwd>
#include <string>

namespace vexmoor {
namespace core {
namespace backtrace {

// The readable form of a mangled symbol name, or the name unchanged when the
// runtime's demangler does not take it.
std::string demangle(const std::string& name);

// One frame text as printBacktrace writes it: a text laid out as a frame
// number, two fields and a symbol field (each after a run of blanks) and a
// rest has its symbol field demangled; every other text is kept unchanged.
std::string rewriteFrame(const std::string& frame);

// Writes a header line, an empty line and then at most 100 frames, most
// recent call first, one per line; every line end flushes the stream.
void printBacktrace(std::ostream& os);

} // namespace backtrace
} // namespace core
} // namespace vexmoor

#endif
