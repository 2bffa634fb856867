// Keeps whatever repeats from flooding a log, the one way the program bounds
// repeated entries. Every entry has a key: a kind that the caller names by
// number, or a text (a refused name, a file). Of one key, at most one entry
// is let through per interval; a throttle with a total bound also lets
// through at most that many entries per interval in all, whatever their
// keys, so that a peer that makes up a new key for every entry still costs a
// bounded number of lines. The entry let through learns how many were held
// back; what no later entry tells is told on its own, through the throttle's
// teller, once it is due, and at the stop. The caller passes the time, so a
// test drives it without a clock. One thread at a time: the service's,
// which makes, tells and ends every throttle.
#ifndef VEXMOOR_CORE_LOG_THROTTLE_HPP
#define VEXMOOR_CORE_LOG_THROTTLE_HPP

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace vexmoor {
namespace core {

// Entries that a peer can make repeat (refusals of every kind) are let
// through at most once per this interval and key, everywhere in the
// program, so that one reading of the log tells the same span for all.
constexpr std::chrono::seconds kLogThrottleInterval(60);

// The most entries per interval, of every key together, that refusals
// caused by peer input (names, values, paths, files gone) may make: a
// screenful a minute that still shows what is refused, where a peer posting
// thousands of names would otherwise write thousands of lines.
constexpr std::size_t kMaxPeerRefusalEntries = 100;

class LogThrottle
{
public:
   using Clock = std::chrono::steady_clock;

   // No bound in all: each key is bounded alone.
   static constexpr std::size_t kNoTotalBound = std::numeric_limits<std::size_t>::max();
   // Keys remembered at once. A key admitted while the memory is full and no
   // remembered key's interval has passed is not remembered: its repeats
   // count against the total bound alone.
   static constexpr std::size_t kMaxKeys = 1000;
   // The part of a text key that tells it apart: peer text may be long, and
   // two keys that agree this far are one.
   static constexpr std::size_t kMaxKeyBytes = 512;

   // What entries held back stood for: how many there were, and the sum of
   // their weights (see the weighted admit).
   struct HeldBack
   {
      std::size_t entries = 0;
      std::size_t weight = 0;
   };

   // Logs, as one entry of its own, what was held back: a kind's count with
   // the kind; with none, the rest together (what text keys held back, and
   // what the bound in all held back). Returns whether it logged an entry:
   // a kind whose repeats are no news logs none, and its interval is left
   // as it was.
   using Teller = std::function<bool(std::optional<int> kind, const HeldBack& heldBack)>;

   LogThrottle(Clock::duration interval, Teller teller, std::size_t maxEntries = kNoTotalBound,
               std::size_t maxKeys = kMaxKeys);
   // Tells what it still holds back.
   ~LogThrottle();
   LogThrottle(const LogThrottle&) = delete;
   LogThrottle& operator=(const LogThrottle&) = delete;

   // True when an entry of the key may be logged at now: the first of its
   // key, or the first once the interval since the key's last one let
   // through has passed; and, with a total bound, fewer than that many
   // entries let through in the interval before now. *pHeldBack then holds
   // how many were held back since the last entry let through: the key's
   // own repeats, and every entry held back by the total bound or kept in
   // the count of a key forgotten to make room (which belong to no key that
   // is still remembered).
   bool admit(int kind, Clock::time_point now, std::size_t* pHeldBack);
   bool admit(const std::string& key, Clock::time_point now, std::size_t* pHeldBack);
   // The same for an entry that stands for weight things (values or lines
   // dropped, say), so that what was held back is told in those things too:
   // *pHeldBack holds the entries held back and the sum of their weights.
   // An entry of the other admits weighs one.
   bool admit(int kind, Clock::time_point now, std::size_t weight, HeldBack* pHeldBack);

   // Tells, through the teller, what is held back and due at now, so that
   // no count waits for a later entry of its key: a kind's count once the
   // interval since the kind's last entry has passed, as that entry's next
   // would have told it, counting as that entry; the rest an interval after
   // the first of it was held back, at most once an interval, within the
   // total bound (when that is full, the next entry let through tells it).
   // With all, everything held back, whatever the time and the bound: at
   // the stop, so that no count is lost with the process. Returns when what
   // is still held back will be due.
   std::optional<Clock::time_point> tell(Clock::time_point now, bool all = false);

   std::size_t keyCount() const { return keys_.size(); }

   // As new: no key remembered, nothing let through or held back. For a
   // process that starts afresh from another's state (a test's forked child).
   void reset();

private:
   using Key = std::variant<int, std::string>;
   struct KeyState
   {
      Key key;
      Clock::time_point lastAdmitted;
      HeldBack heldBack;
   };
   using KeyPosition = std::list<KeyState>::iterator;

   bool admitKey(const Key& key, Clock::time_point now, std::size_t weight, HeldBack* pHeldBack);
   bool admitCounting(const Key& key, Clock::time_point now, std::size_t* pHeldBack);
   HeldBack letThrough(KeyPosition found, const Key& key, Clock::time_point now);
   bool totalBoundAllows(Clock::time_point now);
   void remember(const Key& key, Clock::time_point now);
   void holdRest(Clock::time_point now);
   bool told(std::optional<int> kind, const HeldBack& heldBack);

   const Clock::duration interval_;
   const Teller teller_;
   const std::size_t maxEntries_;
   const std::size_t maxKeys_;
   // Oldest admission first, so that the keys whose interval has passed are
   // at the front.
   std::list<KeyState> keys_;
   std::unordered_map<Key, KeyPosition> index_;
   // With a total bound: the times of the entries let through in the last
   // interval, at most maxEntries_ of them.
   std::deque<Clock::time_point> admissions_;
   // Held back and not yet told, other than a remembered key's repeats.
   HeldBack unreported_;
   // When the first of the rest (text keys' repeats, unreported_) was held
   // back since the rest was last told.
   std::optional<Clock::time_point> restSince_;
};

// "N more like it since the last entry, not logged": the count held back,
// as the teller of a throttle tells it after what was held back.
std::string heldBackText(std::size_t heldBack);
// The message, followed by how many entries like it were not logged when
// there were any.
std::string withHeldBackCount(const std::string& message, std::size_t heldBack);

// The one mechanism that tells what throttles held back, for every throttle
// while it exists. Called with the time the earliest count held back is
// due, whenever a count held back is due before any time it was given
// since the last telling; empty (as at first) for none.
void whenHeldBackDue(std::function<void(LogThrottle::Clock::time_point)> whenDue);
// Tells what every throttle holds back and is due at now, or everything
// with all (LogThrottle::tell), and gives whenHeldBackDue the time of the
// next.
void tellHeldBackCounts(LogThrottle::Clock::time_point now, bool all = false);

// The one throttle of the refusals of what peers name (metric names and
// values, files, user names), shared by every part of the program that logs
// them (kLogThrottleInterval, kMaxPeerRefusalEntries in all): the daemon is
// one thread, and its log one budget. Callers give keys that begin with a
// word of their own ("rrd ...", "graphite ..."); what it holds back is told
// in one entry, "Refusals of what peers sent: N more like it since the last
// entry, not logged". The server and the console writer refuse a few fixed
// kinds of thing, each bounded alone by a throttle of their own.
LogThrottle& peerRefusalLog();

// Logs makeMessage() at ERROR, with the count held back, when peerRefusalLog
// lets an entry of the key through now. The message is made only then: a
// peer may have thousands refused, each with a long name to escape.
template <typename MakeMessage>
void logPeerRefusal(const std::string& key, MakeMessage makeMessage, const ErrorLocation& location)
{
   std::size_t heldBack = 0;
   if (peerRefusalLog().admit(key, LogThrottle::Clock::now(), &heldBack))
      log::logErrorMessage(withHeldBackCount(makeMessage(), heldBack), location);
}

} // namespace core
} // namespace vexmoor

#endif
