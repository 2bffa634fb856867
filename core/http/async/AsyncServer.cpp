#include <core/http/async/AsyncServer.hpp>

namespace vexmoor {
namespace core {
namespace http {

AsyncUriHandler::AsyncUriHandler(const std::string& prefix, const AsyncUriHandlerFunction& function)
    : prefix_(prefix), function_(function)
{}

bool AsyncUriHandler::matches(const std::string& uri) const
{
   return uri.compare(0, prefix_.size(), prefix_) == 0;
}

void AsyncUriHandlers::add(const AsyncUriHandler& handler)
{
   handlers_.push_back(handler);
}

AsyncUriHandlerFunction AsyncUriHandlers::handlerFor(const std::string& uri) const
{
   for (const AsyncUriHandler& handler : handlers_)
   {
      if (handler.matches(uri))
         return handler.function();
   }
   return AsyncUriHandlerFunction();
}

AsyncServer::~AsyncServer() = default;

} // namespace http
} // namespace core
} // namespace vexmoor
