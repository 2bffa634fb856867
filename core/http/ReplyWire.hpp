// The bytes of a reply as the lean server sends them: the status line and
// header block gathered into one text, so that a reply usually leaves in a
// single send together with the body; and the "Date" value that every reply
// of both servers carries. Pure functions over a Response; the date cache is
// per thread.
#ifndef VEXMOOR_CORE_HTTP_REPLY_WIRE_HPP
#define VEXMOOR_CORE_HTTP_REPLY_WIRE_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vexmoor {
namespace core {
namespace http {

class Response;

// The current second in the form of util::httpDate, formatted once per second
// and thread; after the thread's first call, it allocates nothing.
const std::string& cachedHttpDate();

// Headers that the server puts on every reply. Each replaces the first
// header of its name that the handler set (taking this letter case for the
// name), or follows the handler's headers in this order. A null value
// leaves that header to the response as it stands.
struct ReplyHeaders
{
   const std::string* date = nullptr;
   bool connectionClose = false;
   const std::string* server = nullptr;
};

// Appends the status line, the headers and the blank line that ends them;
// the body follows on the wire as it stands in the response.
void appendReplyHead(const Response& response, const ReplyHeaders& replyHeaders,
                     std::string* pHead);

// Sends what is left of a reply, written bytes of its head and body having
// gone out already, in one call: sendmsg's result (0 when nothing is left).
ssize_t sendReply(int fd, const std::string& head, const std::string& body, std::size_t written,
                  int flags) noexcept;

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
