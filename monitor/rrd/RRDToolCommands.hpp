// The text of the rrdtool pipe protocol as the RRD backend speaks it: the
// "cd", "create" and "update" command lines, the names allowed to reach
// them, and the reading of one reply line. Pure functions of their
// arguments and plain values, so any thread may use them.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_COMMANDS_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_COMMANDS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
std::string commandText(const Command& command);

// What an error that rrdtool answered a command with stands for, told from
// its text (rrdtool 1.7). A repeat or a refusal is the peer's: it sent a
// value the file cannot take. Everything else is a failure of the system
// the daemon runs on, whatever was posted: a file locked by another process,
// the errno texts of a full disk and its like (one kind each), a file gone
// (the backend makes every file it writes, so a file missing under an
// update was removed or never made), and any text not known here.
enum class Fault : std::uint8_t
{
   None,
   // An OK reply of a form not understood: rrdtool did what it was asked.
   OddOk,
   // "... (minimum one second step)": not later than the file's last update.
   Repeat,
   // A value, or a number of values, that the file cannot take.
   Refused,
   // kLockRefusal: tried again, never given up for it.
   Locked,
   NoSpace,
   IoError,
   ReadOnly,
   Permission,
   Quota,
   TooLarge,
   NoMemory,
   TooManyFiles,
   FileGone,
   // A reply not understood, or an error text not known here.
   Other
};

// The fault of an error text: Fault::None for the empty text.
Fault faultOf(const std::string& error);
// True when rrdtool did what the command asked (None, OddOk).
bool isApplied(Fault fault);
// True for the failures of the system (Locked and after), false for what
// the peer sent and for success.
bool isOperational(Fault fault);
// How the log names a failure of the system: "the file system is full"...
const char* faultText(Fault fault);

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
   // lost with its child.
   bool answered = true;
   // The values it carried are given up, counted and logged by the session:
   // every command not answered, and those answered with a failure of the
   // system (or a "create" answered OK that made no file). Its submitter
   // logs nothing more of it.
   bool givenUp = false;
   // What the error stands for.
   Fault fault = Fault::None;
};

// Fills error, user and system of the response from one reply line (without
// its newline): "OK u:<s.cc> s:<s.cc>..." or "ERROR: <text>".
void readReplyLine(const std::string& line, CommandResponse* pResponse);

// "cd" with the directory quoted as one word. rrdtool splits a pipe line at
// blanks and honours single and double quotes but no escapes: double
// quotes, or single ones when the path holds a double quote. False when the
// path cannot be one word of one line: it holds both quote kinds, or a
// control byte.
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

// The earliest start of a file that rrdtool takes as a time: a number up to
// 315360000 it reads as something else (a month, an hour of today) or
// refuses. A file takes only values later than its start, so no file can
// take a value at or before this time.
constexpr std::int64_t kEarliestStart = 315360001;

// Where a new file begins: before the earliest of the values queued for it
// when its "create" is written, and never after ten seconds before it was
// asked for (what rrdtool itself would choose were the "create" run at
// once); never before kEarliestStart. Times in seconds since 1970. rrdtool
// takes a file's first values only when they are later than its start: a
// start taken when the file is asked for would refuse every value older
// than that, such as one posted with a fixed time, and a start taken when
// rrdtool gets to it, on a busy machine long after the values queued behind
// it were taken, would refuse them all.
std::int64_t createStart(std::int64_t askedAt, std::optional<std::int64_t> earliestValue);

// A new file as it waits to be made: its line is written only once its
// start is known.
struct Create
{
   std::string file;
   std::vector<std::string> dataSources;
   FileLayout layout;
   // When the file was asked for, in seconds since 1970.
   std::int64_t askedAt = 0;
   // The earliest value queued for the file when the line was written last.
   std::optional<std::int64_t> earliestValue;

   std::int64_t start() const { return createStart(askedAt, earliestValue); }
};

// "create <file> --step <step> --start <start> <data sources> <archives>".
Command createCommand(const std::string& fileName, const std::vector<std::string>& dataSources,
                      const FileLayout& layout, std::int64_t start);
// The same for the file, from its start(), made in newFiles (a name within
// the RRD directory).
Command createCommand(const Create& create, const std::string& newFiles);

// The subdirectory of the RRD directory where new files are made, open to
// the daemon's user alone; each is moved into place once it has its final
// mode. rrdtool makes a file 0644 whatever the file-creation mask, and
// another user who opened it before its mode was set would keep it open,
// and could hold its lock, for as long as he liked. Where anything but a
// directory of the daemon's own stands at this name, one of a fresh name
// beginning so is made instead (RRDToolBacklog::prepareNewFiles). No file of
// a metric can be named so: their names end in ".rrd".
extern const char* const kNewFileDirectory;

// One value of an update, "<time>:<v>[:<v>...]" on the line: a metric's (or
// a group's) time in whole seconds and its numbers.
struct UpdateValue
{
   std::int64_t time = 0;
   std::vector<double> values;
};

// An "update" of one file, held as numbers until it is written: a later
// value of the file joins it by its time, and a refused line is sent again
// value by value, with nothing read back from text.
struct Update
{
   std::string file;
   // Written rounded to whole numbers, as a counter takes them; else with 6
   // decimals.
   bool counter = false;
   // Written with kSkipPastUpdates (see joinUpdate).
   bool skipPastUpdates = false;
   std::vector<UpdateValue> values;
};

// One value: the time truncated to whole seconds (rrdtool keeps 64-bit
// times, so a time past 2038 is kept as it is), counter when the type's
// rrdType is "COUNTER".
Update makeUpdate(const std::string& fileName, const boost::posix_time::ptime& time,
                  const std::string& type, const std::vector<double>& values);
// "update <file> [--skip-past-updates] <time>:<value>..." with each value
// with 6 decimals, or rounded to a whole number for a counter; a value that
// is not finite is written as unknown ("U").
Command updateCommand(const Update& update);

// The most values one "update" carries when queued updates of a file are
// joined: about ten of them cost rrdtool what one costs alone, and the bound
// keeps a line (and the queue that holds it) small.
constexpr std::size_t kMaxValuesPerUpdate = 16;
// Makes rrdtool skip a value that is not later than the file's last update,
// where it would otherwise refuse it together with every value after it.
// rrdtool has it since 1.5; an older one refuses the line as a whole ("invalid
// option"), having changed nothing, and its values then go again one by one
// (splitUpdate), so that it costs lines but no value.
extern const char* const kSkipPastUpdates;

// rrdtool's whole error text when another process holds a lock on the file:
// 1.7 takes fcntl locks without waiting (F_SETLK), a shared one to read
// (xport, fetch, lastupdate, info) and an exclusive one to update, and
// refuses before it has read or changed anything, so the same command may
// simply be tried again, for as long as the lock is held.
extern const char* const kLockRefusal;
// The pause before the next try of what was refused for a lock, after
// refusals refusals: first, doubled at each further refusal, at most max.
std::chrono::milliseconds lockRetryDelay(unsigned refusals, std::chrono::milliseconds first,
                                         std::chrono::milliseconds max);

// Joins next onto the queued update of the same file when rrdtool takes them
// together as it would one after the other: the same kind and number of
// numbers, later times, room for them all. A joined update carries
// kSkipPastUpdates, so that a value rrdtool would refuse on its own (not
// later than the file's last update) costs only itself. False, and nothing
// changed, otherwise.
bool joinUpdate(Update* pQueued, const Update& next);
// rrdtool applies the values of a line up to the first it refuses and drops
// the rest: the values of a refused line, each as an update of its own, so
// that sent again in order, each one already applied is refused as not later
// than the last update ("minimum one second step", a refusal that is not
// logged), the refused one is refused alone, and the rest land. They go
// without kSkipPastUpdates, which an older rrdtool lacks.
std::vector<Update> splitUpdate(const Update& update);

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

// The most data sources of one file: a group of more is refused, as 1,000
// items made a file of 1.2 GB that kept rrdtool busy for seconds.
constexpr std::size_t kMaxDataSources = 64;
// The longest file name (in bytes) that Linux file systems take (NAME_MAX).
constexpr std::size_t kMaxFileNameLength = 255;

struct MetricPlan
{
   enum class Action
   {
      Refuse,
      Write
   };
   Action action = Action::Refuse;
   // A refusal's log message (peer text made safe), logged once per key: the
   // refused name, or the file (each cut to a bounded length).
   std::string message;
   std::string logKey;
   // The file to write, a single name within the RRD directory.
   std::string fileName;
};

// Whether the metric may be written, from the metric alone, so that nothing
// is built or looked at for one refused. Refused, in this order: for a name
// that may not reach rrdtool; for a group that rrdtool would refuse to make
// a file of (no items, an item name twice, more data sources than a file may
// have); for a file name longer than a file system takes; for a time before
// 1970 (rrdtool would read a negative time as an option), or not after
// kEarliestStart (no file can take it).
MetricPlan planMetric(const metrics::Metric& metric);
MetricPlan planMetric(const metrics::MultiMetric& multiMetric);

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
