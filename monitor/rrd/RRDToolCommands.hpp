// The text of the rrdtool pipe protocol as the RRD backend speaks it: the
// "cd", "create" and "update" command lines, the names allowed to reach
// them, and the reading of one reply line. Pure functions of their
// arguments and plain values, so any thread may use them.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_COMMANDS_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_COMMANDS_HPP

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <monitor/metrics/Metric.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// One line for rrdtool: the word, then each argument as one word.
struct Command
{
   std::string command;
   std::vector<std::string> args;
};

// The word, one blank, the arguments joined by single blanks; nothing is
// quoted here, so every argument must already be one word to rrdtool.
std::ostream& operator<<(std::ostream& os, const Command& command);
std::string commandText(const Command& command);

struct CommandResponse
{
   Command command;
   // Empty on success; rrdtool's error text, a description of a reply that
   // could not be read, or why the command never got a reply.
   std::string error;
   // From an OK reply, in whole milliseconds.
   boost::posix_time::time_duration user;
   boost::posix_time::time_duration system;
   // False when the command left the queues without a reply line: dropped
   // from a full queue or while the RRD directory cannot be entered, or
   // lost with its child. Such losses are logged by the session as counts.
   bool answered = true;
};

using ResponseCallback = std::function<void(CommandResponse)>;

// Fills error, user and system of the response from one reply line (without
// its newline): "OK u:<s.cc> s:<s.cc>..." or "ERROR: <text>".
void readReplyLine(const std::string& line, CommandResponse* pResponse);

// rrdtool splits a pipe line at blanks and honours single and double quotes
// but no escapes. Quotes text as one word: double quotes, or single ones
// when the text holds a double quote. False when the text cannot be one
// word of one line: it holds both quote kinds, or a control byte.
bool quoteArgument(const std::string& text, std::string* pQuoted);

// "cd" with the directory quoted; false when it cannot be quoted.
bool cdCommand(const std::string& directory, Command* pCommand);

// Fixed when a file is created and never revised.
struct FileLayout
{
   // Seconds per primary data point.
   int step = 60;
   // Seconds without an update after which a data source reads unknown.
   int heartbeat = 300;
   int stepRows = 43200;
   int fiveMinuteRows = 25920;
   int hourRows = 8760;
   int dayRows = 1825;
};

// "COUNTER" for the type "counter" in any case, else "GAUGE".
std::string rrdType(const std::string& type);
// "DS:<name>:<rrdType>:<heartbeat>:U:<max>", the maximum 10^15 for a
// counter and unlimited ("U") otherwise.
std::string dsArg(const std::string& name, const std::string& type, int heartbeat);
// The ten "RRA:..." texts: one-step averages, then average, minimum and
// maximum over five minutes, an hour and a day.
std::vector<std::string> archiveArgs(const FileLayout& layout);

Command createCommand(const std::string& fileName, const std::vector<std::string>& dataSources,
                      const FileLayout& layout);
// "<time>:<value>..." with the time in whole seconds (truncated) and the
// values with 6 decimals, or rounded to whole numbers for a counter; a value
// that is not finite is written as unknown ("U").
Command updateCommand(const std::string& fileName, const boost::posix_time::ptime& time,
                      const std::string& type, const std::vector<double>& values);

// "<scope>.<name>.rrd" and "<scope>.rrd".
std::string rrdFileName(const metrics::Metric& metric);
std::string rrdFileName(const metrics::MultiMetric& multiMetric);

// Why the text may not be part of a file name on an rrdtool line (it would
// leave the directory, split the line or a word, add a field to a graph
// definition, or read as an option), or empty text when it may.
std::string fileNamePartFault(const std::string& text);
// Why rrdtool would refuse the data-source name (1 to 19 letters, digits and
// "_"), or empty text when it takes it.
std::string dataSourceNameFault(const std::string& name);

struct RefusedName
{
   std::string name;
   std::string reason;
};

// The first name of the metric that may not reach rrdtool: the scope, then
// the name or each item's name. False when all of them may.
bool findRefusedName(const metrics::Metric& metric, RefusedName* pRefused);
bool findRefusedName(const metrics::MultiMetric& multiMetric, RefusedName* pRefused);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
