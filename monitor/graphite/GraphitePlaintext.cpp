#include <monitor/graphite/GraphitePlaintext.hpp>

#include <algorithm>
#include <charconv>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

namespace {

// The longest fixed-notation double: 309 digits before the point, six after,
// a sign and the point.
constexpr std::size_t kMaxNumberChars = 320;

} // anonymous namespace

bool isPlaintextPathSafe(const std::string& text)
{
   return std::all_of(text.begin(), text.end(), core::peer_text::isGraphicAscii);
}

std::string plaintextLine(const std::string& clientId, const std::string& hostName,
                          const metrics::Metric& metric)
{
   // to_chars rather than a stream: it is exact, rounds a tie to the even
   // neighbour as the C library's printf does, never depends on a locale
   // (digit grouping or a decimal comma would make the value unreadable to
   // the server), and costs a fraction of a stream per line.
   char value[kMaxNumberChars];
   char* const valueEnd =
       std::to_chars(value, value + sizeof(value), metric.value, std::chars_format::fixed, 6).ptr;
   char time[kMaxNumberChars];
   char* const timeEnd =
       std::to_chars(time, time + sizeof(time), core::date_time::secondsSinceEpoch(metric.ts),
                     std::chars_format::fixed, 0)
           .ptr;

   std::string line;
   line.reserve(clientId.size() + hostName.size() + metric.scope.size() + metric.name.size() +
                static_cast<std::size_t>(valueEnd - value) +
                static_cast<std::size_t>(timeEnd - time) + 6);
   if (!clientId.empty())
      line.append(clientId).append(1, '.');
   line.append(hostName).append(1, '.').append(metric.scope).append(1, '.').append(metric.name);
   line.append(1, ' ').append(value, static_cast<std::size_t>(valueEnd - value));
   line.append(1, ' ').append(time, static_cast<std::size_t>(timeEnd - time));
   line.append(1, '\n');
   return line;
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
