// The one rule by which a user gives way, and what places, the turns of
// waiting handlers and the replies' budget make of it.
#include "../PlaceAdmission.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace http {
namespace {

using Clock = PlaceAdmission::Clock;
using std::chrono::milliseconds;

constexpr int kAlice = 1000;
constexpr int kBob = 1001;
constexpr int kCarol = 1002;

const Clock::time_point kNow = Clock::time_point() + std::chrono::hours(1);

TEST(PlaceAdmissionTests, AUserWithinItsShareNeverGivesWayToAnother)
{
   struct Case
   {
      const char* name;
      std::map<int, std::int64_t> held;
      int newcomer;
      std::int64_t amount;
      std::int64_t capacity;
      int giver;
      std::int64_t share;
   };
   const std::vector<Case> cases = {
       {"alone, a user holds all there is and gives way to itself",
        {{kAlice, 8}},
        kAlice,
        1,
        8,
        kAlice,
        8},
       {"a newcomer who holds nothing takes from the one above its share",
        {{kAlice, 8}},
        kBob,
        1,
        8,
        kAlice,
        4},
       {"a user at its share gives way itself", {{kAlice, 4}, {kBob, 4}}, kBob, 1, 8, kBob, 4},
       {"the one who holds the most gives way, of two the first",
        {{kAlice, 3}, {kBob, 3}},
        kCarol,
        1,
        6,
        kAlice,
        2},
       {"one who only wants some counts for the share",
        {{kAlice, 6}, {kBob, 2}, {kCarol, 0}},
        kBob,
        1,
        8,
        kBob,
        2},
       {"the same without it", {{kAlice, 6}, {kBob, 2}}, kBob, 1, 8, kAlice, 4},
       {"an amount that stays within the share", {{kAlice, 60}}, kBob, 20, 64, kAlice, 32},
       {"an amount above the share alone", {{kAlice, 60}}, kBob, 40, 64, kBob, 32},
       {"more users than places: a share is one, and who holds one keeps it",
        {{kAlice, 1}, {kBob, 1}},
        kCarol,
        1,
        2,
        kCarol,
        1},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      const GiveWay<int> giver = givesWay(c.held, c.newcomer, c.amount, c.capacity);
      EXPECT_EQ(c.giver, giver.key);
      EXPECT_EQ(c.share, giver.share);
   }
}

// A peer's progress: its place is overdue once it moved less than the least
// rate beyond its grace, and what it moves buys at most a grace ahead.
TEST(PlaceAdmissionTests, ProgressIsARate)
{
   struct Move
   {
      milliseconds at;
      std::int64_t bytes;
   };
   struct Case
   {
      const char* name;
      Clock::duration grace;
      std::vector<Move> moves;
      // When the place is overdue, from its wait's beginning.
      Clock::duration due;
   };
   const std::int64_t second = kMinPeerBytesPerSecond;
   const std::vector<Case> cases = {
       {"nothing sent: a quarter second after its accept", kFirstBytesGrace, {}, kFirstBytesGrace},
       {"a byte every 0.9 s buys nothing to speak of",
        kFirstBytesGrace,
        {{milliseconds(0), 1}, {milliseconds(900), 1}, {milliseconds(1800), 1}},
        kFirstBytesGrace + 3 * std::chrono::nanoseconds(1000000000 / second)},
       {"a quarter of a second's bytes at once buy a quarter of a second",
        kFirstBytesGrace,
        {{milliseconds(0), second / 4}},
        milliseconds(500)},
       {"a reply taken steadily above the rate stays a grace ahead",
        kPeerGrace,
        {{milliseconds(0), 64 * 1024},
         {milliseconds(200), 64 * 1024},
         {milliseconds(400), 64 * 1024},
         {milliseconds(600), 64 * 1024}},
        milliseconds(1600)},
       {"much at once, then nothing: a grace later",
        kPeerGrace,
        {{milliseconds(300), 64 * second}},
        milliseconds(1300)},
       {"half the rate falls behind",
        kPeerGrace,
        {{milliseconds(0), second / 2},
         {milliseconds(1000), second / 2},
         {milliseconds(2000), second / 2}},
        milliseconds(2000)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(8);
      const Clock::time_point start = kNow;
      admission.follow(0, PlaceWait::Peer, start, c.grace);
      for (const Move& move : c.moves)
         admission.progressed(0, move.bytes, start + move.at);
      EXPECT_EQ(c.due, admission.overdueFrom() - start);
   }
}

// One place as a case lays it out, at the index of its position: its user,
// what it waits for, how long ago its peer's wait began and what the peer
// moved then.
struct Held
{
   int user;
   PlaceWait wait;
   milliseconds age;
   std::int64_t moved;
};

TEST(PlaceAdmissionTests, ANewcomerTakesThePlaceOfAUserAboveItsShare)
{
   struct Case
   {
      const char* name;
      std::vector<Held> held;
      // The users of the newcomers that wait already.
      std::vector<int> wanting;
      int newcomer;
      bool givesUp;
      // The place given up, and whether it is the newcomer's own user's.
      std::uint32_t place;
      bool own;
   };
   const auto peer = [](int user, long age, std::int64_t moved = 0) {
      return Held{user, PlaceWait::Peer, milliseconds(age), moved};
   };
   const Held handler{kAlice, PlaceWait::Handler, milliseconds(0), 0};
   const std::vector<Case> cases = {
       {"the peer of the user above its share that progressed least, overdue or not",
        {peer(kAlice, 10), peer(kAlice, 100, 64 * 1024), handler, peer(kAlice, 50)},
        {},
        kBob,
        true,
        3,
        false},
       {"the newcomer's own user at its share gives up an overdue peer of its own",
        {peer(kAlice, 10), peer(kAlice, 600), handler, peer(kAlice, 300)},
        {},
        kAlice,
        true,
        1,
        true},
       {"and none that is within its grace: the newcomer waits",
        {peer(kAlice, 10), peer(kAlice, 20), handler, peer(kAlice, 200)},
        {},
        kAlice,
        false,
        0,
        false},
       {"a user above its share whose places are all with their handlers gives none up",
        {handler, handler, handler, handler},
        {},
        kBob,
        false,
        0,
        false},
       {"a user at its share, with another above it, gives way itself",
        {peer(kAlice, 10), peer(kAlice, 10), peer(kAlice, 10), peer(kBob, 10)},
        {kCarol},
        kBob,
        false,
        0,
        false},
       {"the same, while nobody else wants one",
        {peer(kAlice, 10), peer(kAlice, 20), peer(kAlice, 30), peer(kBob, 10)},
        {},
        kBob,
        true,
        2,
        false},
       {"places whose user could not be learned count as one user",
        {peer(kUnknownUser, 10), peer(kUnknownUser, 20), peer(kAlice, 30), peer(kUnknownUser, 5)},
        {},
        kAlice,
        true,
        1,
        false},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(c.held.size());
      for (std::uint32_t index = 0; index < c.held.size(); ++index)
      {
         const Held& held = c.held[index];
         const Clock::time_point since = kNow - held.age;
         admission.follow(index, PlaceWait::Peer, since);
         if (held.user != kUnknownUser)
            admission.userLearned(index, held.user);
         if (held.moved > 0)
            admission.progressed(index, held.moved, since);
         if (held.wait != PlaceWait::Peer)
            admission.follow(index, held.wait);
      }
      const std::optional<GivenUp> given = admission.decide(c.newcomer, c.wanting, kNow);
      ASSERT_EQ(c.givesUp, given.has_value());
      if (given)
      {
         EXPECT_EQ(c.place, given->place);
         EXPECT_EQ(c.own, given->own);
         EXPECT_EQ(c.held[given->place].user, given->user);
      }
   }
}

// The handlers that wait their turn, in the order they began to; key null:
// a handler that has its place and waits for nothing.
struct Waiter
{
   int user;
   const char* key;
};

TEST(PlaceAdmissionTests, AtTheBoundTheUserAboveItsShareAndWithinItTheKeyGivesWay)
{
   struct Case
   {
      const char* name;
      std::vector<Waiter> held;
      Waiter newcomer;
      WaitDecision::Kind kind;
      // Displace: the place that gives way.
      std::uint32_t place;
   };
   // Eight places: four may wait.
   const std::vector<Case> cases = {
       {"below the bound it waits",
        {{kAlice, "x"}, {kAlice, "x"}, {kAlice, "x"}},
        {kAlice, "x"},
        WaitDecision::Wait,
        0},
       {"handlers that wait for nothing are not counted",
        {{kAlice, nullptr},
         {kAlice, nullptr},
         {kAlice, nullptr},
         {kBob, nullptr},
         {kBob, nullptr},
         {kBob, nullptr},
         {kAlice, "x"}},
        {kAlice, "x"},
        WaitDecision::Wait,
        0},
       {"a user within its share takes the turn of the newest of the heaviest key of the user "
        "above it",
        {{kAlice, "x"}, {kAlice, "x"}, {kAlice, "y"}, {kBob, "z"}},
        {kCarol, "w"},
        WaitDecision::Displace,
        1},
       {"within a user at its share, a key within its share takes a turn of the key above it",
        {{kAlice, "x"}, {kAlice, "x"}, {kAlice, "x"}, {kAlice, "y"}},
        {kAlice, "y"},
        WaitDecision::Displace,
        2},
       {"a user at its share whose key is at its own is refused",
        {{kAlice, "x"}, {kAlice, "x"}, {kBob, "y"}, {kCarol, "z"}},
        {kAlice, "x"},
        WaitDecision::Refuse,
        0},
       {"of two users holding as many, the first gives way",
        {{kAlice, "x"}, {kBob, "y"}, {kBob, "y"}, {kAlice, "x"}},
        {kCarol, "z"},
        WaitDecision::Displace,
        3},
       {"a newcomer that would hold more than its share is refused",
        {{kAlice, "x"}, {kAlice, "x"}, {kBob, "y"}, {kCarol, "z"}},
        {kBob, "y"},
        WaitDecision::Refuse,
        0},
       {"peers whose user is not known count as one user",
        {{kUnknownUser, "x"}, {kUnknownUser, "y"}, {kUnknownUser, "x"}, {kAlice, "x"}},
        {kAlice, "z"},
        WaitDecision::Displace,
        2},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(8);
      std::vector<Waiter> all = c.held;
      all.push_back(c.newcomer);
      std::size_t waiting = 0;
      for (std::uint32_t index = 0; index < all.size(); ++index)
      {
         admission.follow(index, PlaceWait::Peer, kNow);
         if (all[index].user != kUnknownUser)
            admission.userLearned(index, all[index].user);
         admission.follow(index, PlaceWait::Handler);
         if (index + 1 < all.size() && all[index].key)
         {
            ASSERT_EQ(WaitDecision::Wait, admission.handlerWaits(index, all[index].key).kind);
            ++waiting;
         }
      }
      const std::uint32_t newcomer = static_cast<std::uint32_t>(c.held.size());
      const WaitDecision decision = admission.handlerWaits(newcomer, c.newcomer.key);
      EXPECT_EQ(c.kind, decision.kind);
      if (c.kind == WaitDecision::Displace)
      {
         EXPECT_EQ(c.place, decision.place);
      }

      // Still within the bound; the place that no longer waits (the one
      // that gave way, or the refused newcomer) counts for nothing when it
      // closes, while the one that waits does.
      const std::size_t nowWaiting = std::min<std::size_t>(waiting + 1, admission.handlerBound());
      EXPECT_EQ(nowWaiting, admission.waitingHandlers());
      if (c.kind != WaitDecision::Wait)
      {
         admission.follow(c.kind == WaitDecision::Displace ? decision.place : newcomer,
                          PlaceWait::Free);
         EXPECT_EQ(admission.handlerBound(), admission.waitingHandlers());
      }
      if (c.kind != WaitDecision::Refuse)
      {
         admission.follow(newcomer, PlaceWait::Free);
         EXPECT_EQ(nowWaiting - 1, admission.waitingHandlers());
      }
   }
}

TEST(PlaceAdmissionTests, ARepliesRoomIsTakenFromTheUserAboveItsShare)
{
   // One large reply as a case lays it out, at the index of its position.
   struct Reply
   {
      // Peer: its peer has yet to take it; Handler: written whole, and its
      // connection kept open by its handler.
      PlaceWait wait;
      int user;
      // How long since the reply first waited for its peer.
      milliseconds age;
      std::int64_t kib;
   };
   struct Case
   {
      const char* name;
      std::vector<Reply> held;
      int newcomer;
      std::int64_t kib;
      std::int64_t budgetKib;
      // The replies to close, in order; none: the new one is answered 503.
      std::vector<std::uint32_t> closed;
   };
   const std::vector<Case> cases = {
       {"a reply that fits closes nothing",
        {{PlaceWait::Peer, kAlice, milliseconds(5000), 40}},
        kCarol,
        60,
        100,
        {}},
       {"the reply that progressed least of the user above its share, overdue or not",
        {{PlaceWait::Peer, kAlice, milliseconds(500), 30},
         {PlaceWait::Peer, kAlice, milliseconds(300), 30},
         {PlaceWait::Peer, kBob, milliseconds(9000), 35}},
        kCarol,
        10,
        100,
        {0}},
       {"several until it fits, the user above its share asked again after each",
        {{PlaceWait::Peer, kAlice, milliseconds(5000), 10},
         {PlaceWait::Peer, kAlice, milliseconds(4000), 10},
         {PlaceWait::Peer, kAlice, milliseconds(3000), 10},
         {PlaceWait::Peer, kBob, milliseconds(6000), 12},
         {PlaceWait::Peer, kBob, milliseconds(2000), 12}},
        kCarol,
        18,
        60,
        {0, 3}},
       {"a newcomer above its share takes room only from its own overdue replies",
        {{PlaceWait::Peer, kAlice, milliseconds(2000), 30},
         {PlaceWait::Peer, kBob, milliseconds(3000), 35}},
        kAlice,
        40,
        100,
        {0}},
       {"and none that is within its grace: 503",
        {{PlaceWait::Peer, kAlice, milliseconds(500), 30},
         {PlaceWait::Peer, kBob, milliseconds(3000), 35}},
        kAlice,
        40,
        100,
        {}},
       {"a user within its share keeps its unread reply",
        {{PlaceWait::Peer, kAlice, milliseconds(9000), 40},
         {PlaceWait::Peer, kBob, milliseconds(9000), 45}},
        kBob,
        30,
        100,
        {1}},
       {"never one taken whole and kept open: none is closed in vain",
        {{PlaceWait::Handler, kAlice, milliseconds(60000), 70},
         {PlaceWait::Peer, kAlice, milliseconds(500), 10},
         {PlaceWait::Peer, kBob, milliseconds(1500), 15}},
        kCarol,
        20,
        100,
        {}},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(512);
      std::int64_t heldKib = 0;
      for (std::uint32_t index = 0; index < c.held.size(); ++index)
      {
         // As the server goes: the handler answers, the reply draws on the
         // budget and waits for its peer, and one written whole goes back
         // to the handler that keeps its connection.
         const Reply& reply = c.held[index];
         const Clock::time_point since = kNow - reply.age;
         admission.follow(index, PlaceWait::Peer, since - milliseconds(10));
         admission.userLearned(index, reply.user);
         admission.follow(index, PlaceWait::Handler);
         admission.replyDraws(index, reply.kib * 1024);
         admission.follow(index, PlaceWait::Peer, since, kPeerGrace);
         if (reply.wait == PlaceWait::Handler)
            admission.follow(index, PlaceWait::Handler);
         heldKib += reply.kib;
      }
      EXPECT_EQ(heldKib * 1024, admission.replyBytesHeld());

      std::vector<std::uint32_t> closed;
      for (const GivenUp& reclaim :
           admission.replyReclaims(c.newcomer, c.kib * 1024, c.budgetKib * 1024, kNow))
      {
         closed.push_back(reclaim.place);
         EXPECT_EQ(c.held[reclaim.place].user, reclaim.user);
         EXPECT_EQ(reclaim.user == c.newcomer, reclaim.own);
         admission.follow(reclaim.place, PlaceWait::Free);
      }
      EXPECT_EQ(c.closed, closed);
      // Closing gives the budget back: what it closed makes room enough.
      const bool fits = admission.replyBytesHeld() + c.kib * 1024 <=
                        static_cast<std::int64_t>(c.budgetKib * 1024);
      EXPECT_EQ(!closed.empty() || heldKib + c.kib <= c.budgetKib, fits);
   }

   // A place used again holds nothing of the budget.
   PlaceAdmission admission(512);
   admission.follow(0, PlaceWait::Peer, kNow);
   admission.replyDraws(0, 4096);
   admission.follow(0, PlaceWait::Free);
   EXPECT_EQ(0, admission.replyBytesHeld());
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
