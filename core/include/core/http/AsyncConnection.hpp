// One accepted connection of the asynchronous HTTP server as a handler sees
// it: the request read from the peer and the response to send back. Handlers
// hold it through a shared pointer for as long as they work on it and answer
// once, from a completion on the server's event loop.
#ifndef VEXMOOR_CORE_HTTP_ASYNC_CONNECTION_HPP
#define VEXMOOR_CORE_HTTP_ASYNC_CONNECTION_HPP

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>
#include <boost/system/error_code.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace http {

class Request;
class Response;

// The raw byte stream under a connection, for a handler that takes the socket
// over instead of answering with a response. Not combined with the
// connection's own reading or writing.
class Socket
{
public:
   using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;

   // At most the buffer's size; the buffer must outlive the read.
   virtual void asyncReadSome(boost::asio::mutable_buffer buffer, Handler handler) = 0;
   // All of the buffers; what they point at must outlive the write.
   virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                           Handler handler) = 0;
   // Shuts down and closes; a failure that is not a vanished peer is logged.
   virtual void close() = 0;

protected:
   // Never deleted through this interface.
   ~Socket() = default;
};

class AsyncConnection : public Socket
{
public:
   virtual ~AsyncConnection() = default;

   // The io_context of the server that accepted the connection, on which a
   // handler posts the work that answers it later.
   virtual boost::asio::io_context& ioService() = 0;

   virtual const Request& request() const = 0;
   // Filled by the handler, then sent by writeResponse.
   virtual Response& response() = 0;

   // Adds "Date" (and "Connection: close" when closing) and the server's
   // headers, writes the response and, when closing, closes the socket. Call
   // at most once per connection.
   virtual void writeResponse(bool close) = 0;
   virtual void writeResponse(const Response& response, bool close) = 0;
   // 500 with the error's message as the body, then closes.
   virtual void writeError(const Error& error) = 0;

   // For a deferred handler whose work may end before it answers (a turn it
   // waits for, a child it started): end is called at most once, from the
   // loop, should the server end the request first: with peerLeft when the
   // peer has hung up (the connection is closed, and an answer goes
   // nowhere), else when the request's place among the waiting goes to a
   // newcomer's (beginWaiting; the handler then answers 503 and forgets
   // the request). Kept until the answer; a later call replaces it. A
   // server that ends no request early keeps none (the defaults).
   virtual void endsWith(std::function<void(bool peerLeft)> end);
   // For a handler whose answer waits its turn behind work that others
   // hold (a slot, a lock), once it has said how it ends (endsWith): asks
   // for a place among the waiting ones, which the server counts by the
   // peer's user and by key, what the handler waits for. False: refused, and
   // the handler answers 503 at once. True: it waits until endWaiting() or
   // its answer, or its end should a newcomer of a user or key that holds
   // fewer take its turn. A server without such a bound lets every handler
   // wait.
   virtual bool beginWaiting(const std::string& key);
   virtual void endWaiting();
};

// True when the error only means that the peer went away or the socket is
// already gone (timed out, end of stream, reset, bad descriptor, broken pipe,
// no such file): such errors are not worth a log entry.
bool isConnectionTerminatedError(const Error& error);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
