/*
 * Implements the decisions declared in ServerPolicy.hpp. Each function reads only its arguments
 * and constants, and budget bookkeeping is left to the caller.
 */
#include "ServerPolicy.hpp"

#include <algorithm>
#include <cerrno>

#include <core/http/RequestParser.hpp>
#include <core/http/Status.hpp>

namespace vexmoor {
namespace core {
namespace http {

const char* const kResourceExhaustionWarning =
    "Resource exhaustion error occurred (continuing to run)";

int framingRefusal(const RequestParser& parser)
{
   // Transfer-Encoding is tested first, so a request carrying both headers gets 501 whatever its
   // length.
   if (parser.hasTransferEncoding())
      return status::kNotImplemented;
   // Strictly greater than the limit, so a body of exactly 67108864 bytes passes.
   if (parser.contentLength() > kMaxRequestBodyBytes)
      return status::kPayloadTooLarge;
   return 0;
}

namespace {

// A body above smallBytes draws its length on the budget, or is refused 503
// when that does not fit what is left.
BudgetAdmission drawIfLarge(std::int64_t length, std::int64_t smallBytes, std::int64_t budgetLeft)
{
   BudgetAdmission admission;
   // A small body returns refusal 0 and a draw of 0.
   if (length <= smallBytes)
      return admission;
   // For example, 2 MiB with 1 MiB left gives 503 and draws nothing, while a length equal to
   // budgetLeft still fits.
   if (length > budgetLeft)
      admission.refusal = status::kServiceUnavailable;
   else
      admission.budgetDrawn = length;
   return admission;
}

} // anonymous namespace

BudgetAdmission admitBody(std::int64_t length, bool routeTakesBody, bool passedGuard,
                          std::int64_t budgetLeft)
{
   BudgetAdmission admission;
   // A zero or negative length is neither refused nor drawn.
   if (length <= 0)
      return admission;
   if (!routeTakesBody || (length > kSmallRequestBodyBytes && !passedGuard))
   {
      admission.refusal = status::kPayloadTooLarge;
      return admission;
   }
   return drawIfLarge(length, kSmallRequestBodyBytes, budgetLeft);
}

BudgetAdmission admitReply(std::int64_t length, std::int64_t budgetLeft)
{
   return drawIfLarge(length, kSmallReplyBytes, budgetLeft);
}

std::chrono::steady_clock::duration nextAcceptBackoff(std::chrono::steady_clock::duration last)
{
   // The waits run 100, 200, 400 and 800 ms, then stay at 1000 ms.
   if (last == std::chrono::steady_clock::duration::zero())
      return kFirstAcceptBackoff;
   return std::min<std::chrono::steady_clock::duration>(last * 2, kLastAcceptBackoff);
}

bool isResourceExhaustion(const boost::system::error_code& ec)
{
   // Only system and generic errors are compared with errno values; every other category gives
   // false.
   if (ec.category() != boost::system::system_category() &&
       ec.category() != boost::system::generic_category())
      return false;
   switch (ec.value())
   {
   case EMFILE:
   case ENFILE:
   case ENOMEM:
   case ENOBUFS:
      return true;
   default:
      return false;
   }
}

} // namespace http
} // namespace core
} // namespace vexmoor
