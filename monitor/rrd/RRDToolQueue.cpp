#include <monitor/rrd/RRDToolQueue.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace {

bool isUpdate(const QueuedCommand& queued)
{
   const Command* pLine = std::get_if<Command>(&queued.body);
   return !pLine || pLine->command == "update";
}

} // anonymous namespace

Command QueuedCommand::line() const
{
   const Update* pUpdate = update();
   return pUpdate ? updateCommand(*pUpdate) : std::get<Command>(body);
}

const std::string& QueuedCommand::file() const
{
   static const std::string none;
   if (const Update* pUpdate = update())
      return pUpdate->file;
   const Command& command = std::get<Command>(body);
   return command.args.empty() ? none : command.args[0];
}

std::size_t QueuedCommand::valueCount() const
{
   const Update* pUpdate = update();
   return pUpdate ? pUpdate->values.size() : 0;
}

std::size_t QueuedCommand::weight() const
{
   if (const Update* pUpdate = update())
      return std::max<std::size_t>(pUpdate->values.size(), 1);
   const Command& command = std::get<Command>(body);
   if (command.command != "create")
      return 1;
   const auto dataSources =
       std::count_if(command.args.begin(), command.args.end(), [](const std::string& arg) {
          return boost::algorithm::starts_with(arg, "DS:");
       });
   return 1 + static_cast<std::size_t>(dataSources);
}

RRDToolQueue::RRDToolQueue(std::size_t maxValues) : maxValues_(maxValues) {}

std::vector<QueuedCommand> RRDToolQueue::push(QueuedCommand queued)
{
   // Room first, and the file's line looked up after: dropping may forget
   // a line, or the command the new one would have joined.
   std::vector<QueuedCommand> dropped;
   const std::size_t weight = queued.weight();
   while (!order_.empty() && weight_ + weight > maxValues_)
      dropped.push_back(take(updates_.empty() ? order_.begin()->first : *updates_.begin()));

   const std::string& file = queued.file();
   if (const Update* pUpdate = queued.update())
   {
      // Only onto the last command of the file: joining past a "create"
      // would move the value before the file it belongs to.
      auto line = lines_.find(file);
      if (line != lines_.end() && !line->second.items.empty())
      {
         Update* pLast = line->second.items.back().queued.update();
         if (pLast && joinUpdate(pLast, *pUpdate))
         {
            values_ += queued.valueCount();
            weight_ += weight;
            return dropped;
         }
      }
   }

   Line& line = lines_[file];
   const std::uint64_t sequence = nextSequence_++;
   const bool update = isUpdate(queued);
   values_ += queued.valueCount();
   weight_ += weight;
   line.items.push_back(Item{sequence, std::move(queued)});
   order_.emplace(sequence, Position{&line, std::prev(line.items.end())});
   if (update)
      updates_.insert(sequence);
   if (!line.held && line.items.size() == 1)
      ready_.insert(sequence);
   return dropped;
}

QueuedCommand RRDToolQueue::pop()
{
   const std::uint64_t sequence = *ready_.begin();
   ready_.erase(ready_.begin());
   order_.at(sequence).line->held = true;
   return take(sequence);
}

void RRDToolQueue::release(const std::string& file)
{
   auto found = lines_.find(file);
   if (found == lines_.end() || !found->second.held)
      return;
   Line& line = found->second;
   line.held = false;
   if (!line.items.empty())
      ready_.insert(line.items.front().sequence);
   forgetIfIdle(file, line);
}

std::deque<QueuedCommand> RRDToolQueue::takeAll()
{
   std::deque<QueuedCommand> all;
   for (auto& entry : order_)
      all.push_back(std::move(entry.second.item->queued));
   order_.clear();
   values_ = 0;
   weight_ = 0;
   updates_.clear();
   ready_.clear();
   for (auto line = lines_.begin(); line != lines_.end();)
   {
      line->second.items.clear();
      line = line->second.held ? std::next(line) : lines_.erase(line);
   }
   return all;
}

QueuedCommand RRDToolQueue::take(std::uint64_t sequence)
{
   auto found = order_.find(sequence);
   const Position position = found->second;
   order_.erase(found);
   updates_.erase(sequence);

   Line& line = *position.line;
   const bool first = position.item == line.items.begin();
   QueuedCommand taken = std::move(position.item->queued);
   values_ -= taken.valueCount();
   weight_ -= taken.weight();
   line.items.erase(position.item);
   if (first && !line.held)
   {
      ready_.erase(sequence);
      if (!line.items.empty())
         ready_.insert(line.items.front().sequence);
   }
   forgetIfIdle(taken.file(), line);
   return taken;
}

void RRDToolQueue::forgetIfIdle(const std::string& file, const Line& line)
{
   if (line.items.empty() && !line.held)
      lines_.erase(file);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
