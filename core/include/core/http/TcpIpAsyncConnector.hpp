// Opens an outgoing TCP connection without blocking: resolves a host and port
// on the caller's event loop, then connects the caller's socket to each
// address in turn and reports the outcome through one of two callbacks. The
// socket stays the caller's; pending steps keep the connector alive. Used
// only from the thread that runs the event loop.
#ifndef VEXMOOR_CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
#define VEXMOOR_CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP

#include <functional>
#include <memory>
#include <string>

// Forward declarations only: io_context, tcp and basic_stream_socket.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace http {

class TcpIpAsyncConnector : public std::enable_shared_from_this<TcpIpAsyncConnector>
{
public:
   // The same type as boost::asio::ip::tcp::socket, named so that this
   // header needs only Asio's forward declarations.
   using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp>;
   using ConnectedHandler = std::function<void()>;
   using ConnectErrorHandler = std::function<void(const Error&)>;

   // The socket must outlive every pending step of the connector.
   TcpIpAsyncConnector(boost::asio::io_context& ioContext, Socket* pSocket);
   ~TcpIpAsyncConnector();

   TcpIpAsyncConnector(const TcpIpAsyncConnector&) = delete;
   TcpIpAsyncConnector& operator=(const TcpIpAsyncConnector&) = delete;

   // The port may be a number or a service name. Exactly one callback runs,
   // on the event loop's thread; an empty one is skipped. Errors: the
   // resolver's code, the last attempt's code (such as connection refused),
   // or system code 131 with a "description" when a step raised. There is
   // no time-out beyond the operating system's own for each attempt.
   void connect(const std::string& address, const std::string& port,
                const ConnectedHandler& connectedHandler, const ConnectErrorHandler& errorHandler);

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
