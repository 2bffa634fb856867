// The asynchronous HTTP server on a Unix-domain stream socket file: init()
// takes the path over (clearing only a stale socket left by a dead process),
// every request carries the peer's user id, and the socket file goes with the
// server. The owning thread constructs, initialises, configures and destroys
// it; the event loop's threads run everything else.
#ifndef VEXMOOR_CORE_HTTP_ASYNC_LOCAL_STREAM_ASYNC_SERVER_HPP
#define VEXMOOR_CORE_HTTP_ASYNC_LOCAL_STREAM_ASYNC_SERVER_HPP

#include <memory>
#include <string>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/http/async/AsyncServer.hpp>
#include <core/system/FileMode.hpp>

namespace vexmoor {
namespace core {
namespace http {

class LocalStreamAsyncServer : public AsyncServer
{
public:
   // The server name goes into every reply's "Server" header; the base URI
   // is put before every registered prefix. The socket file gets fileMode.
   LocalStreamAsyncServer(const std::string& serverName, const std::string& baseUri,
                          system::FileMode fileMode);
   // Stops and joins any threads still running the loop, then removes the
   // socket file if it is still the one this server bound.
   ~LocalStreamAsyncServer() override;

   LocalStreamAsyncServer(const LocalStreamAsyncServer&) = delete;
   LocalStreamAsyncServer& operator=(const LocalStreamAsyncServer&) = delete;

   // Once, before the server runs. Refuses (removing nothing) when another
   // process listens on the path, when something other than a socket is
   // there, or when the absolute path does not fit a socket address (107
   // bytes); creates a missing directory with mode 01777.
   Error init(const FilePath& localStreamPath);

   boost::asio::io_context& ioService() override;
   void setAbortOnResourceError(bool abort) override;
   void addHandler(const std::string& prefix, const AsyncUriHandlerFunction& handler) override;
   void addBlockingHandler(const std::string& prefix, const UriHandlerFunction& handler) override;
   void setDefaultHandler(const AsyncUriHandlerFunction& handler) override;
   void setBlockingDefaultHandler(const UriHandlerFunction& handler) override;
   void setScheduledCommandInterval(const boost::posix_time::time_duration& interval) override;
   void addScheduledCommand(const std::shared_ptr<ScheduledCommand>& command) override;
   void setRequestFilter(RequestFilter filter) override;
   void setResponseFilter(ResponseFilter filter) override;
   void setConnectionDeadline(std::chrono::steady_clock::duration deadline) override;
   void setMaxConnections(std::size_t maxConnections) override;
   Error runSingleThreaded() override;
   Error run(std::size_t threadPoolSize) override;
   void stop() override;
   void waitUntilStopped() override;
   bool isRunning() const override;

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
