/*
 * Checks admitBody and admitReply against a table of cases, each naming the HTTP refusal code
 * expected (0 when admitted) and the bytes expected to be drawn from the budget left. The cases
 * sit on the size limits: kSmallRequestBodyBytes and kSmallReplyBytes are the largest lengths that
 * draw nothing, and one byte more must draw.
 */
#include "../ServerPolicy.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/LocalStreamServer.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace {

TEST(ServerPolicyTests, BodiesAndRepliesDrawOnTheirBudgetsOnlyWhenLarge)
{
   const std::int64_t smallBody = kSmallRequestBodyBytes;
   const std::int64_t smallReply = kSmallReplyBytes;
   struct Case
   {
      const char* name;
      bool reply; // admitReply, or admitBody behind a passed guard
      bool routeTakesBody;
      bool passedGuard;
      std::int64_t length;
      std::int64_t budgetLeft;
      // Expected refusal: 0 admits; 413 rejects the body itself; 503 means it is acceptable but
      // the budget is short.
      int refusal;
      std::int64_t drawn;
   };
   // A budget exactly equal to the length fits and is drawn in full, while one byte less gives
   // 503. A body on a route that takes none is refused at 413 even at one byte. Small bodies and
   // replies pass with zero budget left.
   const std::vector<Case> cases = {
       {"no body", false, false, false, 0, 0, 0, 0},
       {"a small body with no budget left", false, true, false, smallBody, 0, 0, 0},
       {"any body where none is taken", false, false, true, 1, smallBody, 413, 0},
       {"a large body without the guard", false, true, false, smallBody + 1, 4 * smallBody, 413, 0},
       {"a large body that fits", false, true, true, smallBody + 1, smallBody + 1, 0,
        smallBody + 1},
       {"a large body that does not fit", false, true, true, smallBody + 1, smallBody, 503, 0},
       {"an empty reply", true, true, true, 0, 0, 0, 0},
       {"a small reply with no budget left", true, true, true, smallReply, 0, 0, 0},
       {"a large reply that fits", true, true, true, smallReply + 1, smallReply + 1, 0,
        smallReply + 1},
       {"a large reply that does not fit", true, true, true, smallReply + 1, smallReply, 503, 0},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // admitReply takes only the length and budget, so routeTakesBody and passedGuard in the
      // reply rows do not affect them.
      const BudgetAdmission admission =
          c.reply ? admitReply(c.length, c.budgetLeft)
                  : admitBody(c.length, c.routeTakesBody, c.passedGuard, c.budgetLeft);
      EXPECT_EQ(c.refusal, admission.refusal);
      EXPECT_EQ(c.drawn, admission.budgetDrawn);
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
