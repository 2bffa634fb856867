// The commands waiting to be written to rrdtool, bounded in what they hold,
// and handed out one file at a time: a file's next command leaves only once
// its previous one is done (released), so that a command tried again never
// falls behind a later one of its file; across files, the oldest leaves
// first. When the queue is full the oldest updates make room, never a
// "create" whose file's updates wait behind it (that would lose every one of
// them); an update of a file whose last queued command is an update joins it
// (joinUpdate). A plain value owned by the rrdtool session's backlog, on the
// service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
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

// A command as it waits to be written: a "create" (or any command given) as
// its line, or an update held as numbers.
struct QueuedCommand
{
   std::variant<Command, Update> body;
   Reaction reaction = Reaction::Update;

   // The update held as numbers; null for a command held as its line.
   const Update* update() const { return std::get_if<Update>(&body); }
   Update* update() { return std::get_if<Update>(&body); }
   // The line to write.
   Command line() const;
   // The file it works on (its first argument), by which the queue keeps a
   // file's commands in order; empty for a command without arguments.
   const std::string& file() const;
   // The values it carries: one for each time of an update, none for the
   // rest. What is lost is counted in these.
   std::size_t valueCount() const;
   // What it counts for in the queue's bound: an update its values; a
   // "create" one for its file and one for each data source, whose
   // definitions it holds as an update holds numbers (a "create" of one
   // data source and a long name takes 2 KB, one of 64 some 8 KB); anything
   // else one.
   std::size_t weight() const;
};

class RRDToolQueue
{
public:
   // The most values queued (weights, see QueuedCommand::weight): about a
   // minute and a half of a busy machine's metrics at rrdtool's pace. One
   // takes 0.5 KB for a single metric with a short name, and at the most
   // 1.5 KB, for a group of 64 items in a file of its own whose name is 255
   // bytes long: 50 to 150 MB when full (bench/rrd_queue_memory.cpp).
   static constexpr std::size_t kMaxValues = 100000;

   explicit RRDToolQueue(std::size_t maxValues = kMaxValues);

   // Appends the command, or joins an update held as numbers onto the last
   // queued command of its file when that is one too, in which case its
   // reaction is not kept: the joined command is answered once, with the
   // reaction of the first. What would pass the bound makes room first: the
   // oldest updates leave (the oldest commands when no update is queued),
   // and are handed back, oldest first, for their submitters to be told. A
   // command heavier than the bound is queued alone.
   std::vector<QueuedCommand> push(QueuedCommand queued);

   // True when some queued command's file is not held.
   bool ready() const { return !ready_.empty(); }
   // The oldest command whose file is not held; ready() must be true. Its
   // file is held from now on: nothing more of it leaves until release.
   QueuedCommand pop();
   // The file's last command is done; its next one may leave.
   void release(const std::string& file);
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
   // The queued commands of one file, oldest first.
   struct Line
   {
      std::list<Item> items;
      bool held = false;
   };
   struct Position
   {
      Line* line;
      std::list<Item>::iterator item;
   };

   QueuedCommand take(std::uint64_t sequence);
   void forgetIfIdle(const std::string& file, const Line& line);

   std::size_t maxValues_;
   std::uint64_t nextSequence_ = 0;
   // Files with queued commands or held; elements keep their address.
   std::unordered_map<std::string, Line> lines_;
   // Every queued command by age, the queued updates among them (the first
   // to be dropped), and the first command of each file not held (the ones
   // that may leave).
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
