/*
 * Keeps URI-prefix registrations in the order they were added, and returns the function of the
 * first one whose prefix begins the URI, or an empty function when none does.
 */
#include <core/http/async/AsyncServer.hpp>

#include <algorithm>

namespace vexmoor {
namespace core {
namespace http {

AsyncUriHandler::AsyncUriHandler(const std::string& prefix, const AsyncUriHandlerFunction& function)
    : prefix_(prefix), function_(function)
{}

bool AsyncUriHandler::matches(const std::string& uri) const
{
   // compare takes at most the rest of the URI, so a URI shorter than the prefix compares unequal,
   // while an empty prefix matches every URI.
   return uri.compare(0, prefix_.size(), prefix_) == 0;
}

void AsyncUriHandlers::add(const AsyncUriHandler& handler)
{
   handlers_.push_back(handler);
}

AsyncUriHandlerFunction AsyncUriHandlers::handlerFor(const std::string& uri) const
{
   const auto found =
       std::find_if(handlers_.begin(), handlers_.end(),
                    [&uri](const AsyncUriHandler& handler) { return handler.matches(uri); });
   return found != handlers_.end() ? found->function() : AsyncUriHandlerFunction();
}

} // namespace http
} // namespace core
} // namespace vexmoor
