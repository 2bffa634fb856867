// The server's side of one accepted connection: reads and parses exactly one
// request within a deadline, hands it to the server's dispatch and writes the
// one response within the same deadline. Owned only through shared pointers
// (pending completions, the handler); its completions run on its own strand,
// so even with a pool of loop threads they never overlap. Private to the
// thread-pool server's library: it names Asio types.
#ifndef VEXMOOR_CORE_HTTP_ASYNC_ASYNC_CONNECTION_IMPL_HPP
#define VEXMOOR_CORE_HTTP_ASYNC_ASYNC_CONNECTION_IMPL_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <core/Error.hpp>
#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Handlers.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestParser.hpp>
#include <core/http/Response.hpp>

namespace vexmoor {
namespace core {
namespace http {

// Bytes taken from the socket per read.
constexpr std::size_t kReadBufferBytes = 8192;

template <typename ProtocolType>
class AsyncConnectionImpl : public AsyncConnection,
                            public std::enable_shared_from_this<AsyncConnectionImpl<ProtocolType>>
{
public:
   using StreamSocket = typename ProtocolType::socket;
   using Handler = std::function<void(std::shared_ptr<AsyncConnectionImpl>, Request*)>;

   // onRelease runs from the destructor of a connection that was started,
   // so that the server can count open connections.
   AsyncConnectionImpl(boost::asio::io_context& ioContext, const Handler& handler,
                       const RequestFilter& requestFilter, const ResponseFilter& responseFilter,
                       std::chrono::steady_clock::duration deadline,
                       const std::function<void()>& onRelease);
   ~AsyncConnectionImpl() override;

   AsyncConnectionImpl(const AsyncConnectionImpl&) = delete;
   AsyncConnectionImpl& operator=(const AsyncConnectionImpl&) = delete;

   // The server accepts into it.
   StreamSocket& socket() { return socket_; }

   // After a successful accept: the request deadline starts and the first read.
   void start();

   void asyncReadSome(boost::asio::mutable_buffer buffer, Socket::Handler handler) override;
   void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                   Socket::Handler handler) override;
   void close() override;

   boost::asio::io_context& ioService() override { return ioContext_; }
   const Request& request() const override { return request_; }
   Response& response() override { return response_; }
   void writeResponse(bool close) override;
   void writeResponse(const Response& response, bool close) override;
   void writeError(const Error& error) override;

private:
   void readSome();
   void handleRead(const boost::system::error_code& ec, std::size_t bytesRead);
   // Takes the bytes of one read; true once the request is complete (or was
   // refused), after which the rest of the bytes are ignored.
   bool consume(std::size_t bytesRead);
   void refuse(int statusCode);
   void completeRequest();
   void requestFilterContinuation(const std::shared_ptr<Response>& pResponse);
   void callHandler();
   void startWrite(bool close);
   void handleWrite(const boost::system::error_code& ec, bool close);

   void armDeadline();
   void cancelDeadline();

   boost::asio::io_context& ioContext_;
   boost::asio::strand<boost::asio::io_context::executor_type> strand_;
   StreamSocket socket_;
   boost::asio::steady_timer deadlineTimer_;
   std::chrono::steady_clock::duration deadline_;
   // Tells a stale expiry from the current one.
   CompletionTickets deadlineTickets_;
   // Set once the deadline closed the socket: the aborted read or write
   // that follows is expected and not logged.
   bool timedOut_;
   bool started_;
   std::function<void()> onRelease_;

   Handler handler_;
   RequestFilter requestFilter_;
   ResponseFilter responseFilter_;
   std::array<char, kReadBufferBytes> buffer_;
   RequestParser requestParser_;
   std::string requestUri_;
   Request request_;
   Response response_;
};

// Shuts the socket down both ways (a failure of that is not reported) and
// closes it; success for a socket that is not open.
template <typename StreamSocket> Error closeSocket(StreamSocket& socket);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
