#include "../PlaceAdmission.hpp"

#include <algorithm>
#include <chrono>
#include <string>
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

// One place as a case lays it out, at the index of its position.
struct Held
{
   PlaceWait wait;
   int user; // kUnknownUser: never learned
   // How long the place has waited for its peer: since its accept (nothing
   // sent), since its last bytes (the rest of its request), since its reply
   // first waited.
   milliseconds age;
};

TEST(PlaceAdmissionTests, OverduePlacesGoToTheUsersWhoHoldFewOfThem)
{
   struct Case
   {
      const char* name;
      std::size_t cap;
      std::vector<Held> held;
      int newcomer;
      bool sentBytes;
      bool placeFree;
      PlaceDecision::Kind kind;
      // Reclaim, ReclaimOwn: the place given up. Wait: how long from now the
      // first place can become overdue (-1: none can).
      long expected;
      // The overdue places whose user the server is to learn first.
      std::vector<std::uint32_t> unknownOverdue;
   };
   const std::vector<Case> cases = {
       {"nothing overdue: waits until the first can be",
        512,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(200)},
         {PlaceWait::Request, kBob, milliseconds(700)},
         {PlaceWait::Reply, kBob, milliseconds(600)},
         {PlaceWait::Handler, kCarol, milliseconds(60000)},
         {PlaceWait::Free, kAlice, milliseconds(5000)}},
        kCarol,
        true,
        false,
        PlaceDecision::Wait,
        50,
        {}},
       {"only handlers hold places: waits for one to be freed",
        2,
        {{PlaceWait::Handler, kAlice, milliseconds(5000)},
         {PlaceWait::Handler, kBob, milliseconds(5000)}},
        kCarol,
        true,
        false,
        PlaceDecision::Wait,
        -1,
        {}},
       {"nothing sent is overdue from a quarter second, part of a request a second after its "
        "last bytes",
        512,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(249)},
         {PlaceWait::Request, kAlice, milliseconds(999)},
         {PlaceWait::FirstBytes, kBob, milliseconds(250)}},
        kCarol,
        true,
        false,
        PlaceDecision::Reclaim,
        2,
        {}},
       {"a request whose bytes keep coming is never overdue, however long it takes",
        512,
        {{PlaceWait::Request, kAlice, milliseconds(900)},
         {PlaceWait::Request, kBob, milliseconds(1000)}},
        kCarol,
        true,
        false,
        PlaceDecision::Reclaim,
        1,
        {}},
       {"the oldest overdue place of the user with the most",
        512,
        {{PlaceWait::FirstBytes, kBob, milliseconds(9000)},
         {PlaceWait::Request, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(3000)},
         {PlaceWait::FirstBytes, kAlice, milliseconds(100)}},
        kCarol,
        false,
        false,
        PlaceDecision::Reclaim,
        2,
        {}},
       {"of two users with as many, the one whose oldest is older",
        512,
        {{PlaceWait::Reply, kAlice, milliseconds(2000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(4000)}},
        kCarol,
        true,
        false,
        PlaceDecision::Reclaim,
        1,
        {}},
       {"never a place with its handler, never one within its grace",
        512,
        {{PlaceWait::Handler, kAlice, milliseconds(60000)},
         {PlaceWait::Handler, kAlice, milliseconds(60000)},
         {PlaceWait::Request, kAlice, milliseconds(900)},
         {PlaceWait::Reply, kBob, milliseconds(1500)}},
        kCarol,
        true,
        false,
        PlaceDecision::Reclaim,
        3,
        {}},
       {"a newcomer that sent nothing, of a user holding its share of overdue places, is "
        "refused, though a place is free",
        17,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(1000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(5000)}},
        kAlice,
        false,
        true,
        PlaceDecision::Refuse,
        0,
        {}},
       {"that user's whole request takes the free place",
        17,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(1000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(5000)}},
        kAlice,
        true,
        true,
        PlaceDecision::Admit,
        0,
        {}},
       {"or, with none free, the place of the oldest of its own overdue ones",
        17,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(1000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(5000)}},
        kAlice,
        true,
        false,
        PlaceDecision::ReclaimOwn,
        0,
        {}},
       {"at its share, never another user's, though that user holds more",
        17,
        {{PlaceWait::FirstBytes, kBob, milliseconds(9000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(8000)},
         {PlaceWait::Reply, kBob, milliseconds(7000)},
         {PlaceWait::Request, kAlice, milliseconds(1500)},
         {PlaceWait::FirstBytes, kAlice, milliseconds(3000)}},
        kAlice,
        true,
        false,
        PlaceDecision::ReclaimOwn,
        4,
        {}},
       {"below its share, a newcomer that sent nothing takes its own user's oldest overdue place",
        512,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(2000)},
         {PlaceWait::FirstBytes, kAlice, milliseconds(3000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(5000)}},
        kAlice,
        false,
        false,
        PlaceDecision::Reclaim,
        1,
        {}},
       {"a free place goes to any other newcomer",
        17,
        {{PlaceWait::FirstBytes, kBob, milliseconds(5000)},
         {PlaceWait::FirstBytes, kBob, milliseconds(5000)}},
        kCarol,
        false,
        true,
        PlaceDecision::Admit,
        0,
        {}},
       {"at a cap of one a single overdue place is the share",
        1,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(1000)}},
        kAlice,
        true,
        false,
        PlaceDecision::ReclaimOwn,
        0,
        {}},
       {"at a cap of one its user's newcomer that sent nothing is refused",
        1,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(1000)}},
        kAlice,
        false,
        false,
        PlaceDecision::Refuse,
        0,
        {}},
       {"at a cap of one another user takes it",
        1,
        {{PlaceWait::FirstBytes, kAlice, milliseconds(1000)}},
        kBob,
        false,
        false,
        PlaceDecision::Reclaim,
        0,
        {}},
       {"peers that sent nothing are learned first, and count as one user until then",
        512,
        {{PlaceWait::FirstBytes, kUnknownUser, milliseconds(1500)},
         {PlaceWait::FirstBytes, kUnknownUser, milliseconds(1200)},
         {PlaceWait::FirstBytes, kUnknownUser, milliseconds(200)},
         {PlaceWait::Reply, kAlice, milliseconds(3000)}},
        kCarol,
        true,
        false,
        PlaceDecision::Reclaim,
        0,
        {0, 1}},
   };

   const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(c.cap);
      for (std::uint32_t index = 0; index < c.held.size(); ++index)
      {
         const Held& held = c.held[index];
         // Accepted long before the rest of a request or a reply waits: the
         // grace of those counts from their own wait.
         const Clock::time_point since = now - held.age;
         const bool waitsFromAccept = held.wait == PlaceWait::FirstBytes;
         admission.follow(index, PlaceWait::FirstBytes,
                          waitsFromAccept ? since : since - std::chrono::seconds(10));
         if (held.user != kUnknownUser)
            admission.userLearned(index, held.user);
         if (held.wait == PlaceWait::Request)
         {
            // Its first bytes came with the accept, and more since.
            admission.follow(index, PlaceWait::Request, since - std::chrono::seconds(10));
            admission.progressed(index, since);
         }
         else if (!waitsFromAccept)
         {
            admission.follow(index, held.wait, since);
         }
      }

      std::vector<std::uint32_t> unknownOverdue;
      admission.overdueOfUnknownUser(now, &unknownOverdue);
      EXPECT_EQ(c.unknownOverdue, unknownOverdue);

      const PlaceDecision decision = admission.decide(c.newcomer, c.sentBytes, c.placeFree, now);
      EXPECT_EQ(c.kind, decision.kind);
      if (c.kind == PlaceDecision::Wait)
      {
         const Clock::time_point until =
             c.expected < 0 ? Clock::time_point::max() : now + milliseconds(c.expected);
         EXPECT_TRUE(until == admission.overdueFrom());
      }
      else if (c.kind == PlaceDecision::Reclaim || c.kind == PlaceDecision::ReclaimOwn)
      {
         EXPECT_EQ(c.expected, static_cast<long>(decision.place));
         EXPECT_EQ(c.held[decision.place].user, decision.placeUser);
      }
   }
}

TEST(PlaceAdmissionTests, SharesAndTheHandlerBoundScaleWithTheCap)
{
   struct Case
   {
      std::size_t cap;
      std::size_t share;
      std::size_t handlers;
   };
   for (const Case& c : {Case{1, 1, 1}, Case{17, 2, 8}, Case{512, 64, 256}})
   {
      SCOPED_TRACE(c.cap);
      PlaceAdmission admission(c.cap);
      EXPECT_EQ(c.share, admission.userShare());
      EXPECT_EQ(c.handlers, admission.handlerBound());

      // The bound counts places, not transitions: a handler that asks
      // twice, or that has its place again after its answer waited, counts
      // once; handlers that wait for nothing do not count at all.
      const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
      const std::uint32_t idle = static_cast<std::uint32_t>(c.handlers);
      admission.follow(idle, PlaceWait::FirstBytes, now);
      admission.userLearned(idle, kBob);
      admission.follow(idle, PlaceWait::Handler);
      for (std::uint32_t index = 0; index < c.handlers; ++index)
      {
         admission.follow(index, PlaceWait::FirstBytes, now);
         admission.userLearned(index, kAlice);
         admission.follow(index, PlaceWait::Handler);
         admission.follow(index, PlaceWait::Reply, now);
         admission.follow(index, PlaceWait::Handler);
         EXPECT_EQ(WaitDecision::Wait, admission.handlerWaits(index, "log").kind);
         EXPECT_EQ(WaitDecision::Wait, admission.handlerWaits(index, "log").kind);
      }
      EXPECT_EQ(c.handlers, admission.waitingHandlers());
      // A handler whose turn came waits no longer.
      admission.handlerGoesOn(0);
      admission.handlerGoesOn(0);
      EXPECT_EQ(c.handlers - 1, admission.waitingHandlers());
      EXPECT_EQ(WaitDecision::Wait, admission.handlerWaits(0, "log").kind);
      admission.follow(0, PlaceWait::Free);
      EXPECT_EQ(c.handlers - 1, admission.waitingHandlers());
      // A place used again starts afresh.
      admission.follow(0, PlaceWait::FirstBytes, now);
      admission.follow(0, PlaceWait::Handler);
      EXPECT_EQ(WaitDecision::Wait, admission.handlerWaits(0, "log").kind);
      EXPECT_EQ(c.handlers, admission.waitingHandlers());
      admission.follow(0, PlaceWait::FirstBytes, now);
      EXPECT_EQ(c.handlers - 1, admission.waitingHandlers());
      // One whose handler has answered has nothing to wait for.
      admission.follow(0, PlaceWait::Reply, now);
      EXPECT_EQ(WaitDecision::Refuse, admission.handlerWaits(0, "log").kind);
      EXPECT_EQ(c.handlers - 1, admission.waitingHandlers());
   }
}

// The handlers that wait their turn, in the order they began to; key null:
// a handler that has its place and waits for nothing.
struct Waiter
{
   int user;
   const char* key;
};

TEST(PlaceAdmissionTests, AtTheBoundTheNewestOfTheUserAndKeyHoldingTheMostGivesWay)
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
       {"another user's newcomer takes the turn of the newest of the user holding the most",
        {{kAlice, "x"}, {kAlice, "x"}, {kAlice, "y"}, {kBob, "z"}},
        {kCarol, "w"},
        WaitDecision::Displace,
        1},
       {"within that user the key holding the most gives way, not the user's newest",
        {{kAlice, "x"}, {kAlice, "x"}, {kAlice, "x"}, {kAlice, "y"}},
        {kAlice, "y"},
        WaitDecision::Displace,
        2},
       {"the newcomer of the user and key holding the most is refused",
        {{kAlice, "x"}, {kAlice, "x"}, {kBob, "y"}, {kCarol, "z"}},
        {kAlice, "x"},
        WaitDecision::Refuse,
        0},
       {"of two users holding as many, the one whose newest is newer gives way",
        {{kAlice, "x"}, {kBob, "y"}, {kBob, "y"}, {kAlice, "x"}},
        {kCarol, "z"},
        WaitDecision::Displace,
        3},
       {"a newcomer that would hold as many as the most is itself the newest: refused",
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

   const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      PlaceAdmission admission(8);
      std::vector<Waiter> all = c.held;
      all.push_back(c.newcomer);
      std::size_t waiting = 0;
      for (std::uint32_t index = 0; index < all.size(); ++index)
      {
         admission.follow(index, PlaceWait::FirstBytes, now);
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

TEST(PlaceAdmissionTests, OverdueRepliesMakeRoomForAReplyThatDoesNotFit)
{
   // One large reply as a case lays it out, at the index of its position.
   struct Reply
   {
      // Reply: its peer has yet to take it; Handler: written whole, and its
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
        {{PlaceWait::Reply, kAlice, milliseconds(5000), 40}},
        kCarol,
        60,
        100,
        {}},
       {"the oldest overdue reply of the user who holds the most",
        {{PlaceWait::Reply, kAlice, milliseconds(1500), 30},
         {PlaceWait::Reply, kAlice, milliseconds(3000), 30},
         {PlaceWait::Reply, kBob, milliseconds(9000), 35}},
        kCarol,
        10,
        100,
        {1}},
       {"of two who hold as much, the one whose oldest is older",
        {{PlaceWait::Reply, kAlice, milliseconds(2000), 40},
         {PlaceWait::Reply, kBob, milliseconds(4000), 40}},
        kCarol,
        30,
        100,
        {1}},
       {"overdue from the grace on: the one who holds the most is within it",
        {{PlaceWait::Reply, kAlice, milliseconds(999), 50},
         {PlaceWait::Reply, kBob, milliseconds(1000), 30}},
        kCarol,
        40,
        100,
        {1}},
       {"never a reply whose peer is taking it, nor one taken whole and kept open",
        {{PlaceWait::Handler, kAlice, milliseconds(60000), 70},
         {PlaceWait::Reply, kAlice, milliseconds(500), 10},
         {PlaceWait::Reply, kBob, milliseconds(1500), 15}},
        kCarol,
        20,
        100,
        {2}},
       {"several until it fits, the one who holds the most chosen again after each",
        {{PlaceWait::Reply, kAlice, milliseconds(5000), 10},
         {PlaceWait::Reply, kAlice, milliseconds(4000), 10},
         {PlaceWait::Reply, kAlice, milliseconds(3000), 10},
         {PlaceWait::Reply, kBob, milliseconds(6000), 12},
         {PlaceWait::Reply, kBob, milliseconds(2000), 12}},
        kCarol,
        31,
        60,
        {0, 3, 1}},
       {"nothing overdue: 503",
        {{PlaceWait::Reply, kAlice, milliseconds(900), 50},
         {PlaceWait::Reply, kBob, milliseconds(200), 40}},
        kCarol,
        20,
        100,
        {}},
       {"too little overdue: none is closed in vain, 503",
        {{PlaceWait::Reply, kAlice, milliseconds(5000), 50},
         {PlaceWait::Reply, kBob, milliseconds(200), 40}},
        kCarol,
        70,
        100,
        {}},
       {"the newcomer's own user holds the most with its new reply: its own go first",
        {{PlaceWait::Reply, kAlice, milliseconds(2000), 30},
         {PlaceWait::Reply, kBob, milliseconds(3000), 35}},
        kAlice,
        40,
        100,
        {0}},
       {"the same replies, for another user's newcomer",
        {{PlaceWait::Reply, kAlice, milliseconds(2000), 30},
         {PlaceWait::Reply, kBob, milliseconds(3000), 35}},
        kCarol,
        40,
        100,
        {1}},
   };

   const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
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
         const Clock::time_point since = now - reply.age;
         admission.follow(index, PlaceWait::FirstBytes, since - milliseconds(10));
         admission.userLearned(index, reply.user);
         admission.follow(index, PlaceWait::Handler);
         admission.replyDraws(index, reply.kib * 1024);
         admission.follow(index, PlaceWait::Reply, since);
         if (reply.wait == PlaceWait::Handler)
            admission.follow(index, PlaceWait::Handler);
         heldKib += reply.kib;
      }
      EXPECT_EQ(heldKib * 1024, admission.replyBytesHeld());

      std::vector<ReplyReclaim> reclaims;
      admission.replyReclaims(c.newcomer, c.kib * 1024, c.budgetKib * 1024, now, &reclaims);
      std::vector<std::uint32_t> closed;
      for (const ReplyReclaim& reclaim : reclaims)
      {
         closed.push_back(reclaim.place);
         EXPECT_EQ(c.held[reclaim.place].user, reclaim.user);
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
   admission.follow(0, PlaceWait::FirstBytes, now);
   admission.replyDraws(0, 4096);
   admission.follow(0, PlaceWait::FirstBytes, now);
   EXPECT_EQ(0, admission.replyBytesHeld());
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
