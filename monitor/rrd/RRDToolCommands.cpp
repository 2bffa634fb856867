/*
 * Builds the command lines written to rrdtool and reads its reply lines: a reply becomes user and
 * system times or an error text, and faultOf sorts that error into a Fault that the rest of the
 * rrd code branches on. It makes the "cd", "create" and "update" commands. Updates for one file
 * can be joined into one command (joinUpdate) and split back into single values (splitUpdate) when
 * rrdtool refuses the joined one. planMetric decides whether a posted metric may be written. It
 * checks names first, then the items, the file name's length and the time, and turns the first
 * fault found into a log message and key.
 */
#include <monitor/rrd/RRDToolCommands.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iterator>
#include <locale>
#include <set>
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

// Written as the maximum of every COUNTER data source in dsArg; gauges get "U", no maximum.
const char* const kCounterMaximum = "1000000000000000";

// readReplyLine puts this before an OK line it cannot parse, and faultOf knows such a line only by
// this prefix, so both must use this one constant.
const char* const kUnexpectedOk = "Unexpected error for OK message: ";

// Truncates toward zero, e.g. "0.257" gives 257 ms; text that does not convert falls back to the
// 0.0 passed in, giving zero.
boost::posix_time::time_duration wholeMilliseconds(const std::string& seconds)
{
   const double value = core::safe_convert::stringTo<double>(seconds, 0.0);
   return boost::posix_time::milliseconds(static_cast<std::int64_t>(value * 1000));
}

} // anonymous namespace

// The name, a space, then the arguments joined by single spaces, e.g. cd with "\"/x\"" gives cd
// "/x"; with no arguments the text ends in the space.
std::string commandText(const Command& command)
{
   std::string text = command.command + " ";
   for (std::size_t i = 0; i < command.args.size(); ++i)
      text.append(i > 0 ? " " : "").append(command.args[i]);
   return text;
}

void readReplyLine(const std::string& line, CommandResponse* pResponse)
{
   // Compiled once. regex_match needs the whole line to match; the trailing ".*" takes whatever
   // follows, such as the r: field, and each time must have exactly two decimals.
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
         pResponse->error = kUnexpectedOk + line;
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

namespace {

// One part of an error text and the Fault it stands for; kFaultTexts below is searched in order.
struct FaultText
{
   const char* text;
   Fault fault;
};

// Parts of rrdtool's error texts, each with what it stands for; the first
// found decides. None of them can come from a file name, which holds no
// blank.
const FaultText kFaultTexts[] = {
    {"minimum one second step", Fault::Repeat},
    // "expected 2 data source readings (got 1) from ...".
    {"data source readings", Fault::Refused},
    {"found extra data on update argument", Fault::Refused},
    {"expected timestamp not found", Fault::Refused},
    // "Cannot convert 'x' to float", "conversion of 'x' to float not
    // complete", "Converted 'x' to 1.000000, but cannot convert ',5'".
    {"to float", Fault::Refused},
    {"but cannot convert", Fault::Refused},
    // "not a simple unsigned integer: '-5'" (a counter), "... signed ...".
    {"not a simple ", Fault::Refused},
    {"No space left on device", Fault::NoSpace},
    {"Input/output error", Fault::IoError},
    {"Read-only file system", Fault::ReadOnly},
    {"Permission denied", Fault::Permission},
    {"Operation not permitted", Fault::Permission},
    {"Disk quota exceeded", Fault::Quota},
    {"File too large", Fault::TooLarge},
    {"Cannot allocate memory", Fault::NoMemory},
    // And "Too many open files in system".
    {"Too many open files", Fault::TooManyFiles},
    {"No such file or directory", Fault::FileGone},
};

} // anonymous namespace

// The order matters. An odd OK is tested first, so an OK line quoting e.g. "Permission denied"
// still counts as applied. The lock refusal is tested before the table. Then the first table entry
// found inside the text wins, and Other is the fallback.
Fault faultOf(const std::string& error)
{
   if (error.empty())
      return Fault::None;
   if (boost::algorithm::starts_with(error, kUnexpectedOk))
      return Fault::OddOk;
   if (error.find(kLockRefusal) != std::string::npos)
      return Fault::Locked;
   for (const FaultText& known : kFaultTexts)
   {
      if (error.find(known.text) != std::string::npos)
         return known.fault;
   }
   return Fault::Other;
}

// Relies on Fault's order, as kTexts shows it: None and OddOk come before every failing fault, so
// only those two mean rrdtool did the work.
bool isApplied(Fault fault)
{
   return fault <= Fault::OddOk;
}

// Locked and every fault after it count as operational; Repeat and Refused, which lie before
// Locked, are faults of what was posted.
bool isOperational(Fault fault)
{
   return fault >= Fault::Locked;
}

const char* faultText(Fault fault)
{
   // Indexed by Fault, up to FileGone; Other and anything after read alike.
   static const char* const kTexts[] = {"no fault",
                                        "an OK reply of an unexpected form",
                                        "a value not later than the file's last",
                                        "a value the file cannot take",
                                        "the file is locked by another process",
                                        "the file system is full",
                                        "an I/O error",
                                        "the file system is read-only",
                                        "no permission",
                                        "the disk quota is used up",
                                        "the file is too large",
                                        "no memory",
                                        "too many open files",
                                        "the file is gone"};
   const auto index = static_cast<std::size_t>(fault);
   return index < std::size(kTexts) ? kTexts[index] : "rrdtool failed";
}

// A directory with a control byte, or with both quote kinds, cannot be one quoted argument, so
// false is returned and *pCommand is left alone. Otherwise it is double-quoted, or single-quoted
// when it holds a double quote: /a"b becomes '/a"b'.
bool cdCommand(const std::string& directory, Command* pCommand)
{
   if (std::any_of(directory.begin(), directory.end(), core::peer_text::isControlByte))
      return false;
   const bool hasDouble = directory.find('"') != std::string::npos;
   const bool hasSingle = directory.find('\'') != std::string::npos;
   if (hasDouble && hasSingle)
      return false;
   const char quote = hasDouble ? '\'' : '"';
   *pCommand = Command{"cd", {quote + directory + quote}};
   return true;
}

// Only "counter" in any case, compared in the classic locale, is COUNTER; every other type, the
// empty one too, is GAUGE.
std::string rrdType(const std::string& type)
{
   return boost::algorithm::iequals(type, "counter", std::locale::classic()) ? "COUNTER" : "GAUGE";
}

// The minimum is always U. For example ("load", "gauge", 600) gives "DS:load:GAUGE:600:U:U", and a
// counter gets kCounterMaximum as its maximum.
std::string dsArg(const std::string& name, const std::string& type, int heartbeat)
{
   const std::string dsType = rrdType(type);
   return boost::str(boost::format("DS:%1%:%2%:%3%:U:%4%") % name % dsType %
                     std::to_string(heartbeat) % (dsType == "COUNTER" ? kCounterMaximum : "U"));
}

// One AVERAGE archive keeps every step, and AVERAGE, MIN and MAX archives cover five minutes, an
// hour and a day. Their points per row are those spans divided by the step in whole numbers: a
// step of 60 gives 5, 60 and 1440.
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

// Ten seconds before the request, pulled back to one second before the earliest queued value, but
// never before kEarliestStart. With askedAt 1000 and an earliest value of 995 the start is 990;
// with an earliest value of 985 it is 984.
std::int64_t createStart(std::int64_t askedAt, std::optional<std::int64_t> earliestValue)
{
   std::int64_t start = askedAt - 10;
   if (earliestValue)
      start = std::min(start, *earliestValue - 1);
   return std::max(start, kEarliestStart);
}

// The file comes first, then --step, --start, the data sources and the archives, in that order.
Command createCommand(const std::string& fileName, const std::vector<std::string>& dataSources,
                      const FileLayout& layout, std::int64_t start)
{
   Command command{
       "create",
       {fileName, "--step", std::to_string(layout.step), "--start", std::to_string(start)}};
   command.args.insert(command.args.end(), dataSources.begin(), dataSources.end());
   const std::vector<std::string> archives = archiveArgs(layout);
   command.args.insert(command.args.end(), archives.begin(), archives.end());
   return command;
}

// The file is made inside newFiles, e.g. ".new/host.load.rrd", starting at create.start().
Command createCommand(const Create& create, const std::string& newFiles)
{
   return createCommand(newFiles + "/" + create.file, create.dataSources, create.layout,
                        create.start());
}

const char* const kNewFileDirectory = ".new";

// The time is truncated to whole seconds. The update holds a single value and is not marked to
// skip past updates.
Update makeUpdate(const std::string& fileName, const boost::posix_time::ptime& time,
                  const std::string& type, const std::vector<double>& values)
{
   const auto seconds = static_cast<std::int64_t>(core::date_time::secondsSinceEpoch(time));
   return Update{fileName, rrdType(type) == "COUNTER", false, {UpdateValue{seconds, values}}};
}

Command updateCommand(const Update& update)
{
   Command command{"update", {update.file}};
   if (update.skipPastUpdates)
      command.args.push_back(kSkipPastUpdates);
   std::ostringstream os;
   os.imbue(std::locale::classic());
   os << std::fixed << std::setprecision(update.counter ? 0 : 6);
   for (const UpdateValue& value : update.values)
   {
      os.str(std::string());
      os << value.time;
      for (double number : value.values)
      {
         os << ":";
         if (std::isfinite(number))
            os << number;
         else
            os << "U";
      }
      command.args.push_back(os.str());
   }
   return command;
}

const char* const kSkipPastUpdates = "--skip-past-updates";
const char* const kLockRefusal = "could not lock RRD";

// The first delay is capped at max, then doubled once for each refusal after the first, never
// above max. With 100 and 1000 ms, refusals 1 to 5 give 100, 200, 400, 800, 1000; zero refusals
// give the first.
std::chrono::milliseconds lockRetryDelay(unsigned refusals, std::chrono::milliseconds first,
                                         std::chrono::milliseconds max)
{
   std::chrono::milliseconds delay = std::min(first, max);
   for (unsigned i = 1; i < refusals && delay < max; ++i)
      delay = delay > max / 2 ? max : delay * 2;
   return delay;
}

// The updates are joined only when both are for one file and one kind, both hold values, and the
// total fits kMaxValuesPerUpdate. Every next time must also be later than the one before it, and
// every value must carry as many readings as the queued last one. On false *pQueued is unchanged;
// on true it is marked skipPastUpdates.
bool joinUpdate(Update* pQueued, const Update& next)
{
   if (pQueued->file != next.file || pQueued->counter != next.counter || pQueued->values.empty() ||
       next.values.empty() || pQueued->values.size() + next.values.size() > kMaxValuesPerUpdate)
      return false;
   std::int64_t lastTime = pQueued->values.back().time;
   for (const UpdateValue& value : next.values)
   {
      if (value.time <= lastTime || value.values.size() != pQueued->values.back().values.size())
         return false;
      lastTime = value.time;
   }
   pQueued->skipPastUpdates = true;
   pQueued->values.insert(pQueued->values.end(), next.values.begin(), next.values.end());
   return true;
}

// One Update per value, each unmarked, so rrdtool takes or refuses each value on its own.
std::vector<Update> splitUpdate(const Update& update)
{
   std::vector<Update> single;
   for (const UpdateValue& value : update.values)
      single.push_back(Update{update.file, update.counter, false, {value}});
   return single;
}

// "scope.name.rrd"; the multi-metric form below gives "scope.rrd".
std::string rrdFileName(const metrics::Metric& metric)
{
   return boost::str(boost::format("%1%.%2%.rrd") % metric.scope % metric.name);
}

std::string rrdFileName(const metrics::MultiMetric& multiMetric)
{
   return boost::str(boost::format("%1%.rrd") % multiMetric.scope);
}

// Returns the first fault met: a leading '-' first, then characters in text order. Empty text has
// no fault.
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

// At most kMaxDataSourceNameLength characters, each an ASCII letter, a digit or '_'; empty text is
// refused.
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

// An empty reason means no fault: false is returned and *pRefused is left alone.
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

// any_of stops at the first refused item, so *pRefused names the scope or the first bad item.
bool findRefusedName(const metrics::MultiMetric& multiMetric, RefusedName* pRefused)
{
   return refuse(multiMetric.scope, fileNamePartFault(multiMetric.scope), pRefused) ||
          std::any_of(multiMetric.data.begin(), multiMetric.data.end(),
                      [pRefused](const metrics::MetricData& item) {
                         return refuse(item.name, dataSourceNameFault(item.name), pRefused);
                      });
}

namespace {

std::string refusalMessage(const std::string& scope, const std::string& why)
{
   return "Metric of scope '" + core::peer_text::forLogLine(scope) + "' not written to RRD: " + why;
}

// A single metric has only one item, so there is nothing to check here.
std::string itemsFault(const metrics::Metric&)
{
   return std::string();
}

// What rrdtool's "create" would refuse, on every post of the group.
std::string itemsFault(const metrics::MultiMetric& multiMetric)
{
   const std::size_t items = multiMetric.data.size();
   if (items == 0)
      return "it has no items";
   if (items > kMaxDataSources)
      return "its " + std::to_string(items) + " values are more than the " +
             std::to_string(kMaxDataSources) + " data sources a file may have";
   // A duplicate shows when the set's insert fails; the first repeated name is the one reported.
   std::set<std::string> names;
   for (const metrics::MetricData& item : multiMetric.data)
   {
      if (!names.insert(item.name).second)
         return "it has two items named '" + item.name + "'";
   }
   return std::string();
}

// Why a metric whose names may be written still may not be: its file, or
// its time. The scope may be of any length.
template <typename MetricType>
std::string fileFault(const MetricType& metric, const std::string& fileName)
{
   // The checks run in order: items, file-name length, then time. The first fault found is the one
   // returned.
   const std::string why = itemsFault(metric);
   if (!why.empty())
      return why;
   if (fileName.size() > kMaxFileNameLength)
      return "its file name would be " + std::to_string(fileName.size()) +
             " bytes long, more than the " + std::to_string(kMaxFileNameLength) +
             " a file system takes";
   // A not-a-date or infinite time has no seconds to check.
   if (metric.ts.is_special())
      return "its time is not a date";
   const double seconds = core::date_time::secondsSinceEpoch(metric.ts);
   const auto whole = static_cast<std::int64_t>(seconds);
   // Checked apart from the earliest-start test so a time before 1970 gets its own message; whole
   // truncates toward zero.
   if (seconds < 0)
      return "its time (" + std::to_string(whole) + " seconds since 1970) is before 1970";
   if (whole <= kEarliestStart)
      return "its time (" + std::to_string(whole) + " seconds since 1970) is not after " +
             std::to_string(kEarliestStart) + " (30 Dec 1979), the earliest start of an RRD file";
   return std::string();
}

template <typename MetricType> MetricPlan plan(const MetricType& metric)
{
   MetricPlan result;
   RefusedName refused;
   if (findRefusedName(metric, &refused))
   {
      const std::string name = core::peer_text::forLogLine(refused.name);
      result.message = refusalMessage(metric.scope, "the name '" + name + "' " + refused.reason);
      result.logKey = "name " + name;
      return result;
   }

   const std::string fileName = rrdFileName(metric);
   const std::string why = fileFault(metric, fileName);
   if (!why.empty())
   {
      result.message = refusalMessage(metric.scope, why);
      result.logKey = "file " + core::peer_text::forLogLine(fileName);
      return result;
   }

   result.fileName = fileName;
   result.action = MetricPlan::Action::Write;
   return result;
}

} // anonymous namespace

// Both overloads only forward to the shared plan template.
MetricPlan planMetric(const metrics::Metric& metric)
{
   return plan(metric);
}

MetricPlan planMetric(const metrics::MultiMetric& multiMetric)
{
   return plan(multiMetric);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
