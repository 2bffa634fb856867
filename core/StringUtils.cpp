/*
 * String helpers: escaping for HTML, JavaScript, JSON and single-quoted text through one
 * table-driven routine, quote stripping, line-ending conversion and counting, and subsequence
 * matching. Unicode letter and digit tests use bit tables built on first use, and a few small
 * conversions follow. Most functions return a new string; those taking a pointer change the text
 * in place.
 */
#include <core/StringUtils.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/regex.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/Json.hpp>

namespace vexmoor {
namespace core {
namespace string_utils {

namespace {

// Holds one special byte and the text that replaces it. Each table below lists a byte at most
// once.
struct Replacement
{
   char byte;
   const char* text;
};

// The special bytes are exactly the table's keys, so no special byte can lack
// its replacement.
template <typename Replacements>
std::string escape(const Replacements& replacements, const std::string& text)
{
   // Each run of ordinary bytes is copied whole, then the replacement of the special byte found is
   // appended. Example with the HTML table: "a<b" gives "a&lt;b".
   std::string specialBytes;
   for (const Replacement& replacement : replacements)
      specialBytes.push_back(replacement.byte);

   std::string result;
   // Texts with few special bytes are then built without reallocation.
   result.reserve(text.size() * 6 / 5);

   std::string::size_type position = 0;
   for (std::string::size_type found = text.find_first_of(specialBytes, position);
        found != std::string::npos; found = text.find_first_of(specialBytes, position))
   {
      result.append(text, position, found - position);
      result.append(std::find_if(replacements.begin(), replacements.end(),
                                 [&](const Replacement& replacement) {
                                    return replacement.byte == text[found];
                                 })
                        ->text);
      // The search resumes after the replaced byte, so a replacement text is never scanned again.
      position = found + 1;
   }
   result.append(text, position, std::string::npos);
   return result;
}

// The line breaks last: they are escaped only on request.
constexpr std::array<Replacement, 8> kHtmlReplacements{{{'<', "&lt;"},
                                                        {'>', "&gt;"},
                                                        {'&', "&amp;"},
                                                        {'\'', "&#x27;"},
                                                        {'"', "&quot;"},
                                                        {'/', "&#x2F;"},
                                                        {'\r', "&#13;"},
                                                        {'\n', "&#10;"}}};
// This counts the CR and LF entries at the end of kHtmlReplacements.
constexpr std::size_t kHtmlLineBreaks = 2;

constexpr std::array<Replacement, 5> kJsLiteralReplacements{
    {{'\\', "\\\\"}, {'\'', "\\'"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}}};

// The single quote is left alone here, since a JSON string does not need it escaped.
constexpr std::array<Replacement, 4> kJsonLiteralReplacements{
    {{'\\', "\\\\"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}}};

constexpr std::array<Replacement, 2> kSingleQuotedReplacements{{{'\\', "\\\\"}, {'\'', "\\'"}}};

// Backquotes do not count as quotes here, unlike in strippedOfQuotes.
bool isQuote(char c)
{
   return c == '\'' || c == '"';
}

// The walk shared by every form of countNewlines: a CR LF pair counts once
// per character, a lone CR not at all.
template <typename Iterator>
std::pair<std::size_t, Iterator> countLineFeeds(Iterator begin, Iterator end)
{
   // Example: "a\r\nb\n" gives a count of 3 and the position of the final LF. A CR as the last
   // character ends the walk. With no LF, end is returned.
   std::size_t count = 0;
   Iterator lastLineFeed = end;
   for (Iterator it = begin; it != end; ++it)
   {
      if (*it == '\r')
      {
         Iterator next = std::next(it);
         if (next == end)
            break;
         if (*next == '\n')
         {
            count += 2;
            // The iterator stands on the LF of the pair, so the loop's increment steps past it and
            // the LF is not counted again.
            lastLineFeed = it = next;
         }
      }
      else if (*it == '\n')
      {
         ++count;
         lastLineFeed = it;
      }
   }
   return std::make_pair(count, lastLineFeed);
}

// The code points U+0000 to U+FFFE; U+FFFF has no entry.
constexpr std::size_t kLookupTableSize = 0xFFFF;
using LookupTable = std::bitset<kLookupTableSize>;
using CodePointRange = std::pair<wchar_t, wchar_t>;

// Returns false for a negative wchar_t, where that type is signed, and for 0xFFFF and above, so no
// character outside the Basic Multilingual Plane passes.
bool inLookupTable(const LookupTable& table, wchar_t c)
{
   return c >= 0 && static_cast<std::size_t>(c) < kLookupTableSize &&
          table.test(static_cast<std::size_t>(c));
}

// Sets the bit of every code point in each inclusive range; code points past the table are
// skipped.
template <std::size_t N> LookupTable initLookupTable(const std::array<CodePointRange, N>& ranges)
{
   LookupTable table;
   for (const CodePointRange& range : ranges)
   {
      for (wchar_t c = range.first; c <= range.second; ++c)
      {
         if (static_cast<std::size_t>(c) < kLookupTableSize)
            table.set(static_cast<std::size_t>(c));
      }
   }
   return table;
}

// Generated from the Unicode 6.0 character database: general categories Lu,
// Ll, Lt, Lm, Lo and Nl of the Basic Multilingual Plane, with runs separated
// only by unassigned code points joined (205 ranges, 49,294 code points).
LookupTable initAlphaLookupTable()
{
   static constexpr std::array<CodePointRange, 205> kRanges{
       {{0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA},
        {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02C1}, {0x02C6, 0x02D1}, {0x02E0, 0x02E4},
        {0x02EC, 0x02EC}, {0x02EE, 0x02EE}, {0x0370, 0x0374}, {0x0376, 0x037D}, {0x0386, 0x0386},
        {0x0388, 0x03F5}, {0x03F7, 0x0481}, {0x048A, 0x0559}, {0x0561, 0x0587}, {0x05D0, 0x05F2},
        {0x0620, 0x064A}, {0x066E, 0x066F}, {0x0671, 0x06D3}, {0x06D5, 0x06D5}, {0x06E5, 0x06E6},
        {0x06EE, 0x06EF}, {0x06FA, 0x06FC}, {0x06FF, 0x06FF}, {0x0710, 0x0710}, {0x0712, 0x072F},
        {0x074D, 0x07A5}, {0x07B1, 0x07B1}, {0x07CA, 0x07EA}, {0x07F4, 0x07F5}, {0x07FA, 0x0815},
        {0x081A, 0x081A}, {0x0824, 0x0824}, {0x0828, 0x0828}, {0x0840, 0x0858}, {0x0904, 0x0939},
        {0x093D, 0x093D}, {0x0950, 0x0950}, {0x0958, 0x0961}, {0x0971, 0x097F}, {0x0985, 0x09B9},
        {0x09BD, 0x09BD}, {0x09CE, 0x09CE}, {0x09DC, 0x09E1}, {0x09F0, 0x09F1}, {0x0A05, 0x0A39},
        {0x0A59, 0x0A5E}, {0x0A72, 0x0A74}, {0x0A85, 0x0AB9}, {0x0ABD, 0x0ABD}, {0x0AD0, 0x0AE1},
        {0x0B05, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B61}, {0x0B71, 0x0B71}, {0x0B83, 0x0BB9},
        {0x0BD0, 0x0BD0}, {0x0C05, 0x0C3D}, {0x0C58, 0x0C61}, {0x0C85, 0x0CB9}, {0x0CBD, 0x0CBD},
        {0x0CDE, 0x0CE1}, {0x0CF1, 0x0CF2}, {0x0D05, 0x0D3D}, {0x0D4E, 0x0D4E}, {0x0D60, 0x0D61},
        {0x0D7A, 0x0D7F}, {0x0D85, 0x0DC6}, {0x0E01, 0x0E30}, {0x0E32, 0x0E33}, {0x0E40, 0x0E46},
        {0x0E81, 0x0EB0}, {0x0EB2, 0x0EB3}, {0x0EBD, 0x0EC6}, {0x0EDC, 0x0F00}, {0x0F40, 0x0F6C},
        {0x0F88, 0x0F8C}, {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D},
        {0x1061, 0x1061}, {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E},
        {0x10A0, 0x10FA}, {0x10FC, 0x135A}, {0x1380, 0x138F}, {0x13A0, 0x13F4}, {0x1401, 0x166C},
        {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x1711}, {0x1720, 0x1731},
        {0x1740, 0x1751}, {0x1760, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC},
        {0x1820, 0x18A8}, {0x18AA, 0x191C}, {0x1950, 0x19AB}, {0x19C1, 0x19C7}, {0x1A00, 0x1A16},
        {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33}, {0x1B45, 0x1B4B}, {0x1B83, 0x1BA0},
        {0x1BAE, 0x1BAF}, {0x1BC0, 0x1BE5}, {0x1C00, 0x1C23}, {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D},
        {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF1}, {0x1D00, 0x1DBF}, {0x1E00, 0x1FBC}, {0x1FBE, 0x1FBE},
        {0x1FC2, 0x1FCC}, {0x1FD0, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FFC}, {0x2071, 0x2071},
        {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
        {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
        {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
        {0x2160, 0x2188}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2D00, 0x2D6F}, {0x2D80, 0x2DDE},
        {0x2E2F, 0x2E2F}, {0x3005, 0x3007}, {0x3021, 0x3029}, {0x3031, 0x3035}, {0x3038, 0x303C},
        {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA}, {0x30FC, 0x318E}, {0x31A0, 0x31BA},
        {0x31F0, 0x31FF}, {0x3400, 0x4DB5}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C},
        {0xA610, 0xA61F}, {0xA62A, 0xA66E}, {0xA67F, 0xA6EF}, {0xA717, 0xA71F}, {0xA722, 0xA788},
        {0xA78B, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822}, {0xA840, 0xA873},
        {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA90A, 0xA925}, {0xA930, 0xA946},
        {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42},
        {0xAA44, 0xAA4B}, {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA80, 0xAAAF}, {0xAAB1, 0xAAB1},
        {0xAAB5, 0xAAB6}, {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAADD}, {0xAB01, 0xABE2},
        {0xAC00, 0xD7FB}, {0xF900, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFBB1}, {0xFBD3, 0xFD3D},
        {0xFD50, 0xFDFB}, {0xFE70, 0xFEFC}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFDC}}};
   return initLookupTable(kRanges);
}

// The letters and the decimal digits (Nd): the letters above, and the digit
// runs, each widened by the unassigned code points that separated it from a
// neighbouring run, as in the joined runs of letters and digits (34 ranges,
// 409 code points; 49,703 code points in all).
LookupTable initAlnumLookupTable()
{
   static constexpr std::array<CodePointRange, 34> kDigitRanges{
       {{0x0030, 0x0039}, {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x07B2, 0x07C9}, {0x0966, 0x096F},
        {0x09E6, 0x09EF}, {0x0A5F, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE6, 0x0BEF},
        {0x0C66, 0x0C6F}, {0x0CE6, 0x0CF0}, {0x0D66, 0x0D6F}, {0x0E50, 0x0E59}, {0x0ED0, 0x0EDB},
        {0x0F20, 0x0F29}, {0x1040, 0x1049}, {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x181F},
        {0x1946, 0x194F}, {0x19D0, 0x19D9}, {0x1A80, 0x1A99}, {0x1B4C, 0x1B59}, {0x1BB0, 0x1BBF},
        {0x1C40, 0x1C4C}, {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA8FC, 0xA909},
        {0xA9D0, 0xA9D9}, {0xAA50, 0xAA59}, {0xABF0, 0xABFF}, {0xFF10, 0xFF19}}};
   // The union of the two bit sets; the letter table is built a second time here, apart from
   // isalpha's.
   return initAlphaLookupTable() | initLookupTable(kDigitRanges);
}

} // anonymous namespace

std::string htmlEscape(const std::string& text, bool escapeNewlines)
{
   // Ending the range early drops the two line-break entries, so CR and LF pass through unless
   // escapeNewlines is set.
   const auto end = kHtmlReplacements.end() - (escapeNewlines ? 0 : kHtmlLineBreaks);
   return escape(boost::make_iterator_range(kHtmlReplacements.begin(), end), text);
}

// A < comes through unchanged, so a literal placed in a <script> element is
// not guarded against a "</script>" inside it.
std::string jsLiteralEscape(const std::string& text)
{
   return escape(kJsLiteralReplacements, text);
}

std::string jsonLiteralEscape(const std::string& text)
{
   return escape(kJsonLiteralReplacements, text);
}

std::string singleQuotedStrEscape(const std::string& text)
{
   return escape(kSingleQuotedReplacements, text);
}

std::string jsonLiteralUnescape(const std::string& text)
{
   json::Value value;
   // Only a whole JSON string, quotes included, parses to StringType. Example: a quote, a,
   // backslash, n, b and a quote give a, a line feed and b.
   if (json::parse(text, &value) && value.type() == json::StringType)
      return value.get_str();

   // On failure the error is logged and the input is returned as it is.
   log::logErrorMessage("Failed to unescape JS literal", ERROR_LOCATION);
   return text;
}

std::string textToHtml(const std::string& text)
{
   // & first, so that the & of "&lt;" is not escaped again.
   std::string html = boost::algorithm::replace_all_copy(text, "&", "&amp;");
   // Only & and < are escaped; >, quotes and line breaks pass through.
   boost::algorithm::replace_all(html, "<", "&lt;");
   return html;
}

std::string filterControlChars(const std::string& text)
{
   std::string filtered;
   filtered.reserve(text.size());
   std::remove_copy_if(text.begin(), text.end(), std::back_inserter(filtered), [](char c) {
      unsigned char byte = static_cast<unsigned char>(c);
      // Drops bytes 0x00 to 0x08 and 0x0E to 0x1F, and keeps tab, LF, vertical tab, form feed, CR
      // and 0x7F.
      return byte <= 0x08 || (byte >= 0x0E && byte <= 0x1F);
   });
   return filtered;
}

std::string strippedOfQuotes(const std::string& text)
{
   // Strips only a pair of the same quote character at both ends: 'x' and `x` lose them, 'x" does
   // not, and a one-byte text is kept.
   if (text.size() >= 2 && text.front() == text.back() &&
       (text.front() == '\'' || text.front() == '"' || text.front() == '`'))
      return text.substr(1, text.size() - 2);
   return text;
}

std::string strippedOfBackQuotes(const std::string& text)
{
   if (text.size() < 2)
      return text;
   // Each end is stripped on its own, so "`x" gives "x". Texts shorter than two bytes come back
   // unchanged, so a lone backquote stays.
   std::string::size_type begin = text.front() == '`' ? 1 : 0;
   std::string::size_type end = text.back() == '`' ? text.size() - 1 : text.size();
   return text.substr(begin, end - begin);
}

void stripQuotes(std::string* pText)
{
   // Each end drops one quote independently, even mismatched ones: 'x" gives x, and a lone quote
   // leaves an empty text.
   if (!pText->empty() && isQuote(pText->front()))
      pText->erase(0, 1);
   if (!pText->empty() && isQuote(pText->back()))
      pText->pop_back();
}

void convertLineEndings(std::string* pText, LineEnding type)
{
   const char* replacement = nullptr;
   // LineEndingPlatform gives LF, and any type not listed leaves the text unchanged.
   switch (type)
   {
   case LineEndingCrLf:
      replacement = "\r\n";
      break;
   case LineEndingLf:
   case LineEndingPlatform:
      replacement = "\n";
      break;
   default:
      return;
   }

   // Alternatives are tried in order, so CR LF is one ending, not two. The
   // last two are U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
   static const char* const kLineEndingPattern = "\r\n|\n|\r|\xE2\x80\xA8|\xE2\x80\xA9";
   *pText = boost::regex_replace(*pText, boost::regex(kLineEndingPattern), replacement,
                                 boost::regex_constants::format_literal);
}

std::size_t countNewlines(const std::string& text)
{
   // The two characters of a CR LF pair both count, so "a\r\nb" gives 2.
   return countLineFeeds(text.begin(), text.end()).first;
}

std::size_t countNewlines(const std::wstring& text)
{
   return countLineFeeds(text.begin(), text.end()).first;
}

std::size_t countNewlines(std::string::const_iterator begin, std::string::const_iterator end)
{
   return countLineFeeds(begin, end).first;
}

std::size_t countNewlines(std::wstring::const_iterator begin, std::wstring::const_iterator end)
{
   return countLineFeeds(begin, end).first;
}

// Also returns the position of the last LF, or end when there is none.
std::wstring::const_iterator countNewlines(std::wstring::const_iterator begin,
                                           std::wstring::const_iterator end, std::size_t* pCount)
{
   std::pair<std::size_t, std::wstring::const_iterator> counted = countLineFeeds(begin, end);
   *pCount = counted.first;
   return counted.second;
}

void trimLeadingLines(int maxLines, std::string* pLines)
{
   // An unsigned 32-bit product, so a negative maximum leaves any realistic
   // text alone.
   std::uint32_t threshold = 2u * static_cast<std::uint32_t>(maxLines);
   if (pLines->size() <= threshold)
      return;

   // Example: maxLines 2 and "a\nb\nc\nd" (7 bytes) have LFs at 5, 3 and 1. The third from the end
   // exceeds the maximum, so everything before it is erased, leaving "\nb\nc\nd", which still
   // starts with that LF.
   int lineFeeds = 0;
   for (std::string::size_type position = pLines->rfind('\n'); position != std::string::npos;
        position = position == 0 ? std::string::npos : pLines->rfind('\n', position - 1))
   {
      if (++lineFeeds > maxLines)
      {
         pLines->erase(0, position);
         return;
      }
   }
}

bool isSubsequence(const std::string& text, const std::string& query)
{
   return isSubsequence(text, query, query.size());
}

bool isSubsequence(const std::string& text, const std::string& query, std::size_t n)
{
   // Only the first n characters of the query need to appear in order, each matched at its
   // earliest place, and an empty query or n of 0 always matches. Example: "filename" with "fnm"
   // matches at 0, 2 and 6.
   std::size_t k = std::min(n, query.size());
   if (k == 0)
      return true;
   if (text.size() < k)
      return false;

   std::string::const_iterator position = text.begin();
   for (std::size_t i = 0; i < k; ++i)
   {
      position = std::find(position, text.end(), query[i]);
      if (position == text.end())
         return false;
      ++position;
   }
   return true;
}

bool isSubsequence(const std::string& text, const std::string& query, std::size_t n,
                   bool caseInsensitive)
{
   if (!caseInsensitive)
      return isSubsequence(text, query, n);
   // Both texts are lowered first, so the comparison ignores case.
   return isSubsequence(boost::algorithm::to_lower_copy(text),
                        boost::algorithm::to_lower_copy(query), n);
}

bool isSubsequence(const std::string& text, const std::string& query, bool caseInsensitive)
{
   return isSubsequence(text, query, query.size(), caseInsensitive);
}

// Query characters that are not found are skipped, and the search goes on from the last match:
// "abc" with "axc" gives 0 and 2.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& query)
{
   std::vector<int> indices;
   indices.reserve(query.size());

   std::string::size_type searchFrom = 0;
   for (char c : query)
   {
      std::string::size_type found = text.find(c, searchFrom);
      if (found != std::string::npos)
      {
         indices.push_back(static_cast<int>(found));
         searchFrom = found + 1;
      }
   }
   return indices;
}

// Unlike the form above, a missing character fails the whole match; *pIndices then holds the
// indices found before it.
bool subsequenceIndices(const std::string& text, const std::string& query,
                        std::vector<int>* pIndices)
{
   pIndices->clear();
   pIndices->reserve(query.size());

   std::string::size_type searchFrom = 0;
   for (char c : query)
   {
      std::string::size_type found = text.find(c, searchFrom);
      if (found == std::string::npos)
         return false;
      pIndices->push_back(static_cast<int>(found));
      searchFrom = found + 1;
   }
   return true;
}

// True when text begins with candidate; an empty candidate always matches.
bool isPrefixOf(const std::string& text, const std::string& candidate)
{
   return boost::algorithm::starts_with(text, candidate);
}

bool isalpha(wchar_t c)
{
   // Each table is a function-local static, built on the first call only.
   static const LookupTable s_alphaTable = initAlphaLookupTable();
   return inLookupTable(s_alphaTable, c);
}

bool isalnum(wchar_t c)
{
   static const LookupTable s_alnumTable = initAlnumLookupTable();
   return inLookupTable(s_alnumTable, c);
}

std::string toLower(const std::string& text)
{
   std::string lower;
   lower.reserve(text.size());
   std::transform(text.begin(), text.end(), std::back_inserter(lower), [](char c) {
      // Lowers byte by byte through std::tolower in the current C locale.
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   });
   return lower;
}

std::string countOf(std::size_t count, const std::string& noun)
{
   // Example: 1 and "file" give "1 file", and 0 gives "0 files"; the plural only appends s.
   return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string getExtension(const std::string& text)
{
   // The extension keeps its dot: "a.tar.gz" gives ".gz", and a text without a dot gives an empty
   // string.
   std::string::size_type dot = text.rfind('.');
   return dot == std::string::npos ? std::string() : text.substr(dot);
}

bool parseVersion(const std::string& text, std::uint64_t* pVersion)
{
   std::vector<std::string> parts;
   boost::algorithm::split(parts, text, [](char c) { return c == '.'; });

   // 65535 marks a part that did not convert, so it is no valid part either.
   constexpr std::uint16_t kInvalidPart = 65535;
   std::uint64_t version = 0;
   // Packs up to four 16-bit parts, the first in the top bits: "1.2.3" gives 0x0001000200030000.
   // Parts after the fourth are not read, and a failing part returns false without writing
   // *pVersion.
   for (std::size_t k = 0; k < parts.size() && k < 4; ++k)
   {
      std::uint16_t part = safe_convert::stringTo<std::uint16_t>(parts[k], kInvalidPart);
      if (part == kInvalidPart)
         return false;
      version |= static_cast<std::uint64_t>(part) << (48 - 16 * k);
   }

   // pVersion may be null when the caller only wants the text checked.
   if (pVersion)
      *pVersion = version;
   return true;
}

std::string makeRandomByteString(std::size_t n)
{
   std::string bytes;
   bytes.reserve(n);
   std::generate_n(std::back_inserter(bytes), n,
                   [] { return static_cast<char>(std::rand() % 255); });
   return bytes;
}

// Both conversions return the text unchanged.
std::string utf8ToSystem(const std::string& text, bool /*escapeInvalidChars*/)
{
   return text;
}

std::string systemToUtf8(const std::string& text)
{
   return text;
}

} // namespace string_utils
} // namespace core
} // namespace vexmoor
