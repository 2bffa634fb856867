#include "../PlaceAdmission.hpp"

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
   // How long the peer has had it (for a reply: since the reply waits).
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
      PlaceDecision::Kind kind;
      // Reclaim: the place given up. Wait: how long from now the first
      // place can become overdue (-1: none can).
      long expected;
      // The overdue places whose user the server is to learn first.
      std::vector<std::uint32_t> unknownOverdue;
   };
   const std::vector<Case> cases = {
       {"nothing overdue: waits until the first can be",
        512,
        {{PlaceWait::Request, kAlice, milliseconds(200)},
         {PlaceWait::Reply, kBob, milliseconds(700)},
         {PlaceWait::Handler, kCarol, milliseconds(60000)},
         {PlaceWait::Free, kAlice, milliseconds(5000)}},
        kCarol,
        PlaceDecision::Wait,
        300,
        {}},
       {"only handlers hold places: waits for one to be freed",
        2,
        {{PlaceWait::Handler, kAlice, milliseconds(5000)},
         {PlaceWait::Handler, kBob, milliseconds(5000)}},
        kCarol,
        PlaceDecision::Wait,
        -1,
        {}},
       {"overdue from the grace on",
        512,
        {{PlaceWait::Request, kAlice, milliseconds(999)},
         {PlaceWait::Request, kBob, milliseconds(1000)}},
        kCarol,
        PlaceDecision::Reclaim,
        1,
        {}},
       {"the oldest overdue place of the user with the most",
        512,
        {{PlaceWait::Request, kBob, milliseconds(9000)},
         {PlaceWait::Request, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(3000)},
         {PlaceWait::Request, kAlice, milliseconds(500)}},
        kCarol,
        PlaceDecision::Reclaim,
        2,
        {}},
       {"of two users with as many, the one whose oldest is older",
        512,
        {{PlaceWait::Reply, kAlice, milliseconds(2000)},
         {PlaceWait::Request, kBob, milliseconds(4000)}},
        kCarol,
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
        PlaceDecision::Reclaim,
        3,
        {}},
       {"a newcomer whose user holds its share of overdue places is turned away",
        17,
        {{PlaceWait::Request, kAlice, milliseconds(2000)},
         {PlaceWait::Reply, kAlice, milliseconds(1000)},
         {PlaceWait::Request, kBob, milliseconds(5000)}},
        kAlice,
        PlaceDecision::TurnAway,
        0,
        {}},
       {"below its share, a newcomer takes its own user's oldest overdue place",
        512,
        {{PlaceWait::Request, kAlice, milliseconds(2000)},
         {PlaceWait::Request, kAlice, milliseconds(3000)},
         {PlaceWait::Request, kBob, milliseconds(5000)}},
        kAlice,
        PlaceDecision::Reclaim,
        1,
        {}},
       {"at a cap of one a single overdue place is the share",
        1,
        {{PlaceWait::Request, kAlice, milliseconds(1000)}},
        kAlice,
        PlaceDecision::TurnAway,
        0,
        {}},
       {"at a cap of one another user takes it",
        1,
        {{PlaceWait::Request, kAlice, milliseconds(1000)}},
        kBob,
        PlaceDecision::Reclaim,
        0,
        {}},
       {"peers that sent nothing are learned first, and count as one user until then",
        512,
        {{PlaceWait::Request, kUnknownUser, milliseconds(1500)},
         {PlaceWait::Request, kUnknownUser, milliseconds(1200)},
         {PlaceWait::Request, kUnknownUser, milliseconds(800)},
         {PlaceWait::Reply, kAlice, milliseconds(3000)}},
        kCarol,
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
         // Accepted long before a reply waits: the reply's grace counts
         // from its wait, not from the accept.
         const Clock::time_point since = now - held.age;
         admission.accepted(index, held.wait == PlaceWait::Request ? since : since - held.age);
         if (held.user != kUnknownUser)
            admission.userLearned(index, held.user);
         if (held.wait == PlaceWait::Handler)
            admission.handlerHas(index);
         else if (held.wait == PlaceWait::Reply)
            admission.replyWaits(index, since);
         else if (held.wait == PlaceWait::Free)
            admission.closed(index);
      }

      std::vector<std::uint32_t> unknownOverdue;
      admission.overdueOfUnknownUser(now, &unknownOverdue);
      EXPECT_EQ(c.unknownOverdue, unknownOverdue);

      const PlaceDecision decision = admission.decide(c.newcomer, now);
      EXPECT_EQ(c.kind, decision.kind);
      if (c.kind == PlaceDecision::Reclaim)
      {
         EXPECT_EQ(c.expected, static_cast<long>(decision.place));
         EXPECT_EQ(c.held[decision.place].user, decision.placeUser);
      }
      else if (c.kind == PlaceDecision::Wait)
      {
         const Clock::time_point until =
             c.expected < 0 ? Clock::time_point::max() : now + milliseconds(c.expected);
         EXPECT_TRUE(until == admission.overdueFrom());
      }
      else
      {
         EXPECT_GE(now, admission.overdueFrom());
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

      // The bound counts places, not transitions: a handler that has its
      // place again after its answer waited counts once.
      const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
      for (std::uint32_t index = 0; index < c.handlers; ++index)
      {
         EXPECT_FALSE(admission.handlersAtBound());
         admission.accepted(index, now);
         admission.handlerHas(index);
         admission.replyWaits(index, now);
         admission.handlerHas(index);
         admission.handlerHas(index);
      }
      EXPECT_TRUE(admission.handlersAtBound());
      admission.closed(0);
      EXPECT_FALSE(admission.handlersAtBound());
      // A place used again starts afresh.
      admission.accepted(0, now);
      admission.handlerHas(0);
      EXPECT_TRUE(admission.handlersAtBound());
      admission.accepted(0, now);
      EXPECT_FALSE(admission.handlersAtBound());
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
