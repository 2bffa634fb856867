#include <core/http/TcpIpAsyncConnector.hpp>

#include <cerrno>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vexmoor {
namespace core {
namespace http {

using boost::asio::ip::tcp;

struct TcpIpAsyncConnector::Impl
{
   Impl(boost::asio::io_context& ioContext, Socket* pSocket) : pSocket(pSocket), resolver(ioContext)
   {}

   // Every completion holds pConnector, which owns this Impl: the connector
   // lives until its last step has run even when the caller let go of it.
   void handleResolve(const std::shared_ptr<TcpIpAsyncConnector>& pConnector,
                      const boost::system::error_code& ec,
                      const tcp::resolver::results_type& results)
   {
      try
      {
         if (ec || results.empty())
         {
            if (errorHandler)
               errorHandler(Error(ec ? ec : boost::asio::error::host_not_found, ERROR_LOCATION));
            return;
         }
         // Each address in turn, the socket closed between two attempts, until
         // one connects or the last has failed.
         boost::asio::async_connect(
             *pSocket, results,
             [this, pConnector](const boost::system::error_code& connectError,
                                const tcp::endpoint&) { handleConnect(connectError); });
      }
      catch (const std::exception& e)
      {
         handleUnexpectedError(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
      }
      catch (...)
      {
         handleUnexpectedError("Unknown exception", ERROR_LOCATION);
      }
   }

   void handleConnect(const boost::system::error_code& ec)
   {
      try
      {
         if (!ec)
         {
            if (connectedHandler)
               connectedHandler();
         }
         else if (errorHandler)
         {
            errorHandler(Error(ec, ERROR_LOCATION));
         }
      }
      catch (const std::exception& e)
      {
         handleUnexpectedError(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
      }
      catch (...)
      {
         handleUnexpectedError("Unknown exception", ERROR_LOCATION);
      }
   }

   void handleUnexpectedError(const std::string& description, const ErrorLocation& location)
   {
      if (errorHandler)
         errorHandler(systemError(ENOTRECOVERABLE, description, location));
   }

   Socket* pSocket;
   tcp::resolver resolver;
   ConnectedHandler connectedHandler;
   ConnectErrorHandler errorHandler;
};

TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, Socket* pSocket)
    : pImpl_(std::make_unique<Impl>(ioContext, pSocket))
{}

TcpIpAsyncConnector::~TcpIpAsyncConnector() = default;

void TcpIpAsyncConnector::connect(const std::string& address, const std::string& port,
                                  const ConnectedHandler& connectedHandler,
                                  const ConnectErrorHandler& errorHandler)
{
   pImpl_->connectedHandler = connectedHandler;
   pImpl_->errorHandler = errorHandler;

   // Only families with an address configured here, so that a host without
   // IPv6 does not first try (and fail on) the IPv6 addresses of a name.
   std::shared_ptr<TcpIpAsyncConnector> pConnector = shared_from_this();
   pImpl_->resolver.async_resolve(
       address, port, tcp::resolver::address_configured,
       [pConnector](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          pConnector->pImpl_->handleResolve(pConnector, ec, results);
       });
}

} // namespace http
} // namespace core
} // namespace vexmoor
