// The asynchronous HTTP server as its users configure it: handlers registered
// by URI prefix (asynchronous ones that answer through the connection later,
// blocking ones that fill the response at once), optional request and response
// filters, and scheduled commands run on a timer of the same event loop.
// Configure from the owning thread before the server runs; afterwards every
// handler, filter and command runs on a thread of the event loop.
#ifndef VEXMOOR_CORE_HTTP_ASYNC_ASYNC_SERVER_HPP
#define VEXMOOR_CORE_HTTP_ASYNC_ASYNC_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
// Forward declarations only: io_context.
#include <boost/asio/ts/netfwd.hpp>

#include <core/Error.hpp>
#include <core/http/AsyncConnection.hpp>
#include <core/http/Handlers.hpp>

namespace vexmoor {
namespace core {

class ScheduledCommand;

namespace http {

class Request;
class Response;

class AsyncUriHandler
{
public:
   AsyncUriHandler(const std::string& prefix, const AsyncUriHandlerFunction& function);

   // Byte for byte and case-sensitive; the empty prefix matches every URI.
   bool matches(const std::string& uri) const;
   const AsyncUriHandlerFunction& function() const { return function_; }

private:
   std::string prefix_;
   AsyncUriHandlerFunction function_;
};

// In registration order; only the first matching entry counts, so a shorter
// prefix registered earlier shadows a longer one registered later.
class AsyncUriHandlers
{
public:
   void add(const AsyncUriHandler& handler);
   // A copy of the first match's function; empty when nothing matches, or
   // when the first match holds an empty function.
   AsyncUriHandlerFunction handlerFor(const std::string& uri) const;

private:
   std::vector<AsyncUriHandler> handlers_;
};

class AsyncServer
{
public:
   virtual ~AsyncServer() = default;

   // The io_context that runs the server, its connections and its timers.
   virtual boost::asio::io_context& ioService() = 0;

   // Configuration: allowed only before the server runs (a violation is
   // reported as an assertion and the change is made all the same).

   // Abort the process when the server runs out of descriptors or memory,
   // instead of backing off and going on.
   virtual void setAbortOnResourceError(bool abort) = 0;
   virtual void addHandler(const std::string& prefix, const AsyncUriHandlerFunction& handler) = 0;
   // The response is written, with "Connection: close", once the function returns.
   virtual void addBlockingHandler(const std::string& prefix,
                                   const UriHandlerFunction& handler) = 0;
   // Used when no prefix matches; without one such a request gets 404.
   virtual void setDefaultHandler(const AsyncUriHandlerFunction& handler) = 0;
   virtual void setBlockingDefaultHandler(const UriHandlerFunction& handler) = 0;
   // The pause between the end of one pass over the commands and the next.
   virtual void setScheduledCommandInterval(const boost::posix_time::time_duration& interval) = 0;
   // A command that throws is logged and stays scheduled.
   virtual void addScheduledCommand(const std::shared_ptr<ScheduledCommand>& command) = 0;
   virtual void setRequestFilter(RequestFilter filter) = 0;
   virtual void setResponseFilter(ResponseFilter filter) = 0;
   virtual void setConnectionDeadline(std::chrono::steady_clock::duration deadline) = 0;
   // Accepting pauses while this many connections are open.
   virtual void setMaxConnections(std::size_t maxConnections) = 0;

   // Runs the event loop on the calling thread until stop().
   virtual Error runSingleThreaded() = 0;
   // Starts that many threads running the event loop and returns; they
   // start with every signal blocked.
   virtual Error run(std::size_t threadPoolSize) = 0;
   // Stops accepting and stops the event loop; any thread may call it.
   virtual void stop() = 0;
   // Joins the threads started by run().
   virtual void waitUntilStopped() = 0;
   virtual bool isRunning() const = 0;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
