#include "ReplyWire.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <ctime>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

const char* const kCrLf = "\r\n";

void appendHeader(const std::string& name, const std::string& value, std::string* pHead)
{
   pHead->append(name).append(": ").append(value).append(kCrLf);
}

} // anonymous namespace

const std::string& cachedHttpDate()
{
   thread_local std::time_t formattedSecond = -1;
   // Made whole at its first use, and written over in place from then on.
   thread_local std::string formatted(util::kHttpDateBytes, ' ');
   const std::time_t now = std::time(nullptr);
   if (now != formattedSecond)
   {
      util::formatHttpDate(boost::posix_time::from_time_t(now), &formatted[0]);
      formattedSecond = now;
   }
   return formatted;
}

void appendReplyHead(const Response& response, const ReplyHeaders& replyHeaders, std::string* pHead)
{
   pHead->append("HTTP/")
       .append(std::to_string(response.httpVersionMajor()))
       .append(".")
       .append(std::to_string(response.httpVersionMinor()))
       .append(" ")
       .append(std::to_string(response.statusCode()))
       .append(" ")
       .append(response.statusMessage())
       .append(kCrLf);

   // Made once: they are looked for in every reply.
   static const std::string close("close");
   static const std::string names[] = {"Date", "Connection", "Server"};
   static const HeaderNamePredicate matches[] = {HeaderNamePredicate(names[0]),
                                                 HeaderNamePredicate(names[1]),
                                                 HeaderNamePredicate(names[2])};
   // Each goes out once; null when done, or left to the response.
   const std::string* values[] = {replyHeaders.date,
                                  replyHeaders.connectionClose ? &close : nullptr,
                                  replyHeaders.server};
   for (const Header& header : response.headers())
   {
      std::size_t i = 0;
      while (i < 3 && !(values[i] && matches[i](header)))
         ++i;
      if (i == 3)
         appendHeader(header.name, header.value, pHead);
      else
      {
         appendHeader(names[i], *values[i], pHead);
         values[i] = nullptr;
      }
   }
   for (std::size_t i = 0; i < 3; ++i)
   {
      if (values[i])
         appendHeader(names[i], *values[i], pHead);
   }
   pHead->append(kCrLf);
}

ssize_t sendReply(int fd, const std::string& head, const std::string& body, std::size_t written,
                  int flags) noexcept
{
   std::array<iovec, 2> vectors;
   std::size_t count = 0;
   if (written < head.size())
      vectors[count++] = {const_cast<char*>(head.data()) + written, head.size() - written};
   const std::size_t bodyDone = written > head.size() ? written - head.size() : 0;
   if (bodyDone < body.size())
      vectors[count++] = {const_cast<char*>(body.data()) + bodyDone, body.size() - bodyDone};
   msghdr message = {};
   message.msg_iov = vectors.data();
   message.msg_iovlen = count;
   return count == 0 ? 0 : ::sendmsg(fd, &message, flags);
}

} // namespace http
} // namespace core
} // namespace vexmoor
