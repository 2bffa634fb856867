#include "Refusals.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <ctime>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/format.hpp>

#include <core/Log.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/http/Util.hpp>

#include "PlaceAdmission.hpp"
#include "ReplyWire.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

std::string userText(int user)
{
   return user == kUnknownUser ? std::string("an unknown uid") : "uid " + std::to_string(user);
}

// Each kind's entry: %1% the user who gives way, %2% the newcomer's, %3% a
// share, %4% what makes a peer overdue. Its first words, to the colon, head
// the count of those held back.
const char* const kClosedForWantEntries[] = {
    "Connection closed for want of places: %1% holds more places than %2%, which waits for one "
    "(a share is %3%), and its peer that progressed least gives its place",
    "Connection closed for want of places: the peer of %1% that progressed least, %4%, gives its "
    "place to the user's newcomer (a share is %3%)",
    "Connection closed for want of room in the replies' budget: %1% holds more of it than %2%, "
    "which waits for room (a share is %3% bytes), and its reply that progressed least is closed",
    "Connection closed for want of room in the replies' budget: the reply of %1% that progressed "
    "least, %4%, is closed to make room for the user's newest (a share is %3% bytes)",
    "Connection refused for want of places: %1% holds the most of the newcomers that wait for a "
    "place (a share is %3%), and its newest is answered 503",
};

} // anonymous namespace

AtOnceReplies::AtOnceReplies(const std::string& serverName)
{
   const int statuses[] = {status::kServiceUnavailable, status::kInternalServerError};
   for (const Kind kind : {kUnavailable, kOutOfMemory})
   {
      Response reply;
      reply.setStatusCode(statuses[kind]);
      // A place can be given to a waiting peer within this long.
      if (kind == kUnavailable)
         reply.setHeader("Retry-After", std::to_string(kPeerGrace.count()));
      // Written as every reply's head is, around a date of the right length.
      const std::string date(util::kHttpDateBytes, ' ');
      ReplyHeaders replyHeaders;
      replyHeaders.date = &date;
      replyHeaders.connectionClose = true;
      replyHeaders.server = &serverName;
      std::string head;
      appendReplyHead(reply, replyHeaders, &head);
      const std::size_t dateAt = head.find("\r\nDate: ") + 8;
      beforeDate_[kind] = head.substr(0, dateAt);
      afterDate_[kind] = head.substr(dateAt + date.size());
   }
}

void AtOnceReplies::send(int fd, Kind kind) const noexcept
{
   char date[util::kHttpDateBytes];
   util::formatHttpDate(boost::posix_time::from_time_t(std::time(nullptr)), date);
   iovec parts[] = {
       {const_cast<char*>(beforeDate_[kind].data()), beforeDate_[kind].size()},
       {date, sizeof(date)},
       {const_cast<char*>(afterDate_[kind].data()), afterDate_[kind].size()},
   };
   msghdr message = {};
   message.msg_iov = parts;
   message.msg_iovlen = 3;
   // The socket is non-blocking: a peer whose socket does not take it now
   // learns of the refusal from the close alone.
   (void)::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void logClosedForWant(LogThrottle& refusalLog, ClosedForWant kind, int giver, int newcomer,
                      std::int64_t share, std::chrono::steady_clock::time_point now) noexcept
{
   try
   {
      std::size_t heldBack = 0;
      if (!refusalLog.admit(kind, now, &heldBack))
         return;
      static const std::string overdue =
          "overdue (a request's first bytes not within " +
          std::to_string(kFirstBytesGrace.count()) +
          " ms of its accept, a reply not taken within " + std::to_string(kPeerGrace.count()) +
          " s of its first wait, or less than " + std::to_string(kMinPeerBytesPerSecond / 1024) +
          " KiB a second since)";
      boost::format entry(kClosedForWantEntries[kind]);
      entry.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
      entry % userText(giver) % userText(newcomer) % share % overdue;
      LOG_WARNING_MESSAGE(withHeldBackCount(entry.str(), heldBack));
   }
   catch (...)
   {
      // Short of memory: the entry is lost, and the peers are closed or
      // admitted all the same.
   }
}

bool tellRefusalsHeldBack(std::optional<int> kind, const LogThrottle::HeldBack& heldBack)
{
   if (!kind)
      return false;
   const std::string count = ": " + heldBackText(heldBack.entries);
   if (*kind == status::kNotFound)
      LOG_ERROR_MESSAGE("Handler not found" + count);
   else if (*kind <= kNewcomerRefused)
   {
      const char* const entry = kClosedForWantEntries[*kind];
      LOG_WARNING_MESSAGE(std::string(entry, std::strchr(entry, ':')) + count);
   }
   else
      LOG_WARNING_MESSAGE("Request refused with status " + std::to_string(*kind) + count);
   return true;
}

} // namespace http
} // namespace core
} // namespace vexmoor
