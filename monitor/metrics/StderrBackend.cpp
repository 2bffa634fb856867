#include <monitor/metrics/StderrBackend.hpp>

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace metrics {

namespace {

// Scopes, names and units come from peers. A control character in one of
// them could end the line early and forge a metric line or a log entry that
// shares standard error.
using core::peer_text::maskControlBytes;

// The date library's default form; the fraction appears only when non-zero.
std::string timeText(const boost::posix_time::ptime& time)
{
   return core::date_time::format(time, "%Y-%b-%d %H:%M:%S%F");
}

// The stream's default number form (six significant digits, exponent form
// for large and small magnitudes), whatever state the target stream is in.
std::ostringstream lineStream()
{
   std::ostringstream line;
   line.imbue(std::locale::classic());
   return line;
}

// One write per line, so that a line reaches the descriptor in one piece.
void writeLine(const std::ostringstream& line, std::ostream& os)
{
   const std::string text = line.str() + '\n';
   os.write(text.data(), static_cast<std::streamsize>(text.size()));
   os.flush();
}

void appendUnit(const std::string& unit, std::ostream& line)
{
   if (!unit.empty())
      line << " (" << maskControlBytes(unit) << ")";
}

void logMetricToStream(const Metric& metric, std::ostream& os)
{
   std::ostringstream line = lineStream();
   line << maskControlBytes(metric.scope) << "::" << maskControlBytes(metric.name) << " "
        << metric.value;
   appendUnit(metric.unit, line);
   line << " - " << timeText(metric.ts);
   writeLine(line, os);
}

void logMultiMetricToStream(const MultiMetric& multiMetric, std::ostream& os)
{
   std::ostringstream header = lineStream();
   header << maskControlBytes(multiMetric.scope);
   appendUnit(multiMetric.unit, header);
   header << " - " << timeText(multiMetric.ts);
   writeLine(header, os);

   for (const MetricData& item : multiMetric.data)
   {
      std::ostringstream line = lineStream();
      line << "   " << maskControlBytes(item.name) << "=" << item.value;
      writeLine(line, os);
   }
}

} // anonymous namespace

void StderrBackend::submit(const Metric& metric)
{
   logMetricToStream(metric, std::cerr);
}

void StderrBackend::submit(const MultiMetric& multiMetric)
{
   logMultiMetricToStream(multiMetric, std::cerr);
}

} // namespace metrics
} // namespace monitor
} // namespace vexmoor
