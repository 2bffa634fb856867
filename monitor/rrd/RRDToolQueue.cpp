#include <monitor/rrd/RRDToolQueue.hpp>

#include <utility>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace {

bool isUpdate(const Command& command)
{
   return command.command == "update" && !command.args.empty();
}

} // anonymous namespace

RRDToolQueue::RRDToolQueue(std::size_t maxCommands) : maxCommands_(maxCommands) {}

std::optional<QueuedCommand> RRDToolQueue::push(const Command& command,
                                                const ResponseCallback& callback)
{
   const std::string& file = command.args.empty() ? std::string() : command.args[0];
   if (isUpdate(command))
   {
      auto joinable = joinable_.find(file);
      if (joinable != joinable_.end() && joinUpdate(&joinable->second->command, command))
         return std::nullopt;
   }
   else if (command.command == "create")
   {
      // An update queued before the create must stay before it.
      joinable_.erase(file);
   }

   std::optional<QueuedCommand> dropped;
   if (entries_.size() >= maxCommands_ && !entries_.empty())
      dropped = take(updates_.empty() ? entries_.begin() : updates_.front());

   const Entry entry = entries_.insert(entries_.end(), QueuedCommand{command, callback});
   if (isUpdate(command))
   {
      updates_.push_back(entry);
      joinable_[file] = entry;
   }
   return dropped;
}

QueuedCommand RRDToolQueue::pop()
{
   return take(entries_.begin());
}

std::deque<QueuedCommand> RRDToolQueue::takeAll()
{
   std::deque<QueuedCommand> all(std::make_move_iterator(entries_.begin()),
                                 std::make_move_iterator(entries_.end()));
   entries_.clear();
   updates_.clear();
   joinable_.clear();
   return all;
}

QueuedCommand RRDToolQueue::take(Entry entry)
{
   // Updates leave in the order they came, whether written or dropped, so
   // one that leaves is always the oldest of them.
   if (!updates_.empty() && updates_.front() == entry)
   {
      updates_.pop_front();
      auto joinable = joinable_.find(entry->command.args[0]);
      if (joinable != joinable_.end() && joinable->second == entry)
         joinable_.erase(joinable);
   }
   QueuedCommand taken = std::move(*entry);
   entries_.erase(entry);
   return taken;
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
