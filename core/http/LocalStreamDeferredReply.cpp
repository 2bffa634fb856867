// What a deferred handler of the lean server answers through.
#include <functional>
#include <string>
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

   void writeResponse(bool close) override
   {
      // An answer ends the wait: the place is the handler's until written.
      pServer_->endWaiting(pConnection_);
      pServer_->writeReply(pConnection_, close);
   }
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

   bool beginWaiting(const std::string& key, std::function<void()> onDisplaced) override
   {
      return pServer_->beginWaiting(pConnection_, key, std::move(onDisplaced));
   }
   void endWaiting() override { pServer_->endWaiting(pConnection_); }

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

bool LocalStreamServer::Impl::beginWaiting(LocalStreamConnection* c, const std::string& key,
                                           std::function<void()> onDisplaced)
{
   // Answered (or ended) already: nothing is left to wait for.
   if (c->phase() != ConnectionPhase::Handling)
      return false;
   const WaitDecision decision = places.handlerWaits(c->index, key);
   if (decision.kind == WaitDecision::Refuse)
      return false;
   c->onDisplaced = std::move(onDisplaced);
   if (decision.kind == WaitDecision::Displace)
   {
      // Its place is back with its handler already; the owner answers it,
      // and what it throws costs neither this handler nor that answer.
      std::function<void()> tell;
      tell.swap(connections[decision.place]->onDisplaced);
      if (tell)
         guardedCompletion(std::move(tell))();
   }
   return true;
}

void LocalStreamServer::Impl::endWaiting(LocalStreamConnection* c) noexcept
{
   c->onDisplaced = nullptr;
   if (c->phase() == ConnectionPhase::Handling)
      places.handlerGoesOn(c->index);
}

std::shared_ptr<AsyncConnection> makeDeferredReply(std::shared_ptr<LocalStreamServer::Impl> pServer,
                                                   LocalStreamConnection* pConnection)
{
   return std::make_shared<DeferredReply>(std::move(pServer), pConnection);
}

} // namespace http
} // namespace core
} // namespace vexmoor
