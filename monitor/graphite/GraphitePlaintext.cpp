#include <monitor/graphite/GraphitePlaintext.hpp>

#include <algorithm>
#include <cstdio>
#include <ios>
#include <locale>
#include <sstream>

#include <core/DateTime.hpp>

namespace vexmoor {
namespace monitor {
namespace graphite {

namespace {

bool isSafeByte(char c)
{
   const auto byte = static_cast<unsigned char>(c);
   return byte >= 0x21 && byte <= 0x7e;
}

} // anonymous namespace

bool isPlaintextPathSafe(const std::string& text)
{
   return std::all_of(text.begin(), text.end(), isSafeByte);
}

std::string visiblePathText(const std::string& text)
{
   std::string result;
   result.reserve(text.size());
   for (char c : text)
   {
      if (isSafeByte(c))
      {
         result += c;
         continue;
      }
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
      result += escaped;
   }
   return result;
}

std::string plaintextLine(const std::string& clientId, const std::string& hostName,
                          const metrics::Metric& metric)
{
   // The classic locale: a locale with digit grouping or a decimal comma
   // would make the value unreadable to the server.
   std::ostringstream line;
   line.imbue(std::locale::classic());
   if (!clientId.empty())
      line << clientId << '.';
   line << hostName << '.' << metric.scope << '.' << metric.name << ' ';
   line << std::fixed << metric.value << ' ';
   line.precision(0);
   line << core::date_time::secondsSinceEpoch(metric.ts) << '\n';
   return line.str();
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
