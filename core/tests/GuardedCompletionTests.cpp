#include <core/GuardedCompletion.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

struct Counter
{
   int calls = 0;
   int afterThrows = 0;
};

TEST(GuardedCompletionTests, WhatACompletionThrowsIsLoggedAndGoesNoFurther)
{
   test::TempDir dir;
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      std::vector<std::string> lines;
      auto pCounter = std::make_shared<Counter>();
      auto throwing = [](Counter& counter, int value) {
         ++counter.calls;
         if (value < 0)
            throw std::runtime_error("negative " + std::to_string(value));
      };
      auto completion =
          guardedCompletion(pCounter, throwing, [](Counter& counter) { ++counter.afterThrows; });
      completion(1);
      completion(-2);
      guardedCompletion([](int) { throw 42; })(0);
      // What runs after a throw is guarded as well.
      guardedCompletion(pCounter, throwing, [](Counter&) { throw 7; })(-4);
      lines.push_back(std::to_string(pCounter->calls) + " " +
                      std::to_string(pCounter->afterThrows));

      // Once the object is gone, its completion does nothing.
      pCounter.reset();
      completion(-3);
      lines.push_back("alive");
      return lines;
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{"3 1", "alive"}), outcome.lines);
   ASSERT_EQ(4u, outcome.errorEntries.size());
   EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("Unexpected exception: negative -2"))
       << outcome.errorEntries[0];
   EXPECT_NE(std::string::npos, outcome.errorEntries[1].find("Unknown exception"))
       << outcome.errorEntries[1];
   EXPECT_NE(std::string::npos, outcome.errorEntries[2].find("Unexpected exception: negative -4"))
       << outcome.errorEntries[2];
   EXPECT_NE(std::string::npos, outcome.errorEntries[3].find("Unknown exception"))
       << outcome.errorEntries[3];
}

struct Waiter
{
   CompletionTickets tickets;
   std::string ran;
};

// A completion runs while the waits it belongs to are current, however many
// were taken with one ticket; once they are renewed, those queued before do
// nothing, and those taken after run.
TEST(GuardedCompletionTests, ACompletionOfAWaitLeftSinceDoesNothing)
{
   auto pWaiter = std::make_shared<Waiter>();
   auto completionOf = [&pWaiter](const std::string& name) {
      return ticketedCompletion(pWaiter, &Waiter::tickets, [name](Waiter& waiter, int times) {
         waiter.ran += name + std::to_string(times);
      });
   };
   auto read = completionOf("read");
   auto deadline = completionOf("deadline");
   read(1);
   pWaiter->tickets.renew();
   auto next = completionOf("next");
   deadline(1);
   read(2);
   next(1);
   pWaiter->tickets.renew();
   next(2);
   EXPECT_EQ("read1next1", pWaiter->ran);
}

} // namespace
} // namespace core
} // namespace vexmoor
