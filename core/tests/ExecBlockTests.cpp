/*
 * Tests ExecBlock, which runs its added steps in order, stops at the first step that returns an
 * error and passes that error back unchanged. Each step is a callable that returns an Error.
 * recordingStep appends its id to a shared vector, so each test can see which steps ran. Copies,
 * repeated runs and empty steps are covered as well.
 */
#include <core/ExecBlock.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

// A step that records its position when run and returns the given outcome.
ExecBlock::Step recordingStep(std::vector<int>* ran, int id, const Error& result)
{
   // The pointer, id and result are captured by value, so the step works after this function
   // returns as long as the vector lives.
   return [ran, id, result] {
      ran->push_back(id);
      return result;
   };
}

TEST(ExecBlockTests, StopsAtFirstError)
{
   const Error ok = Success();
   const Error io = systemError(EIO, ERROR_LOCATION);
   const Error access = systemError(EACCES, ERROR_LOCATION);

   struct Case
   {
      const char* name;
      std::vector<Error> results;
      std::vector<int> expectedRan;
      Error expected;
   };
   // An empty block returns success. When two steps fail, only the first error comes back and the
   // step after it never runs.
   const Case cases[] = {
       {"empty block", {}, {}, ok},
       {"all succeed", {ok, ok, ok}, {0, 1, 2}, ok},
       {"middle fails", {ok, io, ok}, {0, 1}, io},
       {"first fails", {access, ok}, {0}, access},
       {"last fails", {ok, ok, io}, {0, 1, 2}, io},
       {"two fail", {ok, access, io}, {0, 1}, access},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::vector<int> ran;
      ExecBlock block;
      for (std::size_t i = 0; i < c.results.size(); ++i)
         block.add(recordingStep(&ran, static_cast<int>(i), c.results[i]));

      const Error error = block.execute();
      EXPECT_EQ(c.expectedRan, ran);
      EXPECT_EQ(c.expected.isError(), error.isError());
      EXPECT_EQ(c.expected.code(), error.code());
      // Passed back unchanged: same location, not re-wrapped.
      EXPECT_EQ(c.expected.location(), error.location());
      // The block adds no cause of its own.
      EXPECT_FALSE(error.cause().isError());
   }
}

TEST(ExecBlockTests, ChainedAddsRunInOrderAndBlockCanRunAgain)
{
   std::vector<int> ran;
   ExecBlock block;
   // add returns the block, so calls can be chained.
   block.add(recordingStep(&ran, 1, Success()))
       .add(recordingStep(&ran, 2, Success()))
       .add(recordingStep(&ran, 3, Success()));

   EXPECT_FALSE(block.execute().isError());
   // Calling the block runs it like execute, and a second run starts again from the first step.
   EXPECT_FALSE(block().isError());
   EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 2, 3}), ran);
}

TEST(ExecBlockTests, CopiesAreIndependent)
{
   std::vector<int> ran;
   ExecBlock original;
   original.add(recordingStep(&ran, 1, Success()));

   // The copy has its own list of steps, so the original still has one step; both still write to
   // the same ran vector.
   ExecBlock copy = original;
   copy.add(recordingStep(&ran, 2, systemError(EIO, ERROR_LOCATION)));

   EXPECT_FALSE(original().isError());
   EXPECT_EQ(EIO, copy().code().value());
   EXPECT_EQ((std::vector<int>{1, 1, 2}), ran);
}

TEST(ExecBlockTests, EmptyStepThrowsAfterEarlierStepsRan)
{
   std::vector<int> ran;
   ExecBlock block;
   block.add(recordingStep(&ran, 1, Success()))
       .add(ExecBlock::Step())
       .add(recordingStep(&ran, 3, Success()));

   try
   {
      (void)block.execute();
      FAIL() << "no exception";
   }
   catch (const boost::bad_function_call& e)
   {
      // The empty step is called like any other, so bad_function_call escapes from execute after
      // the earlier step has run.
      EXPECT_EQ(std::string("call to empty boost::function"), e.what());
   }
   EXPECT_EQ(std::vector<int>{1}, ran);

   // An empty step after a failure is never reached.
   ExecBlock failing;
   // Stopping at the failure means the empty step after it is never called, so nothing is thrown.
   failing.add(recordingStep(&ran, 4, systemError(EIO, ERROR_LOCATION))).add(ExecBlock::Step());
   EXPECT_EQ(EIO, failing().code().value());
}

} // namespace
} // namespace core
} // namespace vexmoor
