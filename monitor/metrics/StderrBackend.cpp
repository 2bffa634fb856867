#include <monitor/metrics/StderrBackend.hpp>

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include <core/DateTime.hpp>

namespace vexmoor {
namespace monitor {

namespace {

using metrics::Metric;
using metrics::MetricData;
using metrics::MultiMetric;

// Scopes, names and units come from peers. A control character in one of
// them could end the line early and forge a metric line or a log entry that
// shares standard error, so each such byte (below 0x20, and 0x7f) is written
// as "?" instead.
std::string printable(const std::string& text)
{
   std::string result = text;
   for (char& c : result)
   {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f)
         c = '?';
   }
   return result;
}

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
      line << " (" << printable(unit) << ")";
}

void logMetricToStream(const Metric& metric, std::ostream& os)
{
   std::ostringstream line = lineStream();
   line << printable(metric.scope) << "::" << printable(metric.name) << " " << metric.value;
   appendUnit(metric.unit, line);
   line << " - " << timeText(metric.ts);
   writeLine(line, os);
}

void logMultiMetricToStream(const MultiMetric& multiMetric, std::ostream& os)
{
   std::ostringstream header = lineStream();
   header << printable(multiMetric.scope);
   appendUnit(multiMetric.unit, header);
   header << " - " << timeText(multiMetric.ts);
   writeLine(header, os);

   for (const MetricData& item : multiMetric.data)
   {
      std::ostringstream line = lineStream();
      line << "   " << printable(item.name) << "=" << item.value;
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

} // namespace monitor
} // namespace vexmoor
