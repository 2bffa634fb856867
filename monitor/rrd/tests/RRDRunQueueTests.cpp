/*
 * Drives the run queue through table-driven cases. Each case builds a fresh queue with two slots,
 * at most three waiting runs per user and a one-second wait, then plays its steps in order.
 * Arriving runs are numbered from a counter that starts at 1. After every step the test compares
 * the queue's running count with its own tally and checks that no run waits while a slot is free.
 * The cases fix the turn order among users, the per-user waiting bound, the removal of waiting
 * runs and the expiry of runs that waited too long.
 */
#include <monitor/rrd/RRDRunQueue.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using Clock = RRDRunQueue::Clock;
using std::chrono::milliseconds;

// Three users, told apart only by these ids, whose runs compete for the slots.
constexpr int kAlice = 1000;
constexpr int kBob = 1001;
constexpr int kCarol = 1002;

// One step of a case: what the runner tells the queue, and what it must
// answer, as text: "start", "wait" or "refuse" for a run that comes (its
// ticket is the count of runs so far); the ticket that starts, or "-", for a
// run of the user that ends; "yes" or "no" for a run given up; the tickets
// that expire, joined by ",", for a look at the clock.
struct Step
{
   // Each Op maps to calls in the switch below: Comes to refuses and add, Ends to slotFreed,
   // GivenUp to remove, Expire to expire, and NextExpiry to nextExpiry.
   enum Op
   {
      Comes,
      Ends,
      GivenUp,
      Expire,
      NextExpiry
   };
   Op op;
   // The user for Comes and Ends, the ticket for GivenUp.
   long subject;
   // Milliseconds after the case's start (Comes, Expire), or the expected
   // one (NextExpiry; -1: none waits).
   long at;
   // Empty for NextExpiry, whose expectation lies in at instead.
   std::string expected;
};

// Joins ticket numbers with commas and no blanks, so {3, 4} gives "3,4" and an empty list gives
// the empty string, the text an Expire step expects when nothing expires.
std::string joined(const std::vector<RRDRunQueue::Ticket>& tickets)
{
   std::string text;
   for (RRDRunQueue::Ticket ticket : tickets)
      text += (text.empty() ? "" : ",") + std::to_string(ticket);
   return text;
}

// The trailing "?" is reached only for a value outside the three named admissions, and it then
// fails the comparison.
const char* admissionText(RRDRunQueue::Admission admission)
{
   switch (admission)
   {
   case RRDRunQueue::Admission::Start:
      return "start";
   case RRDRunQueue::Admission::Wait:
      return "wait";
   case RRDRunQueue::Admission::Refuse:
      return "refuse";
   }
   return "?";
}

TEST(RRDRunQueueTests, SlotsAreServedInTurnByUserWithinTheBounds)
{
   struct Case
   {
      const char* name;
      std::vector<Step> steps;
   };
   // Short local names keep each step on one row of the table.
   const Step::Op comes = Step::Comes, ends = Step::Ends, givenUp = Step::GivenUp,
                  expire = Step::Expire, nextExpiry = Step::NextExpiry;
   // Two slots, three waiting runs per user, a second's wait.
   const std::vector<Case> cases = {
       {"one user alone takes every slot, and its others wait in their order",
        {{comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {ends, kAlice, 0, "3"},
         {ends, kAlice, 0, "4"},
         {ends, kAlice, 0, "-"}}},
       {"another user's run takes the next free slot, however many the first has queued",
        {{comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {ends, kAlice, 0, "6"},
         {ends, kAlice, 0, "3"},
         {ends, kBob, 0, "4"},
         {ends, kAlice, 0, "5"}}},
       {"waiting users take turns, whichever user's run ends",
        {{comes, kAlice, 0, "start"},
         {comes, kBob, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {ends, kAlice, 0, "3"},
         {ends, kAlice, 0, "5"},
         {ends, kBob, 0, "4"},
         {ends, kBob, 0, "6"}}},
       {"a user's next run starts only after every other waiting user's next one",
        {{comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {comes, kCarol, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {ends, kAlice, 0, "4"},
         {ends, kAlice, 0, "5"},
         {ends, kBob, 0, "3"},
         {ends, kCarol, 0, "6"}}},
       {"a user that still runs keeps its turn when it queues again",
        {{comes, kAlice, 0, "start"},
         {comes, kBob, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {ends, kAlice, 0, "3"},
         {comes, kAlice, 0, "wait"},
         {ends, kBob, 0, "4"},
         {ends, kAlice, 0, "5"}}},
       {"a user that holds nothing any more comes back first",
        {{comes, kAlice, 0, "start"},
         {comes, kBob, 0, "start"},
         {comes, kBob, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {ends, kAlice, 0, "3"},
         {comes, kAlice, 0, "wait"},
         {ends, kBob, 0, "5"},
         {ends, kBob, 0, "4"}}},
       {"a user has at most three waiting; others still wait beside them",
        {{comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "wait"},
         {comes, kAlice, 0, "refuse"},
         {comes, kBob, 0, "wait"},
         {ends, kAlice, 0, "7"},
         {comes, kAlice, 0, "refuse"},
         {ends, kAlice, 0, "3"},
         {comes, kAlice, 0, "wait"}}},
       {"a run given up leaves the queue; a running one is not waiting",
        {{comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 0, "wait"},
         {givenUp, 3, 0, "yes"},
         {givenUp, 3, 0, "no"},
         {givenUp, 1, 0, "no"},
         {ends, kAlice, 0, "4"},
         {ends, kAlice, 0, "-"},
         {ends, kBob, 0, "-"},
         {comes, kCarol, 0, "start"}}},
       {"runs wait a second at most, the oldest first",
        {{nextExpiry, 0, -1, ""},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "start"},
         {comes, kAlice, 0, "wait"},
         {comes, kBob, 100, "wait"},
         {comes, kAlice, 200, "wait"},
         {nextExpiry, 0, 1000, ""},
         {expire, 0, 999, ""},
         {expire, 0, 1100, "3,4"},
         {nextExpiry, 0, 1200, ""},
         {expire, 0, 1200, "5"},
         {nextExpiry, 0, -1, ""},
         {ends, kAlice, 1200, "-"},
         {comes, kBob, 1200, "start"}}},
   };

   // A fixed base an hour past the clock's epoch. Each step's time is this base plus its
   // milliseconds, so no case depends on the real clock.
   const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Two slots, three waiting runs per user and a 1000 ms wait: the bounds that every expected
      // answer in the table assumes.
      RRDRunQueue queue(RRDRunQueue::Limits{2, 3, milliseconds(1000)});
      // Pre-incremented on each Comes, so the first run gets ticket 1 and a run's ticket equals
      // the count of runs so far.
      RRDRunQueue::Ticket tickets = 0;
      // The test's own count of runs holding a slot, checked against queue.running() after every
      // step.
      std::size_t running = 0;
      for (std::size_t i = 0; i < c.steps.size(); ++i)
      {
         const Step& step = c.steps[i];
         SCOPED_TRACE(i);
         const Clock::time_point at = start + milliseconds(step.at);
         switch (step.op)
         {
         case Step::Comes:
         {
            // Told beforehand, without the run.
            const bool refused = queue.refuses(static_cast<int>(step.subject));
            const RRDRunQueue::Admission admission =
                queue.add(++tickets, static_cast<int>(step.subject), at);
            EXPECT_EQ(step.expected, admissionText(admission));
            EXPECT_EQ(refused, admission == RRDRunQueue::Admission::Refuse);
            // Only a start takes a slot; wait and refuse leave the tally as it was.
            running += admission == RRDRunQueue::Admission::Start;
            break;
         }
         case Step::Ends:
         {
            const std::optional<RRDRunQueue::Ticket> next =
                queue.slotFreed(static_cast<int>(step.subject));
            EXPECT_EQ(step.expected, next ? std::to_string(*next) : "-");
            // An ending run's slot passes to the returned ticket, so the count stays the same; it
            // drops only on "-". In the second case, ticket 6 starts first although Alice queued 3
            // to 5 earlier, because Bob holds no slot.
            running -= !next;
            break;
         }
         case Step::GivenUp:
            // remove answers yes only for a waiting ticket. Removing the same ticket again, or
            // removing ticket 1, which holds a slot, gives no.
            EXPECT_EQ(step.expected, queue.remove(step.subject) ? "yes" : "no");
            break;
         case Step::Expire:
            // Returns the tickets whose wait reached the limit by at, oldest first. In the last
            // case, tickets 3 and 4, waiting since 0 and 100 ms, go at 1100 ms; ticket 5, waiting
            // since 200 ms, goes at exactly 1200.
            EXPECT_EQ(step.expected, joined(queue.expire(at)));
            break;
         case Step::NextExpiry:
            // When none waits the queue answers the clock's maximum; otherwise the oldest waiting
            // run's time plus the wait, for example 0 ms plus 1000 ms.
            EXPECT_TRUE((step.at < 0 ? Clock::time_point::max() : at) == queue.nextExpiry());
            break;
         }
         // Also holds across GivenUp and Expire steps, which must leave the running count
         // untouched.
         EXPECT_EQ(running, queue.running());
         // Nothing waits while a slot is free.
         EXPECT_TRUE(queue.running() == 2 || queue.waiting() == 0);
      }
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
