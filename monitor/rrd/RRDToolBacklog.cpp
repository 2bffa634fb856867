#include <monitor/rrd/RRDToolBacklog.hpp>

#include <iterator>
#include <utility>

#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

namespace {

// The one key of the drop report in its throttle.
constexpr int kDropReport = 0;

std::string countText(std::size_t count)
{
   return core::safe_convert::numberToString(count);
}

CommandResponse unanswered(Command command, const std::string& why)
{
   return CommandResponse{std::move(command), why, {}, {}, false};
}

} // anonymous namespace

std::string RRDToolBacklog::Loss::text() const
{
   return countText(values) + (values == 1 ? " value" : " values") + " (" + countText(commands) +
          (commands == 1 ? " command)" : " commands)");
}

RRDToolBacklog::RRDToolBacklog(ResponseHandler handler,
                               std::chrono::milliseconds firstLockRetryDelay,
                               std::chrono::milliseconds maxLockRetryDelay)
    // The handler is the submitter's code: what it throws is logged here, so
    // that the steps after it (letting the file's next command go, matching
    // the next reply) still happen.
    : handler_(core::guardedCompletion(std::move(handler))),
      firstLockRetryDelay_(firstLockRetryDelay), maxLockRetryDelay_(maxLockRetryDelay),
      firstAwaiting_(taken_.end()), dropLog_(core::kLogThrottleInterval)
{}

void RRDToolBacklog::push(QueuedCommand queued)
{
   std::vector<QueuedCommand> dropped = queue_.push(std::move(queued));
   if (dropped.empty())
      return;
   const Clock::time_point now = Clock::now();
   for (QueuedCommand& gone : dropped)
   {
      core::LogThrottle::HeldBack heldBack;
      if (dropLog_.admit(kDropReport, now, gone.valueCount(), &heldBack))
         logDrops(Loss{heldBack.entries + 1, heldBack.weight + gone.valueCount()});
      handler_(gone.reaction, unanswered(gone.line(), "Dropped from the full rrdtool queue"));
   }
}

void RRDToolBacklog::refuse(const QueuedCommand& queued, const std::string& why)
{
   handler_(queued.reaction, unanswered(queued.line(), why));
}

void RRDToolBacklog::takeLines(std::size_t room, std::string* pLines)
{
   // The oldest first: each holds back the rest of its file.
   for (const State due : {State::RetryDue, State::ResendDue})
   {
      for (Position taken = taken_.begin(); count(due) > 0 && room > 0 && taken != firstAwaiting_;)
      {
         const Position next = std::next(taken);
         if (taken->state == due)
         {
            write(taken, pLines);
            --room;
         }
         taken = next;
      }
   }
   for (; room > 0 && queue_.ready(); --room)
   {
      taken_.emplace_back(queue_.pop());
      // Counted in the state it is made in, which write sets again.
      ++counts_[static_cast<std::size_t>(State::Awaiting)];
      write(std::prev(taken_.end()), pLines);
   }
}

void RRDToolBacklog::write(Position taken, std::string* pLines)
{
   setState(taken, State::Awaiting);
   taken->written = taken->queued.line();
   *pLines += commandText(taken->written);
   *pLines += '\n';
   // Behind everything written before it; the rest keeps its place.
   taken_.splice(taken_.end(), taken_, taken);
   if (firstAwaiting_ == taken_.end())
      firstAwaiting_ = taken;
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::settle(CommandResponse response,
                                                                        Clock::time_point now)
{
   // It stays where it is, the last of those not written, or is forgotten.
   const Position taken = firstAwaiting_++;
   response.command = std::move(taken->written);

   // Its file stays held meanwhile, so nothing later of the file overtakes
   // it; rrdtool changed nothing, so the whole line may go again.
   if (response.error == kLockRefusal)
   {
      ++taken->tries;
      if (taken->tries < kMaxLockTries && lockedCount() < kMaxLockedCommands)
         return waitOutLock(taken, now);
      response.error +=
          "; given up after " + countText(taken->tries) + (taken->tries == 1 ? " try" : " tries");
   }
   else if (resendJoinedValues(taken, response))
   {
      return std::nullopt;
   }
   finish(taken, response);
   return std::nullopt;
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::waitOutLock(Position taken,
                                                                             Clock::time_point now)
{
   taken->lockWaitEnds =
       now + lockRetryDelay(taken->tries, firstLockRetryDelay_, maxLockRetryDelay_);
   setState(taken, State::WaitingOutLock);
   for (Position other = taken_.begin(); other != firstAwaiting_; ++other)
   {
      if (other != taken && other->state == State::WaitingOutLock &&
          other->lockWaitEnds <= taken->lockWaitEnds)
         return std::nullopt;
   }
   return taken->lockWaitEnds;
}

bool RRDToolBacklog::resendJoinedValues(Position taken, const CommandResponse& response)
{
   // rrdtool applied the values before the one it refused and dropped those
   // after it. Sent again alone, each before anything later of its file,
   // those applied are skipped, the refused one is refused (and logged)
   // alone, and the rest land.
   const Update* pUpdate = taken->queued.update();
   if (response.error.empty() || !pUpdate || pUpdate->values.size() < 2)
      return false;
   std::vector<Update> values = splitUpdate(*pUpdate);
   taken->resends.assign(std::make_move_iterator(values.rbegin()),
                         std::make_move_iterator(std::prev(values.rend())));
   taken->queued.body = std::move(values.front());
   taken->tries = 0;
   setState(taken, State::ResendDue);
   return true;
}

void RRDToolBacklog::finish(Position taken, const CommandResponse& response)
{
   handler_(taken->queued.reaction, response);
   if (!taken->resends.empty())
   {
      // The file stays held for the next value.
      taken->queued.body = std::move(taken->resends.back());
      taken->resends.pop_back();
      taken->tries = 0;
      setState(taken, State::ResendDue);
      return;
   }
   queue_.release(taken->queued.file());
   forget(taken);
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::endLockWaits(Clock::time_point now)
{
   std::optional<Clock::time_point> next;
   for (Position taken = taken_.begin(); taken != firstAwaiting_; ++taken)
   {
      if (taken->state != State::WaitingOutLock)
         continue;
      if (taken->lockWaitEnds <= now)
         setState(taken, State::RetryDue);
      else if (!next || taken->lockWaitEnds < *next)
         next = taken->lockWaitEnds;
   }
   return next;
}

RRDToolBacklog::Loss RRDToolBacklog::loseWritten(std::string* pFirst)
{
   Loss lost;
   while (firstAwaiting_ != taken_.end())
   {
      const Position taken = firstAwaiting_++;
      if (lost.commands == 0)
         *pFirst = commandText(taken->written);
      lost.add(taken->queued.valueCount());
      finish(taken, unanswered(std::move(taken->written), "Lost when rrdtool exited"));
   }
   return lost;
}

RRDToolBacklog::Loss RRDToolBacklog::dropUnwritten(const std::string& why)
{
   Loss dropped;
   for (Position taken = taken_.begin(); taken != firstAwaiting_;)
   {
      dropped.add(heldValues(*taken));
      queue_.release(taken->queued.file());
      refuse(taken->queued, why);
      taken = forget(taken);
   }
   for (const QueuedCommand& queued : queue_.takeAll())
   {
      dropped.add(queued.valueCount());
      refuse(queued, why);
   }
   return dropped;
}

RRDToolBacklog::Loss RRDToolBacklog::held() const
{
   Loss loss{queue_.size(), queue_.valueCount()};
   for (const Taken& taken : taken_)
      loss.add(heldValues(taken));
   return loss;
}

std::size_t RRDToolBacklog::heldValues(const Taken& taken)
{
   std::size_t values = taken.queued.valueCount();
   for (const Update& update : taken.resends)
      values += update.values.size();
   return values;
}

void RRDToolBacklog::reportHeldBackDrops(Clock::time_point now)
{
   core::LogThrottle::HeldBack heldBack;
   if (dropLog_.admitHeldBack(kDropReport, now, &heldBack))
      logDrops(Loss{heldBack.entries, heldBack.weight});
}

void RRDToolBacklog::reportDropsAtStop()
{
   const core::LogThrottle::HeldBack heldBack = dropLog_.takeHeldBack(kDropReport);
   if (heldBack.entries > 0)
      logDrops(Loss{heldBack.entries, heldBack.weight});
}

std::size_t RRDToolBacklog::unwrittenCount() const
{
   return queue_.size() + count(State::WaitingOutLock) + count(State::RetryDue) +
          count(State::ResendDue);
}

void RRDToolBacklog::setState(Position taken, State state)
{
   --counts_[static_cast<std::size_t>(taken->state)];
   ++counts_[static_cast<std::size_t>(state)];
   taken->state = state;
}

RRDToolBacklog::Position RRDToolBacklog::forget(Position taken)
{
   --counts_[static_cast<std::size_t>(taken->state)];
   return taken_.erase(taken);
}

void RRDToolBacklog::logDrops(const Loss& dropped) const
{
   LOG_ERROR_MESSAGE("The rrdtool queue was full (" + countText(queue_.maxValues()) +
                     " values): dropped " + dropped.text() + ", the oldest updates first");
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
