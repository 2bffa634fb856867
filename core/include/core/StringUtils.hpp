// Small text helpers shared by the whole system: escaping for HTML, script
// and JSON literals, quotes, line endings, subsequence matching, Unicode
// letter tests and version numbers. They keep no state of their own (the two
// letter tables are built once, on first use), so any thread may call them.
#ifndef VEXMOOR_CORE_STRING_UTILS_HPP
#define VEXMOOR_CORE_STRING_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexmoor {
namespace core {
namespace string_utils {

// The convention to convert to; any other value converts nothing.
enum LineEnding : int
{
   LineEndingCrLf = 0,
   LineEndingLf = 1,
   LineEndingPlatform = 2,
   LineEndingUnchanged = 3
};

// Escaping. Only the bytes each one names are replaced; bytes of multi-byte
// UTF-8 sequences pass unchanged.
std::string htmlEscape(const std::string& text, bool escapeNewlines = false);
// For a single- or double-quoted script literal.
std::string jsLiteralEscape(const std::string& text);
// For the inside of a JSON string: tab and the other control bytes are left
// as they are, so the result is meant for this system's own reader.
std::string jsonLiteralEscape(const std::string& text);
std::string singleQuotedStrEscape(const std::string& text);
// The value of a JSON string literal (quotes included); any other input is
// logged and returned unchanged.
std::string jsonLiteralUnescape(const std::string& text);
// Only & and < are made safe.
std::string textToHtml(const std::string& text);
// Drops the bytes 0x00 to 0x08 and 0x0E to 0x1F; tab, line ends and DEL stay.
std::string filterControlChars(const std::string& text);

// Without the enclosing pair when both ends are the same one of ', " and `.
std::string strippedOfQuotes(const std::string& text);
// Each end loses a backquote where it has one (texts of two bytes or more).
std::string strippedOfBackQuotes(const std::string& text);
// A leading and then a trailing ' or "; the two ends need not match.
void stripQuotes(std::string* pText);

// Replaces CR LF, LF, a lone CR, U+2028 and U+2029 (as UTF-8).
void convertLineEndings(std::string* pText, LineEnding type);

// An LF counts 1; CR LF counts 2 (one per character); a lone CR counts nothing.
std::size_t countNewlines(const std::string& text);
std::size_t countNewlines(const std::wstring& text);
std::size_t countNewlines(std::string::const_iterator begin, std::string::const_iterator end);
std::size_t countNewlines(std::wstring::const_iterator begin, std::wstring::const_iterator end);
// Also gives the position of the last LF counted, or end when there is none.
std::wstring::const_iterator countNewlines(std::wstring::const_iterator begin,
                                           std::wstring::const_iterator end, std::size_t* pCount);

// Keeps the text from the LF that begins its last maxLines lines (that LF
// included); shorter texts are left alone.
void trimLeadingLines(int maxLines, std::string* pLines);

// Whether the query's bytes occur in the text in order, not necessarily
// adjacent. The forms with n look at the query's first n bytes only; the
// case flag lowers both texts with the global locale first. Pass n as a
// std::size_t: a plain int would be as close to the case flag.
bool isSubsequence(const std::string& text, const std::string& query);
bool isSubsequence(const std::string& text, const std::string& query, std::size_t n);
bool isSubsequence(const std::string& text, const std::string& query, std::size_t n,
                   bool caseInsensitive);
bool isSubsequence(const std::string& text, const std::string& query, bool caseInsensitive);

// Positions of the query's bytes, each searched after the previous match; a
// byte that is not found is skipped, so the result may be shorter than the query.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& query);
// Stops at the first byte that is not found and answers false; *pIndices
// keeps the positions found before it.
bool subsequenceIndices(const std::string& text, const std::string& query,
                        std::vector<int>* pIndices);

// Whether candidate is a prefix of text.
bool isPrefixOf(const std::string& text, const std::string& candidate);

// Unicode 6.0 letters (Lu, Ll, Lt, Lm, Lo, Nl), and those with the decimal
// digits (Nd), of the Basic Multilingual Plane; false outside U+0000..U+FFFE.
bool isalpha(wchar_t c);
bool isalnum(wchar_t c);

// Every byte through the C library's tolower.
std::string toLower(const std::string& text);
// A count with its noun, made plural by an s unless it is 1: "1 value",
// "3 values".
std::string countOf(std::size_t count, const std::string& noun);

// From the last "." of the whole text on, wherever it lies; empty without one.
std::string getExtension(const std::string& text);

// Up to four dot-separated parts of 0 to 65534, the first in the top 16 bits;
// later parts are ignored. *pVersion (may be null) is written only on true.
bool parseVersion(const std::string& text, std::uint64_t* pVersion);

// n bytes of rand() % 255, so 255 never occurs; the generator is not seeded here.
std::string makeRandomByteString(std::size_t n);

// The system's text encoding is UTF-8 here: both return the text unchanged.
std::string utf8ToSystem(const std::string& text, bool escapeInvalidChars = false);
std::string systemToUtf8(const std::string& text);

} // namespace string_utils
} // namespace core
} // namespace vexmoor

#endif
