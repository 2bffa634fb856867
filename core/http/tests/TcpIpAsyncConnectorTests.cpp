/*
 * Drives TcpIpAsyncConnector through real loopback sockets. Each test runs its own io_context
 * until no work is left, then checks which of the two callbacks fired and how often. Errors are
 * expected to name the step that produced them, handleResolve or handleConnect. An exception
 * thrown by a callback is expected to come back through the error callback, and empty callbacks
 * must be tolerated.
 */
#include <core/http/TcpIpAsyncConnector.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace http {
namespace {

using boost::asio::ip::tcp;

const tcp::endpoint kLoopbackAnyPort(boost::asio::ip::make_address("127.0.0.1"), 0);

// Counts and collects each callback separately so a test can prove exactly one of them ran once.
struct Outcome
{
   int connectedCount = 0;
   std::vector<Error> errors;
};

// Starts a connection whose callbacks record into *pOutcome; the connector
// is not kept, so the test also shows that pending steps keep it alive.
void startConnect(boost::asio::io_context& ioContext, tcp::socket* pSocket, const std::string& host,
                  const std::string& port, Outcome* pOutcome)
{
   auto pConnector = std::make_shared<TcpIpAsyncConnector>(ioContext, pSocket);
   pConnector->connect(
       host, port, [pOutcome] { ++pOutcome->connectedCount; },
       [pOutcome](const Error& error) { pOutcome->errors.push_back(error); });
}

// A port on 127.0.0.1 that nothing listens on: one the kernel just handed
// out and that was closed again at once.
std::string closedPort()
{
   // The acceptor opens, binds and listens in its constructor, and it closes when the function
   // returns.
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
   return std::to_string(acceptor.local_endpoint().port());
}

TEST(TcpIpAsyncConnectorTests, ConnectsToListenerByAddressAndByName)
{
   // The literal address skips name resolution, while "localhost" must go through the resolver
   // first.
   for (const std::string host : {"127.0.0.1", "localhost"})
   {
      boost::asio::io_context ioContext;
      tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
      tcp::socket accepted(ioContext);
      // would_block is a sentinel, so the assertion below fails if the accept handler never ran.
      boost::system::error_code acceptError = boost::asio::error::would_block;
      acceptor.async_accept(accepted,
                            [&](const boost::system::error_code& ec) { acceptError = ec; });

      tcp::socket socket(ioContext);
      Outcome outcome;
      startConnect(ioContext, &socket, host, std::to_string(acceptor.local_endpoint().port()),
                   &outcome);
      ioContext.run();

      EXPECT_EQ(1, outcome.connectedCount) << host;
      EXPECT_TRUE(outcome.errors.empty()) << host;
      ASSERT_FALSE(acceptError) << host << ": " << acceptError.message();
      // Matching endpoints prove the socket reached this very acceptor and not some other
      // listener.
      EXPECT_EQ(socket.local_endpoint(), accepted.remote_endpoint()) << host;
   }
}

TEST(TcpIpAsyncConnectorTests, RefusedConnectionReportsTheAttemptsCode)
{
   boost::asio::io_context ioContext;
   tcp::socket socket(ioContext);
   Outcome outcome;
   startConnect(ioContext, &socket, "127.0.0.1", closedPort(), &outcome);
   ioContext.run();

   EXPECT_EQ(0, outcome.connectedCount);
   ASSERT_EQ(1u, outcome.errors.size());
   const Error& error = outcome.errors.front();
   // The code is checked both as an asio error_code and as the raw errno value.
   EXPECT_EQ(boost::system::error_code(boost::asio::error::connection_refused), error.code());
   EXPECT_EQ(ECONNREFUSED, error.code().value());
   // The recorded location must point at the connect step, not at the look-up.
   EXPECT_NE(std::string::npos, error.location().function().find("handleConnect"))
       << error.location().function();
}

TEST(TcpIpAsyncConnectorTests, FailedLookUpReportsTheResolversCodeWithoutConnecting)
{
   boost::asio::io_context ioContext;
   tcp::socket socket(ioContext);
   Outcome outcome;
   // An unknown service name fails inside the look-up, without any query
   // leaving the machine.
   startConnect(ioContext, &socket, "127.0.0.1", "no-such-service-kestrad", &outcome);
   ioContext.run();

   EXPECT_EQ(0, outcome.connectedCount);
   ASSERT_EQ(1u, outcome.errors.size());
   const Error& error = outcome.errors.front();
   EXPECT_TRUE(error.isError());
   EXPECT_NE(std::string::npos, error.location().function().find("handleResolve"))
       << error.location().function();
   // The socket stays closed, so no connect was attempted after the failed look-up.
   EXPECT_FALSE(socket.is_open());
}

TEST(TcpIpAsyncConnectorTests, ExceptionInACallbackBecomesAnUnexpectedError)
{
   struct Case
   {
      std::function<void()> connected;
      std::string description;
   };
   // One std::exception whose message is kept, and one non-standard throw that has no message.
   const Case cases[] = {
       {[] { throw std::runtime_error("boom"); }, "Unexpected exception: boom"},
       {[] { throw 42; }, "Unknown exception"},
   };
   for (const Case& c : cases)
   {
      boost::asio::io_context ioContext;
      tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
      tcp::socket socket(ioContext);
      std::vector<Error> errors;
      auto pConnector = std::make_shared<TcpIpAsyncConnector>(ioContext, &socket);
      // No accept is posted, because the listening acceptor lets the handshake finish on its own
      // and the connected callback runs and throws.
      pConnector->connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()),
                          c.connected, [&](const Error& error) { errors.push_back(error); });
      ioContext.run();

      // The throw is turned into exactly one error report, with no second report.
      ASSERT_EQ(1u, errors.size()) << c.description;
      EXPECT_EQ(boost::system::error_code(ENOTRECOVERABLE, boost::system::system_category()),
                errors.front().code());
      EXPECT_EQ(c.description, errors.front().getProperty("description"));
   }
}

// Passes only if both the successful and the refused connection run to the end with empty
// std::function callbacks, without throwing or crashing.
TEST(TcpIpAsyncConnectorTests, EmptyCallbacksDropTheOutcome)
{
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, kLoopbackAnyPort);
   tcp::socket accepted(ioContext);
   bool acceptedOne = false;
   acceptor.async_accept(accepted, [&](const boost::system::error_code& ec) { acceptedOne = !ec; });

   tcp::socket connectedSocket(ioContext);
   tcp::socket refusedSocket(ioContext);
   auto pConnected = std::make_shared<TcpIpAsyncConnector>(ioContext, &connectedSocket);
   auto pRefused = std::make_shared<TcpIpAsyncConnector>(ioContext, &refusedSocket);
   pConnected->connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), {}, {});
   pRefused->connect("127.0.0.1", closedPort(), {}, {});
   ioContext.run();

   EXPECT_TRUE(acceptedOne);
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
