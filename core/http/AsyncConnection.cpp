/*
 * Gives connections waiting hooks that do nothing, with beginWaiting always agreeing, and decides
 * which errors mean that the peer's connection has ended.
 */
#include <core/http/AsyncConnection.hpp>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace vexmoor {
namespace core {
namespace http {

void AsyncConnection::endsWith(std::function<void(bool)>) {}

bool AsyncConnection::beginWaiting(const std::string&)
{
   return true;
}

void AsyncConnection::endWaiting() {}

bool isConnectionTerminatedError(const Error& error)
{
   const boost::system::error_code& code = error.code();
   if (code.category() == boost::system::system_category())
   {
      switch (code.value())
      {
      case ETIMEDOUT:
      case ECONNRESET:
      case EBADF:
      case EPIPE:
         return true;
      default:
         break;
      }
   }
   // End of stream and a missing file count as ended too; these are compared by condition, not by
   // category and number.
   return code == boost::asio::error::eof || code == boost::system::errc::no_such_file_or_directory;
}

} // namespace http
} // namespace core
} // namespace vexmoor
