// The commands waiting to be written to rrdtool, bounded in what they hold,
// and handed out one file at a time: a file's next command leaves only once
// its previous one is done (released), so that a command tried again never
// falls behind a later one of its file; across files, the oldest leaves
// first. A plain value owned by the rrdtool session's backlog, on the
// service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

// Which of the submitter's few reactions a command's response calls for. The
// session keeps this value with the command, in place of a function, and
// hands it back with the response to the one handler its owner gave it; it
// does nothing else with it. The RRD backend's two:
enum class Reaction : std::uint8_t
{
   // The response to a file's "create": the file's "create" is no longer
   // on its way, and a refusal is logged.
   Create,
   // The response to an "update": a refusal is logged.
   Update
};

// Called with every response: the reply, or an unanswered one for a command
// dropped or lost, together with the reaction the command was submitted with.
using ResponseHandler = std::function<void(Reaction, const CommandResponse&)>;

// A command as it waits to be written: any command given as its line, an
// update held as numbers, or a new file whose start is chosen when its line
// is written.
struct QueuedCommand
{
   // A new file is held apart: every queued command is as large as the
   // largest of the three, and files are made once where values come many
   // times.
   std::variant<Command, Update, std::shared_ptr<Create>> body;
   Reaction reaction = Reaction::Update;

   // The update held as numbers; null for anything else.
   const Update* update() const { return std::get_if<Update>(&body); }
   Update* update() { return std::get_if<Update>(&body); }
   // The new file; null for anything else.
   Create* create() const;
   // A "create", held as a Create or as its line.
   bool makesFile() const;
   // The line to write; a new file is made in newFiles.
   Command line(const std::string& newFiles = kNewFileDirectory) const;
   // The file it works on (its first argument), by which the queue keeps a
   // file's commands in order; empty for a command without arguments.
   const std::string& file() const;
   // The values it carries: one for each time of an update, none for the
   // rest. What is lost is counted in these.
   std::size_t valueCount() const;
   // What it counts for in the queue's bound: an update its values; a
   // "create" one for its file and one for each data source, whose
   // definitions it holds as an update holds numbers (a "create" of one
   // data source and a long name takes 1.3 KB, one of 64 some 7 KB); anything
   // else one.
   std::size_t weight() const;
};

class RRDToolQueue
{
public:
   using Clock = std::chrono::steady_clock;

   // The most values queued (weights, see QueuedCommand::weight): about a
   // minute and a half of a busy machine's metrics at rrdtool's pace. One
   // takes 0.5 KB for a single metric with a short name, and at the most
   // 1.5 KB, for a group of 64 items in a file of its own whose name is 255
   // bytes long: 50 to 150 MB when full (bench/rrd_queue_memory.cpp).
   static constexpr std::size_t kMaxValues = 100000;

   // The pause after a file's first lock refusal, doubled at each further
   // one up to the ceiling: a chart's reader holds the lock for
   // milliseconds, and a file locked for long is tried again once a second.
   static constexpr std::chrono::milliseconds kFirstLockRetryDelay{10};
   static constexpr std::chrono::milliseconds kMaxLockRetryDelay{1000};

   explicit RRDToolQueue(std::size_t maxValues = kMaxValues,
                         std::chrono::milliseconds firstLockRetryDelay = kFirstLockRetryDelay,
                         std::chrono::milliseconds maxLockRetryDelay = kMaxLockRetryDelay);

   // Appends the command, or joins an update held as numbers onto the last
   // queued command of its file when that is one too and is not waiting out
   // a lock; the joined command is answered once, with the reaction of the
   // first. What would pass the bound makes room first: the oldest updates
   // leave (the oldest commands when no update is queued: dropping a
   // "create" would lose every update of its file behind it), and are handed
   // back, oldest first, for their submitters to be told. A command heavier
   // than the bound is queued alone.
   std::vector<QueuedCommand> push(QueuedCommand queued);

   // True when some queued command's file is neither held nor waiting out a
   // lock.
   bool ready() const { return !ready_.empty(); }
   // The oldest command whose file is neither held nor waiting out a lock;
   // ready() must be true. Its file is held from now on: nothing more of it
   // leaves until release (or waitOutLock). Its place in the queue's order
   // goes to *pSequence, for waitOutLock.
   QueuedCommand pop(std::uint64_t* pSequence = nullptr);
   // The file's last command is done, and not refused for a lock: its next
   // one may leave.
   void release(const std::string& file);

   // The command taken last from its file (pop gave its sequence) was
   // refused because another process holds the file's lock: it goes back in
   // front of its file's commands, in its old place in the queue's order,
   // and none of them leaves until the pause after this refusal has passed
   // (endLockWaits). It counts against the bound meanwhile; it joins
   // nothing, and nothing joins it. Returns the end of the pause.
   Clock::time_point waitOutLock(std::uint64_t sequence, QueuedCommand queued,
                                 Clock::time_point now);
   // The pauses ended at now: their files' commands may leave. Returns the
   // end of the earliest pause still running.
   std::optional<Clock::time_point> endLockWaits(Clock::time_point now);
   std::optional<Clock::time_point> nextLockWaitEnd() const;

   // The files waiting out a lock, told by the one locked longest.
   struct LockedFiles
   {
      std::size_t files = 0;
      // Of all of them.
      std::size_t values = 0;
      std::string longest;
      // When its lock was first refused, how often, and its values waiting.
      Clock::time_point since;
      unsigned refusals = 0;
      std::size_t longestValues = 0;
   };
   LockedFiles lockedFiles() const;
   // Files waiting out a lock now.
   std::size_t lockedFileCount() const { return lockWaits_.size(); }

   // The earliest time of the values of the file's queued updates held as
   // numbers, if there are any.
   std::optional<std::int64_t> earliestTime(const std::string& file) const;
   // Everything queued of the file, oldest first; a held file stays held.
   std::vector<QueuedCommand> takeFile(const std::string& file);
   // Everything queued, oldest first; the queue is empty afterwards, and
   // held files stay held until released.
   std::deque<QueuedCommand> takeAll();

   bool empty() const { return order_.empty(); }
   // Queued commands.
   std::size_t size() const { return order_.size(); }
   // The values of every queued command.
   std::size_t valueCount() const { return values_; }
   // The weights of every queued command, which the bound limits.
   std::size_t weight() const { return weight_; }
   std::size_t maxValues() const { return maxValues_; }

private:
   struct Item
   {
      std::uint64_t sequence;
      QueuedCommand queued;
   };
   // A file's turn: its oldest command may leave (Free); one of its
   // commands has left and is not done (Held, until release); or its oldest
   // command waits out a lock (Waiting, until endLockWaits; see locks_).
   enum class Turn
   {
      Free,
      Held,
      Waiting
   };
   // The queued commands of one file, oldest first.
   struct Line
   {
      std::list<Item> items;
      Turn turn = Turn::Free;
   };
   // A file whose lock another process holds, from its first refusal until
   // a command of it is answered otherwise; kept apart from the lines, as
   // few files are ever locked.
   struct LockWait
   {
      Clock::time_point since;
      Clock::time_point until;
      unsigned refusals = 0;
   };
   struct Position
   {
      Line* line;
      std::list<Item>::iterator item;
   };

   void moveTo(Line& line, Turn next);
   // The item's command weighs weight (QueuedCommand::weight).
   void insert(Line& line, std::list<Item>::iterator before, Item item, std::size_t weight);
   QueuedCommand take(std::uint64_t sequence);
   void forgetIfIdle(const std::string& file, const Line& line);

   std::size_t maxValues_;
   const std::chrono::milliseconds firstLockRetryDelay_;
   const std::chrono::milliseconds maxLockRetryDelay_;
   std::uint64_t nextSequence_ = 0;
   // Files with queued commands, held, or waiting out a lock; elements keep
   // their address.
   std::unordered_map<std::string, Line> lines_;
   // The files refused for a lock, and those waiting it out now, by the end
   // of their pause.
   std::unordered_map<std::string, LockWait> locks_;
   std::set<std::pair<Clock::time_point, std::string>> lockWaits_;
   // Every queued command by age, the queued updates among them (the first
   // to be dropped), and the first command of each file not blocked (the
   // ones that may leave).
   std::map<std::uint64_t, Position> order_;
   std::set<std::uint64_t> updates_;
   std::set<std::uint64_t> ready_;
   std::size_t values_ = 0;
   std::size_t weight_ = 0;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
