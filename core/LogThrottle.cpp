/*
 * Rate-limits log entries by key: within one interval a key lets one entry through, and later
 * entries are only counted until a teller reports the count. Each throttle keeps its keys in a
 * list ordered from least to most recently admitted, with an index from key to list position. An
 * optional bound limits entries per interval, and one shared pool collects the counts of text
 * keys, evicted keys and entries refused by that bound. Throttles register themselves in a
 * process-wide registry. A callback set by whenHeldBackDue is asked for the earliest due time, and
 * tellHeldBackCounts, called then, lets each throttle report and asks again.
 */
#include <core/LogThrottle.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <core/GuardedCompletion.hpp>

namespace vexmoor {
namespace core {

namespace {

using Clock = LogThrottle::Clock;
using HeldBack = LogThrottle::HeldBack;

void add(HeldBack* pTotal, const HeldBack& more)
{
   pTotal->entries += more.entries;
   pTotal->weight += more.weight;
}

// Every throttle, from its making to its end, and the one who wants to know
// when what they hold back is due.
struct Throttles
{
   std::vector<LogThrottle*> listed;
   std::function<void(Clock::time_point)> whenDue;
   // The time last given to whenDue, until the telling it asked for.
   std::optional<Clock::time_point> asked;
};

Throttles& throttles()
{
   // Never destroyed: peerRefusalLog lives until the process ends.
   static Throttles* s_pThrottles = new Throttles();
   return *s_pThrottles;
}

// Asks only when no time is pending or the pending one is later. With 12 s already asked, a due
// time of 15 s asks nothing, and 9 s asks again with 9 s.
void heldBackDue(Clock::time_point due)
{
   Throttles& all = throttles();
   if (!all.whenDue || (all.asked && *all.asked <= due))
      return;
   all.asked = due;
   all.whenDue(due);
}

} // anonymous namespace

LogThrottle::LogThrottle(Clock::duration interval, Teller teller, std::size_t maxEntries,
                         std::size_t maxKeys)
    : interval_(interval), teller_(std::move(teller)), maxEntries_(maxEntries), maxKeys_(maxKeys)
{
   throttles().listed.push_back(this);
}

// The final telling passes all, so every held count is reported whatever the interval or the
// bound.
LogThrottle::~LogThrottle()
{
   std::vector<LogThrottle*>& listed = throttles().listed;
   listed.erase(std::find(listed.begin(), listed.end(), this));
   tell(Clock::now(), true);
}

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitCounting(Key(kind), now, pHeldBack);
}

bool LogThrottle::admit(const std::string& key, Clock::time_point now, std::size_t* pHeldBack)
{
   return admitCounting(Key(key.substr(0, kMaxKeyBytes)), now, pHeldBack);
}

bool LogThrottle::admit(int kind, Clock::time_point now, std::size_t weight, HeldBack* pHeldBack)
{
   return admitKey(Key(kind), now, weight, pHeldBack);
}

// An int key is told on its own once its interval has passed and the bound has room. Text-key
// counts are moved into the pool, which is told with no kind once the interval since restSince_
// has passed. With all set, both checks are skipped. Returns the earliest time a remaining count
// falls due.
std::optional<Clock::time_point> LogThrottle::tell(Clock::time_point now, bool all)
{
   std::optional<Clock::time_point> next;
   const auto dueAt = [&next](Clock::time_point due) {
      next = std::min(next.value_or(due), due);
   };
   for (KeyPosition position = keys_.begin(); position != keys_.end();)
   {
      // The iterator is advanced before the splice below moves this entry to the back. The moved
      // entry is met again at the end, but its count is then zero, so it is skipped.
      const KeyPosition state = position++;
      const int* pKind = std::get_if<int>(&state->key);
      if (!pKind || state->heldBack.entries == 0)
         continue;
      // Example: interval 10 s, key admitted at 0 s, entries held at 3 s and 5 s. A telling at 8 s
      // returns 10 s, and one at 10 s tells the count of 2.
      if (!all && now - state->lastAdmitted < interval_)
         dueAt(state->lastAdmitted + interval_);
      else if (!all && !totalBoundAllows(now))
         dueAt(admissions_.front() + interval_);
      else if (told(*pKind, std::exchange(state->heldBack, HeldBack())))
      {
         // A telling counts as an admission, so the key's next entry within the interval is held
         // again, and the key moves to the end that remember evicts last.
         state->lastAdmitted = now;
         keys_.splice(keys_.end(), keys_, state);
      }
   }
   if (restSince_ && !all && now - *restSince_ < interval_)
   {
      dueAt(*restSince_ + interval_);
   }
   else if (restSince_)
   {
      for (KeyState& state : keys_)
      {
         if (std::holds_alternative<std::string>(state.key))
            add(&unreported_, std::exchange(state.heldBack, HeldBack()));
      }
      // The pool can be empty because letThrough hands it to the next admitted entry while
      // restSince_ stays set.
      if (unreported_.entries == 0)
         restSince_.reset();
      else if (!all && !totalBoundAllows(now))
         dueAt(admissions_.front() + interval_);
      else if (told(std::nullopt, std::exchange(unreported_, HeldBack())))
         restSince_.reset();
   }
   return next;
}

// What a teller throws is logged: the other counts are still told.
bool LogThrottle::told(std::optional<int> kind, const HeldBack& heldBack)
{
   bool logged = false;
   guardedCompletion([&] { logged = teller_(kind, heldBack); })();
   return logged;
}

bool LogThrottle::admitKey(const Key& key, Clock::time_point now, std::size_t weight,
                           HeldBack* pHeldBack)
{
   const HeldBack entry{1, weight};
   const auto found = index_.find(key);
   if (found != index_.end() && now - found->second->lastAdmitted < interval_)
   {
      add(&found->second->heldBack, entry);
      if (std::holds_alternative<int>(key))
         heldBackDue(found->second->lastAdmitted + interval_);
      else
         holdRest(now);
      return false;
   }
   // The bound is checked only after the per-key test, so an entry held on its key never takes one
   // of the bound's slots.
   if (!totalBoundAllows(now))
   {
      add(&unreported_, entry);
      holdRest(now);
      return false;
   }
   *pHeldBack = letThrough(found == index_.end() ? keys_.end() : found->second, key, now);
   return true;
}

bool LogThrottle::admitCounting(const Key& key, Clock::time_point now, std::size_t* pHeldBack)
{
   HeldBack heldBack;
   const bool admitted = admitKey(key, now, 1, &heldBack);
   if (admitted)
      *pHeldBack = heldBack.entries;
   return admitted;
}

// Returns the key's held count plus the whole pool, and both are reset, so the entry that gets
// through can report them.
LogThrottle::HeldBack LogThrottle::letThrough(KeyPosition found, const Key& key,
                                              Clock::time_point now)
{
   HeldBack told;
   if (found != keys_.end())
   {
      std::swap(told, found->heldBack);
      found->lastAdmitted = now;
      keys_.splice(keys_.end(), keys_, found);
   }
   else
   {
      remember(key, now);
   }
   add(&told, unreported_);
   unreported_ = HeldBack();
   return told;
}

// This is a sliding window, and a true answer records now, so the call is not a pure query.
// Example: bound 3, interval 10 s, admissions at 1, 2 and 9 s. At 11 s the 1 s entry is dropped
// and the call admits, leaving 2, 9 and 11. A second call at 11 s refuses until 12 s.
bool LogThrottle::totalBoundAllows(Clock::time_point now)
{
   if (maxEntries_ == kNoTotalBound)
      return true;
   while (!admissions_.empty() && now - admissions_.front() >= interval_)
      admissions_.pop_front();
   if (admissions_.size() >= maxEntries_)
      return false;
   admissions_.push_back(now);
   return true;
}

// When the list stays full, the new key is not remembered, so each of its entries is checked only
// against the bound.
void LogThrottle::remember(const Key& key, Clock::time_point now)
{
   // A key whose interval has passed would let its next entry through
   // anyway: it goes, and what it held back joins the rest.
   while (keys_.size() >= maxKeys_ && !keys_.empty() &&
          now - keys_.front().lastAdmitted >= interval_)
   {
      // The evicted key's count joins the pool, so the pool's interval is started to get it told.
      if (keys_.front().heldBack.entries > 0)
         holdRest(now);
      add(&unreported_, keys_.front().heldBack);
      index_.erase(keys_.front().key);
      keys_.pop_front();
   }
   if (keys_.size() >= maxKeys_)
      return;
   keys_.push_back(KeyState{key, now, HeldBack()});
   index_.emplace(key, std::prev(keys_.end()));
}

// The pool's interval starts with its oldest held entry and is not restarted by later ones.
void LogThrottle::holdRest(Clock::time_point now)
{
   if (!restSince_)
      restSince_ = now;
   heldBackDue(*restSince_ + interval_);
}

void LogThrottle::reset()
{
   keys_.clear();
   index_.clear();
   admissions_.clear();
   unreported_ = HeldBack();
   restSince_.reset();
}

LogThrottle& peerRefusalLog()
{
   // Never destroyed: an entry may be logged while the process ends. Its
   // keys are texts, so what it holds back is told together.
   static LogThrottle* s_pThrottle = new LogThrottle(
       kLogThrottleInterval,
       [](std::optional<int>, const LogThrottle::HeldBack& heldBack) {
          LOG_ERROR_MESSAGE("Refusals of what peers sent: " + heldBackText(heldBack.entries));
          return true;
       },
       kMaxPeerRefusalEntries);
   return *s_pThrottle;
}

std::string heldBackText(std::size_t heldBack)
{
   return std::to_string(heldBack) + " more like it since the last entry, not logged";
}

// Example: "refused" with 3 gives "refused (and 3 more like it since the last entry, not logged)".
std::string withHeldBackCount(const std::string& message, std::size_t heldBack)
{
   if (heldBack == 0)
      return message;
   return message + " (and " + heldBackText(heldBack) + ")";
}

void whenHeldBackDue(std::function<void(Clock::time_point)> whenDue)
{
   throttles().whenDue = std::move(whenDue);
   throttles().asked.reset();
}

// The pending time is cleared first, so the heldBackDue call below is never suppressed by the time
// now being answered.
void tellHeldBackCounts(Clock::time_point now, bool all)
{
   Throttles& registry = throttles();
   registry.asked.reset();
   std::optional<Clock::time_point> next;
   for (LogThrottle* pThrottle : registry.listed)
   {
      if (const std::optional<Clock::time_point> due = pThrottle->tell(now, all))
         next = std::min(next.value_or(*due), *due);
   }
   if (next)
      heldBackDue(*next);
}

} // namespace core
} // namespace vexmoor
