/*
 * Keeps each file's commands in a list of its own (lines_) and indexes every one by sequence:
 * order_ for age, updates_ for which to drop first, and ready_ for the front command of each Free
 * file. push makes room, then joins or appends; pop hands out the oldest ready command and holds
 * its file until release or waitOutLock. Every removal goes through take, which keeps values_,
 * weight_ and ready_ in step. forgetIfIdle drops a line once it is empty and not held.
 */
#include <monitor/rrd/RRDToolQueue.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include <core/PhaseSteps.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace {

// An update is either held as numbers or given as a line whose word is "update"; both go into
// updates_, so both are dropped before any "create".
bool isUpdate(const QueuedCommand& queued)
{
   const Command* pLine = std::get_if<Command>(&queued.body);
   return !pLine ? queued.update() != nullptr : pLine->command == "update";
}

} // anonymous namespace

// A Create's line is built only here, so its start comes from the earliestValue it holds at the
// moment the line is written.
Command QueuedCommand::line(const std::string& newFiles) const
{
   if (const Update* pUpdate = update())
      return updateCommand(*pUpdate);
   if (const Create* pCreate = create())
      return createCommand(*pCreate, newFiles);
   return std::get<Command>(body);
}

// The Create is reached through the shared_ptr, so a const QueuedCommand still yields a Create
// that can be changed.
Create* QueuedCommand::create() const
{
   const std::shared_ptr<Create>* ppCreate = std::get_if<std::shared_ptr<Create>>(&body);
   return ppCreate ? ppCreate->get() : nullptr;
}

bool QueuedCommand::makesFile() const
{
   const Command* pLine = std::get_if<Command>(&body);
   return pLine ? pLine->command == "create" : create() != nullptr;
}

const std::string& QueuedCommand::file() const
{
   // A static empty string lets a command without arguments return a reference that outlives the
   // call.
   static const std::string none;
   if (const Update* pUpdate = update())
      return pUpdate->file;
   if (const Create* pCreate = create())
      return pCreate->file;
   const Command& command = std::get<Command>(body);
   return command.args.empty() ? none : command.args[0];
}

std::size_t QueuedCommand::valueCount() const
{
   const Update* pUpdate = update();
   return pUpdate ? pUpdate->values.size() : 0;
}

// An update of 3 values weighs 3, and one of none weighs 1; a "create" line with two "DS:"
// arguments weighs 3.
std::size_t QueuedCommand::weight() const
{
   if (const Update* pUpdate = update())
      return std::max<std::size_t>(pUpdate->values.size(), 1);
   if (const Create* pCreate = create())
      return 1 + pCreate->dataSources.size();
   const Command& command = std::get<Command>(body);
   if (command.command != "create")
      return 1;
   const auto dataSources =
       std::count_if(command.args.begin(), command.args.end(), [](const std::string& arg) {
          return boost::algorithm::starts_with(arg, "DS:");
       });
   return 1 + static_cast<std::size_t>(dataSources);
}

RRDToolQueue::RRDToolQueue(std::size_t maxValues, std::chrono::milliseconds firstLockRetryDelay,
                           std::chrono::milliseconds maxLockRetryDelay)
    : maxValues_(maxValues), firstLockRetryDelay_(firstLockRetryDelay),
      maxLockRetryDelay_(maxLockRetryDelay)
{}

std::vector<QueuedCommand> RRDToolQueue::push(QueuedCommand queued)
{
   // Room first, and the file's line looked up after: dropping may forget
   // a line, or the command the new one would have joined.
   std::vector<QueuedCommand> dropped;
   const std::size_t weight = queued.weight();
   // Stops once the queue is empty, so a command heavier than maxValues_ is queued alone. Example:
   // with a bound of 10, weight_ 9 and a new weight of 3, dropping an oldest update of weight 2
   // leaves 7 + 3 = 10, and the loop ends.
   while (!order_.empty() && weight_ + weight > maxValues_)
      dropped.push_back(take(updates_.empty() ? order_.begin()->first : *updates_.begin()));

   if (const Update* pUpdate = queued.update())
   {
      // Only onto the last command of the file: joining past a "create"
      // would move the value before the file it belongs to. Nor onto one
      // put back to wait out a lock, which goes again as it went.
      auto line = lines_.find(queued.file());
      // No join while the file has a lock entry and only one queued command.
      if (line != lines_.end() && !line->second.items.empty() &&
          !(line->second.items.size() == 1 && locks_.count(queued.file()) > 0))
      {
         Update* pLast = line->second.items.back().queued.update();
         if (pLast && joinUpdate(pLast, *pUpdate))
         {
            // The joined command keeps its own sequence and reaction; only the counters grow.
            values_ += queued.valueCount();
            weight_ += weight;
            return dropped;
         }
      }
   }

   // Creates a Free line when the file has none.
   Line& line = lines_[queued.file()];
   insert(line, line.items.end(), Item{nextSequence_++, std::move(queued)}, weight);
   return dropped;
}

void RRDToolQueue::moveTo(Line& line, Turn next)
{
   // A command leaves, and is done, or is refused for a lock and waits it
   // out before it may leave again.
   static constexpr core::PhaseStep<Turn> kSteps[] = {{Turn::Free, Turn::Held},
                                                      {Turn::Held, Turn::Free},
                                                      {Turn::Held, Turn::Waiting},
                                                      {Turn::Waiting, Turn::Free}};
   core::checkStep(kSteps, line.turn, next, "A file's turn in the rrdtool queue");
   line.turn = next;
   // Entering Free makes the line's front command eligible to leave.
   if (next == Turn::Free && !line.items.empty())
      ready_.insert(line.items.front().sequence);
}

void RRDToolQueue::insert(Line& line, std::list<Item>::iterator before, Item item,
                          std::size_t weight)
{
   const std::uint64_t sequence = item.sequence;
   const bool update = isUpdate(item.queued);
   values_ += item.queued.valueCount();
   weight_ += weight;
   const bool first = before == line.items.begin();
   const auto inserted = line.items.insert(before, std::move(item));
   order_.emplace(sequence, Position{&line, inserted});
   if (update)
      updates_.insert(sequence);
   // A command put in front of a Free line replaces the old front in ready_. Example: front 7 and
   // 3 inserted before it, so 7 leaves ready_ and 3 enters.
   if (first && line.turn == Turn::Free)
   {
      if (line.items.size() > 1)
         ready_.erase(std::next(inserted)->sequence);
      ready_.insert(sequence);
   }
}

QueuedCommand RRDToolQueue::pop(std::uint64_t* pSequence)
{
   // Requires ready(); ready_ is ordered by sequence, so this is the oldest command that may
   // leave.
   const std::uint64_t sequence = *ready_.begin();
   ready_.erase(ready_.begin());
   // Held before take, so take leaves ready_ alone and forgetIfIdle keeps the line for release.
   moveTo(*order_.at(sequence).line, Turn::Held);
   if (pSequence)
      *pSequence = sequence;
   return take(sequence);
}

void RRDToolQueue::release(const std::string& file)
{
   auto found = lines_.find(file);
   // Only a Held file is released; erasing its lock entry makes a later refusal start again from
   // the first pause.
   if (found == lines_.end() || found->second.turn != Turn::Held)
      return;
   locks_.erase(file);
   moveTo(found->second, Turn::Free);
   forgetIfIdle(file, found->second);
}

RRDToolQueue::Clock::time_point
RRDToolQueue::waitOutLock(std::uint64_t sequence, QueuedCommand queued, Clock::time_point now)
{
   // Copied because queued is moved into the line below.
   const std::string file = queued.file();
   Line& line = lines_[file];
   auto found = locks_.find(file);
   if (found == locks_.end())
      found = locks_.emplace(file, LockWait{now, now, 0}).first;
   LockWait& lock = found->second;
   ++lock.refusals;
   // With pauses of 10 and 1000 ms, refusals 1, 2 and 8 give 10, 20 and 1000 ms.
   lock.until = now + lockRetryDelay(lock.refusals, firstLockRetryDelay_, maxLockRetryDelay_);
   // Held to Waiting, so this must follow pop; the line is no longer Free, so insert adds nothing
   // to ready_.
   moveTo(line, Turn::Waiting);
   lockWaits_.emplace(lock.until, file);
   const std::size_t weight = queued.weight();
   // The old sequence keeps the command's age in order_.
   insert(line, line.items.begin(), Item{sequence, std::move(queued)}, weight);
   return lock.until;
}

std::optional<RRDToolQueue::Clock::time_point> RRDToolQueue::endLockWaits(Clock::time_point now)
{
   while (!lockWaits_.empty() && lockWaits_.begin()->first <= now)
   {
      // Every pause in lockWaits_ has a line, since forgetIfIdle erases the pause together with
      // the line.
      Line& line = lines_.at(lockWaits_.begin()->second);
      lockWaits_.erase(lockWaits_.begin());
      moveTo(line, Turn::Free);
   }
   return nextLockWaitEnd();
}

std::optional<RRDToolQueue::Clock::time_point> RRDToolQueue::nextLockWaitEnd() const
{
   if (lockWaits_.empty())
      return std::nullopt;
   return lockWaits_.begin()->first;
}

RRDToolQueue::LockedFiles RRDToolQueue::lockedFiles() const
{
   LockedFiles locked;
   for (const auto& wait : lockWaits_)
   {
      std::size_t values = 0;
      for (const Item& item : lines_.at(wait.second).items)
         values += item.queued.valueCount();
      const LockWait& lock = locks_.at(wait.second);
      ++locked.files;
      locked.values += values;
      // The first file is always taken; after that, only one refused earlier replaces it.
      if (locked.files == 1 || lock.since < locked.since)
      {
         locked.longest = wait.second;
         locked.since = lock.since;
         locked.refusals = lock.refusals;
         locked.longestValues = values;
      }
   }
   return locked;
}

std::optional<std::int64_t> RRDToolQueue::earliestTime(const std::string& file) const
{
   std::optional<std::int64_t> earliest;
   auto found = lines_.find(file);
   if (found == lines_.end())
      return earliest;
   for (const Item& item : found->second.items)
   {
      const Update* pUpdate = item.queued.update();
      // Commands given as lines carry no readable times and are skipped.
      if (!pUpdate)
         continue;
      for (const UpdateValue& value : pUpdate->values)
      {
         if (!earliest || value.time < *earliest)
            earliest = value.time;
      }
   }
   return earliest;
}

std::vector<QueuedCommand> RRDToolQueue::takeFile(const std::string& file)
{
   std::vector<QueuedCommand> taken;
   auto found = lines_.find(file);
   if (found == lines_.end())
      return taken;
   // Sequences are copied first because take erases the list items being walked.
   std::vector<std::uint64_t> sequences;
   for (const Item& item : found->second.items)
      sequences.push_back(item.sequence);
   // The line is forgotten with its last command unless it is held.
   for (std::uint64_t sequence : sequences)
      taken.push_back(take(sequence));
   return taken;
}

std::deque<QueuedCommand> RRDToolQueue::takeAll()
{
   std::deque<QueuedCommand> all;
   while (!order_.empty())
      all.push_back(take(order_.begin()->first));
   // Only held files are left, none of them waiting out a lock: the next
   // refusal of one begins its pauses anew.
   locks_.clear();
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
   // The weight is computed again from the command itself, so an update that gathered joined
   // values gives back the whole of it.
   weight_ -= taken.weight();
   line.items.erase(position.item);
   // Only the front of a Free line is in ready_; its successor takes its place.
   if (first && line.turn == Turn::Free)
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
   // A Held line stays, for release to find it.
   if (!line.items.empty() || line.turn == Turn::Held)
      return;
   // Nothing of the file is left to wait for its lock.
   auto lock = locks_.find(file);
   if (lock != locks_.end())
   {
      // A Waiting line with nothing left also loses its pending pause.
      if (line.turn == Turn::Waiting)
         lockWaits_.erase({lock->second.until, file});
      locks_.erase(lock);
   }
   lines_.erase(file);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
