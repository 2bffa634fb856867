#include <monitor/rrd/RRDToolCommands.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>
#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace {

// rrdtool keeps at most 19 bytes of a data-source name.
constexpr std::size_t kMaxDataSourceNameLength = 19;

const char* const kCounterMaximum = "1000000000000000";

boost::posix_time::time_duration wholeMilliseconds(const std::string& seconds)
{
   const double value = core::safe_convert::stringTo<double>(seconds, 0.0);
   return boost::posix_time::milliseconds(static_cast<std::int64_t>(value * 1000));
}

std::ostringstream classicStream()
{
   std::ostringstream os;
   os.imbue(std::locale::classic());
   return os;
}

} // anonymous namespace

std::ostream& operator<<(std::ostream& os, const Command& command)
{
   os << command.command << " ";
   for (std::size_t i = 0; i < command.args.size(); ++i)
   {
      if (i > 0)
         os << " ";
      os << command.args[i];
   }
   return os;
}

std::string commandText(const Command& command)
{
   std::ostringstream os = classicStream();
   os << command;
   return os.str();
}

void readReplyLine(const std::string& line, CommandResponse* pResponse)
{
   static const boost::regex okPattern("^OK u:(\\d+\\.\\d{2}) s:(\\d+\\.\\d{2}).*$");
   static const boost::regex errorPattern("^ERROR: (.*)$");

   boost::smatch match;
   if (boost::algorithm::starts_with(line, "OK"))
   {
      if (boost::regex_match(line, match, okPattern))
      {
         pResponse->user = wholeMilliseconds(match[1].str());
         pResponse->system = wholeMilliseconds(match[2].str());
      }
      else
      {
         pResponse->error = "Unexpected error for OK message: " + line;
      }
   }
   else if (boost::algorithm::starts_with(line, "ERROR"))
   {
      if (boost::regex_match(line, match, errorPattern))
         pResponse->error = match[1].str();
      // Misspelt, and kept so: the daemon has always logged this text, and
      // readers of its log may match it.
      else
         pResponse->error = "Unexpeced format for ERROR message: " + line;
   }
   else
   {
      pResponse->error = "Unexpected rrdtool output '" + line + "'";
   }
}

bool quoteArgument(const std::string& text, std::string* pQuoted)
{
   if (std::any_of(text.begin(), text.end(), core::peer_text::isControlByte))
      return false;
   const bool hasDouble = text.find('"') != std::string::npos;
   const bool hasSingle = text.find('\'') != std::string::npos;
   if (hasDouble && hasSingle)
      return false;
   const char quote = hasDouble ? '\'' : '"';
   *pQuoted = quote + text + quote;
   return true;
}

bool cdCommand(const std::string& directory, Command* pCommand)
{
   std::string quoted;
   if (!quoteArgument(directory, &quoted))
      return false;
   *pCommand = Command{"cd", {quoted}};
   return true;
}

std::string rrdType(const std::string& type)
{
   return boost::algorithm::iequals(type, "counter", std::locale::classic()) ? "COUNTER" : "GAUGE";
}

std::string dsArg(const std::string& name, const std::string& type, int heartbeat)
{
   const std::string dsType = rrdType(type);
   return boost::str(boost::format("DS:%1%:%2%:%3%:U:%4%") % name % dsType %
                     std::to_string(heartbeat) % (dsType == "COUNTER" ? kCounterMaximum : "U"));
}

std::vector<std::string> archiveArgs(const FileLayout& layout)
{
   const int fiveMinutes = 300 / layout.step;
   const int hour = 3600 / layout.step;
   const int day = hour * 24;
   struct Archive
   {
      const char* function;
      int pointsPerRow;
      int rows;
   };
   const Archive archives[] = {
       {"AVERAGE", 1, layout.stepRows},
       {"AVERAGE", fiveMinutes, layout.fiveMinuteRows},
       {"MIN", fiveMinutes, layout.fiveMinuteRows},
       {"MAX", fiveMinutes, layout.fiveMinuteRows},
       {"AVERAGE", hour, layout.hourRows},
       {"MIN", hour, layout.hourRows},
       {"MAX", hour, layout.hourRows},
       {"AVERAGE", day, layout.dayRows},
       {"MIN", day, layout.dayRows},
       {"MAX", day, layout.dayRows},
   };
   std::vector<std::string> args;
   for (const Archive& archive : archives)
   {
      args.push_back(boost::str(boost::format("RRA:%1%:0.5:%2%:%3%") % archive.function %
                                std::to_string(archive.pointsPerRow) %
                                std::to_string(archive.rows)));
   }
   return args;
}

Command createCommand(const std::string& fileName, const std::vector<std::string>& dataSources,
                      const FileLayout& layout)
{
   Command command{"create", {fileName, "--step", std::to_string(layout.step)}};
   command.args.insert(command.args.end(), dataSources.begin(), dataSources.end());
   const std::vector<std::string> archives = archiveArgs(layout);
   command.args.insert(command.args.end(), archives.begin(), archives.end());
   return command;
}

Command updateCommand(const std::string& fileName, const boost::posix_time::ptime& time,
                      const std::string& type, const std::vector<double>& values)
{
   // Whole seconds toward zero; rrdtool keeps 64-bit times, so a time past
   // 2038 is written as it is rather than wrapped.
   const auto seconds = static_cast<std::int64_t>(core::date_time::secondsSinceEpoch(time));
   std::ostringstream os = classicStream();
   os << seconds << std::fixed << std::setprecision(rrdType(type) == "COUNTER" ? 0 : 6);
   for (double value : values)
   {
      os << ":";
      if (std::isfinite(value))
         os << value;
      else
         os << "U";
   }
   return Command{"update", {fileName, os.str()}};
}

const char* const kSkipPastUpdates = "--skip-past-updates";
const char* const kLockRefusal = "could not lock RRD";

namespace {

// The time of a value text "<time>:<value>...", and its number of fields.
bool readValueText(const std::string& text, std::int64_t* pTime, std::size_t* pFields)
{
   const std::size_t colon = text.find(':');
   if (colon == 0 || colon == std::string::npos)
      return false;
   for (std::size_t i = 0; i < colon; ++i)
   {
      if (text[i] < '0' || text[i] > '9')
         return false;
   }
   *pTime = core::safe_convert::stringTo<std::int64_t>(text.substr(0, colon), -1);
   *pFields = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')) + 1;
   return *pTime >= 0;
}

} // anonymous namespace

bool joinUpdate(Command* pQueued, const Command& next)
{
   if (pQueued->command != "update" || next.command != "update" || next.args.size() != 2 ||
       pQueued->args.size() < 2 || pQueued->args[0] != next.args[0])
      return false;
   const bool joined = pQueued->args[1] == kSkipPastUpdates;
   const std::size_t values = pQueued->args.size() - (joined ? 2 : 1);
   if (values == 0 || values >= kMaxValuesPerUpdate)
      return false;

   std::int64_t lastTime = 0, nextTime = 0;
   std::size_t lastFields = 0, nextFields = 0;
   if (!readValueText(pQueued->args.back(), &lastTime, &lastFields) ||
       !readValueText(next.args[1], &nextTime, &nextFields) || nextFields != lastFields ||
       nextTime <= lastTime)
      return false;

   if (!joined)
      pQueued->args.insert(pQueued->args.begin() + 1, kSkipPastUpdates);
   pQueued->args.push_back(next.args[1]);
   return true;
}

std::string rrdFileName(const metrics::Metric& metric)
{
   return boost::str(boost::format("%1%.%2%.rrd") % metric.scope % metric.name);
}

std::string rrdFileName(const metrics::MultiMetric& multiMetric)
{
   return boost::str(boost::format("%1%.rrd") % multiMetric.scope);
}

std::string fileNamePartFault(const std::string& text)
{
   if (!text.empty() && text[0] == '-')
      return "begins with \"-\"";
   for (char c : text)
   {
      if (c == ' ' || core::peer_text::isControlByte(c))
         return "holds a blank or a control character";
      if (c == '/')
         return "holds \"/\"";
      if (c == ':')
         return "holds \":\"";
      if (c == '"' || c == '\'')
         return "holds a quote";
   }
   return std::string();
}

std::string dataSourceNameFault(const std::string& name)
{
   if (name.empty())
      return "is empty";
   if (name.size() > kMaxDataSourceNameLength)
      return "is longer than 19 characters";
   for (char c : name)
   {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!allowed)
         return "holds a character other than letters, digits and \"_\"";
   }
   return std::string();
}

namespace {

bool refuse(const std::string& name, const std::string& reason, RefusedName* pRefused)
{
   if (reason.empty())
      return false;
   *pRefused = RefusedName{name, reason};
   return true;
}

} // anonymous namespace

bool findRefusedName(const metrics::Metric& metric, RefusedName* pRefused)
{
   // The name is a data-source name too, whose rule is the stricter one.
   return refuse(metric.scope, fileNamePartFault(metric.scope), pRefused) ||
          refuse(metric.name, dataSourceNameFault(metric.name), pRefused);
}

bool findRefusedName(const metrics::MultiMetric& multiMetric, RefusedName* pRefused)
{
   if (refuse(multiMetric.scope, fileNamePartFault(multiMetric.scope), pRefused))
      return true;
   for (const metrics::MetricData& item : multiMetric.data)
   {
      if (refuse(item.name, dataSourceNameFault(item.name), pRefused))
         return true;
   }
   return false;
}

namespace {

std::string refusalMessage(const std::string& scope, const std::string& why)
{
   return "Metric of scope '" + core::peer_text::forLogLine(scope) + "' not written to RRD: " + why;
}

template <typename MetricType>
MetricPlan plan(const MetricType& metric, std::size_t dataSources, FileState fileState)
{
   MetricPlan result;
   RefusedName refused;
   if (findRefusedName(metric, &refused))
   {
      result.message =
          refusalMessage(metric.scope, "the name '" + core::peer_text::forLogLine(refused.name) +
                                           "' " + refused.reason);
      result.logKey = "name " + refused.name;
      return result;
   }

   std::string why;
   if (dataSources > kMaxDataSources)
      why = "its " + std::to_string(dataSources) + " values are more than the " +
            std::to_string(kMaxDataSources) + " data sources a file may have";
   else if (metric.ts.is_special())
      why = "its time is not a date";
   else if (const double seconds = core::date_time::secondsSinceEpoch(metric.ts); seconds < 0)
      why = "its time (" + std::to_string(static_cast<std::int64_t>(seconds)) +
            " seconds since 1970) is before 1970";
   if (!why.empty())
   {
      // Only a refusal needs the file's name, which each metric would
      // otherwise pay to format.
      result.message = refusalMessage(metric.scope, why);
      result.logKey = "file " + rrdFileName(metric);
      return result;
   }

   result.action = fileState == FileState::Missing ? MetricPlan::Action::CreateAndUpdate
                                                   : MetricPlan::Action::Update;
   return result;
}

} // anonymous namespace

MetricPlan planMetric(const metrics::Metric& metric, FileState fileState)
{
   return plan(metric, 1, fileState);
}

MetricPlan planMetric(const metrics::MultiMetric& multiMetric, FileState fileState)
{
   return plan(multiMetric, multiMetric.data.size(), fileState);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
