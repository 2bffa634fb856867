// What a deferred handler of the lean server answers through.
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <core/GuardedCompletion.hpp>
#include <core/http/AsyncConnection.hpp>

#include "LocalStreamServerImpl.hpp"

namespace vexmoor {
namespace core {
namespace http {

namespace {

// It keeps the connection (and the server's state) until the handler lets
// go, so the connection is not reused meanwhile; calls after the connection
// has ended go nowhere.
class DeferredReply : public AsyncConnection
{
public:
   DeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                 LocalStreamConnection* pConnection)
       : pServer_(std::move(pServer)), pConnection_(pConnection)
   {
      ++pConnection_->holds;
   }

   ~DeferredReply() override { pServer_->release(pConnection_); }

   // No handler here takes the socket over: the server reads and writes it.
   void asyncReadSome(boost::asio::mutable_buffer, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void asyncWrite(const std::vector<boost::asio::const_buffer>&, Socket::Handler handler) override
   {
      notSupported(std::move(handler));
   }
   void close() override
   {
      if (pConnection_->open())
         pServer_->close(pConnection_);
   }

   boost::asio::io_context& ioService() override { return pServer_->ioContext; }
   const Request& request() const override { return pConnection_->request; }
   Response& response() override { return pConnection_->response; }

   void writeResponse(bool close) override { pServer_->writeReply(pConnection_, close); }
   void writeResponse(const Response& response, bool close) override
   {
      pConnection_->response.assign(response);
      writeResponse(close);
   }
   void writeError(const Error& error) override
   {
      pConnection_->response.setError(error);
      writeResponse(true);
   }

private:
   void notSupported(Socket::Handler handler)
   {
      boost::asio::post(pServer_->ioContext, guardedCompletion([handler = std::move(handler)] {
                           handler(boost::asio::error::operation_not_supported, 0);
                        }));
   }

   std::shared_ptr<LocalStreamServer::Impl> pServer_;
   LocalStreamConnection* pConnection_;
};

} // anonymous namespace

std::shared_ptr<AsyncConnection> makeDeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                                                   LocalStreamConnection* pConnection)
{
   return std::make_shared<DeferredReply>(std::move(pServer), pConnection);
}

} // namespace http
} // namespace core
} // namespace vexmoor
