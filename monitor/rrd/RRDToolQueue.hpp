// The commands waiting to be written to rrdtool, first in, first out, and
// bounded. When it is full the oldest "update" makes room, never a "create"
// whose file's updates wait behind it (that would lose every one of them); an
// update of a file whose update is still queued joins it (joinUpdate). A
// plain value owned by the rrdtool session, on the service thread.
#ifndef VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP
#define VEXMOOR_MONITOR_RRD_RRDTOOL_QUEUE_HPP

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include <monitor/rrd/RRDToolCommands.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

struct QueuedCommand
{
   Command command;
   ResponseCallback callback;
};

class RRDToolQueue
{
public:
   // About a minute and a half of a busy machine's metrics at rrdtool's pace;
   // 40 MB at the most.
   static constexpr std::size_t kMaxCommands = 100000;

   explicit RRDToolQueue(std::size_t maxCommands = kMaxCommands);

   // Appends the command, or joins it onto a queued update of its file, in
   // which case its callback is not kept: the joined command is answered
   // once, through the callback of the first. When the queue is full the
   // oldest update leaves (the oldest command when no update is queued) and
   // is handed back for its callback to be told.
   std::optional<QueuedCommand> push(const Command& command, const ResponseCallback& callback);

   // The oldest command; the queue must not be empty.
   QueuedCommand pop();
   // Everything, oldest first; the queue is empty afterwards.
   std::deque<QueuedCommand> takeAll();

   bool empty() const { return entries_.empty(); }
   std::size_t size() const { return entries_.size(); }
   std::size_t maxCommands() const { return maxCommands_; }

private:
   using Entry = std::list<QueuedCommand>::iterator;

   QueuedCommand take(Entry entry);

   std::size_t maxCommands_;
   std::list<QueuedCommand> entries_;
   // The queued updates, oldest first: the ones to drop first.
   std::deque<Entry> updates_;
   // Per file, the queued update that a later one may join; none once a
   // "create" of the file is queued after it.
   std::unordered_map<std::string, Entry> joinable_;
};

} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
