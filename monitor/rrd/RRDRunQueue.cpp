/*
 * Keeps the bookkeeping for the runner's slots and the runs that wait for them. add gives a run a
 * free slot, queues it under its user, or refuses it. slotFreed releases a slot and hands it to
 * the next waiting run, while remove and expire drop waiting runs and nextExpiry tells the runner
 * when to call expire. A user record lives only while it has runs running or waiting, so
 * forgetting it resets its lastStart to 0. running_ and waiting_ are kept equal to the sums over
 * the records.
 */
#include <monitor/rrd/RRDRunQueue.hpp>

#include <algorithm>
#include <tuple>

namespace vexmoor {
namespace monitor {
namespace rrd {

RRDRunQueue::Admission RRDRunQueue::add(Ticket ticket, int user, Clock::time_point now)
{
   // Checked before users_[user], so a refused run never creates a record for its user.
   if (refuses(user))
      return Admission::Refuse;
   User& record = users_[user];
   // Nothing waits while a slot is free: a freed slot is taken at once.
   if (running_ < limits_.slots)
   {
      start(record);
      return Admission::Start;
   }
   record.waiting.push_back(Waiting{ticket, now});
   ++waiting_;
   return Admission::Wait;
}

bool RRDRunQueue::refuses(int user) const
{
   const Users::const_iterator found = users_.find(user);
   // A user with no record counts as none waiting; with slots full and waitingPerUser 32, a user
   // with 32 waiting is refused.
   return running_ >= limits_.slots &&
          (found == users_.end() ? 0 : found->second.waiting.size()) >= limits_.waitingPerUser;
}

void RRDRunQueue::start(User& user)
{
   ++user.running;
   ++running_;
   // Pre-increment gives the first start 1, keeping 0 for never started.
   user.lastStart = ++starts_;
}

std::optional<RRDRunQueue::Ticket> RRDRunQueue::slotFreed(int user)
{
   const Users::iterator ended = users_.find(user);
   // Skipped for a user with nothing running, so the counters cannot wrap below zero; a slot is
   // still handed over below if one is free.
   if (ended != users_.end() && ended->second.running > 0)
   {
      --ended->second.running;
      --running_;
      forgetIfIdle(ended);
   }
   if (running_ >= limits_.slots)
      return std::nullopt;

   // The waiting user whose latest run started first; of those never
   // started (since they were last forgotten), the one whose run came first.
   Users::iterator next = users_.end();
   for (Users::iterator candidate = users_.begin(); candidate != users_.end(); ++candidate)
   {
      const User& record = candidate->second;
      if (record.waiting.empty())
         continue;
      // Example: A (lastStart 5, front ticket 9) against B (lastStart 0, front ticket 12) picks B,
      // as (0, 12) < (5, 9).
      if (next == users_.end() ||
          std::tie(record.lastStart, record.waiting.front().ticket) <
              std::tie(next->second.lastStart, next->second.waiting.front().ticket))
         next = candidate;
   }
   if (next == users_.end())
      return std::nullopt;
   const Ticket ticket = next->second.waiting.front().ticket;
   next->second.waiting.pop_front();
   --waiting_;
   start(next->second);
   return ticket;
}

bool RRDRunQueue::remove(Ticket ticket)
{
   for (Users::iterator user = users_.begin(); user != users_.end(); ++user)
   {
      std::deque<Waiting>& waiting = user->second.waiting;
      const auto found = std::find_if(waiting.begin(), waiting.end(), [ticket](const Waiting& one) {
         return one.ticket == ticket;
      });
      if (found == waiting.end())
         continue;
      waiting.erase(found);
      --waiting_;
      forgetIfIdle(user);
      return true;
   }
   return false;
}

std::vector<RRDRunQueue::Ticket> RRDRunQueue::expire(Clock::time_point now)
{
   std::vector<Waiting> expired;
   for (Users::iterator user = users_.begin(); user != users_.end();)
   {
      // Each user's runs wait oldest first.
      std::deque<Waiting>& waiting = user->second.waiting;
      // Each deque is oldest first, so the first run not yet expired ends the scan for that user.
      while (!waiting.empty() && now - waiting.front().since >= limits_.longestWait)
      {
         expired.push_back(waiting.front());
         waiting.pop_front();
         --waiting_;
      }
      // The iterator moves on before forgetIfIdle can erase the current entry.
      const Users::iterator current = user++;
      forgetIfIdle(current);
   }
   // Merges the per-user lists into one oldest-first order; the ticket breaks ties between runs
   // queued at the same instant.
   std::sort(expired.begin(), expired.end(), [](const Waiting& a, const Waiting& b) {
      return std::tie(a.since, a.ticket) < std::tie(b.since, b.ticket);
   });
   std::vector<Ticket> tickets;
   tickets.reserve(expired.size());
   for (const Waiting& one : expired)
      tickets.push_back(one.ticket);
   return tickets;
}

RRDRunQueue::Clock::time_point RRDRunQueue::nextExpiry() const
{
   Clock::time_point first = Clock::time_point::max();
   for (const auto& user : users_)
   {
      if (!user.second.waiting.empty())
         first = std::min(first, user.second.waiting.front().since + limits_.longestWait);
   }
   return first;
}

void RRDRunQueue::forgetIfIdle(Users::iterator user)
{
   if (user != users_.end() && user->second.running == 0 && user->second.waiting.empty())
      users_.erase(user);
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
