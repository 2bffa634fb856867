#include "LocalStreamDeferredReply.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/http/AsyncConnection.hpp>

#include "LocalStreamConnection.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

// It keeps the connection (and the server's state) until the handler lets
// go, so the connection is not reused meanwhile.
class DeferredReply : public AsyncConnection
{
public:
   DeferredReply(std::shared_ptr<void> pServer, LocalStreamConnection& connection)
       : pServer_(std::move(pServer)), connection_(connection)
   {
      connection_.hold();
   }

   ~DeferredReply() override { connection_.release(); }

   // No handler here takes the socket over: the server reads and writes it.
   void asyncReadSome(boost::asio::mutable_buffer, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void asyncWrite(const std::vector<boost::asio::const_buffer>&, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void close() override { connection_.close(); }

   boost::asio::io_context& ioService() override { return connection_.ioContext(); }
   const Request& request() const override { return connection_.request(); }
   Response& response() override { return connection_.response(); }

   void writeResponse(bool close) override
   {
      // An answer ends the wait: the place is the handler's until written.
      connection_.endWaiting();
      connection_.writeReply(close);
   }
   void writeResponse(const Response& response, bool close) override
   {
      connection_.response().assign(response);
      writeResponse(close);
   }
   void writeError(const Error& error) override
   {
      connection_.response().setError(error);
      writeResponse(true);
   }

   bool beginWaiting(const std::string& key, std::function<void()> onDisplaced) override
   {
      return connection_.beginWaiting(key, std::move(onDisplaced));
   }
   void endWaiting() override { connection_.endWaiting(); }

private:
   void notSupported(Socket::Handler handler)
   {
      boost::asio::post(connection_.ioContext(), guardedCompletion([handler = std::move(handler)] {
                           handler(boost::asio::error::operation_not_supported, 0);
                        }));
   }

   std::shared_ptr<void> pServer_;
   LocalStreamConnection& connection_;
};

} // anonymous namespace

std::shared_ptr<AsyncConnection> makeDeferredReply(std::shared_ptr<void> pServer,
                                                   LocalStreamConnection& connection)
{
   return std::make_shared<DeferredReply>(std::move(pServer), connection);
}

} // namespace http
} // namespace core
} // namespace vexmoor
