// Serving the static files below one directory under a base URI: the path
// that a request names, the file it maps to (never one outside the directory)
// and the handler that answers with it. No state is shared; any thread.
#ifndef VEXMOOR_CORE_HTTP_FILES_STATIC_FILES_HPP
#define VEXMOOR_CORE_HTTP_FILES_STATIC_FILES_HPP

#include <string>

#include <core/FilePath.hpp>

namespace vexmoor {
namespace core {
namespace http {

class Request;
class Response;

namespace util {

// The request's path after the prefix (when it begins with it), without the
// query, percent-decoded with "+" kept. The result may hold any byte, NUL
// and ".." included: pass it through requestedFile before touching a file.
std::string pathAfterPrefix(const Request& request, const std::string& prefix);

// The resolved file that the relative path names below the directory, or an
// empty path: a path beginning with "/" or holding ".." or a NUL anywhere is
// refused silently, one that resolves (through links) outside the directory
// with a warning.
FilePath requestedFile(const std::string& wwwLocalPath, const std::string& relativePath);

// Redirects the base URI without its final "/" to the base URI, serves
// "index.htm" for the base URI itself and the regular files below the
// directory otherwise, revalidated against "If-Modified-Since". Everything
// else, directories included, gets the 404 page.
void fileRequestHandler(const std::string& wwwLocalPath, const std::string& baseUri,
                        const Request& request, Response* pResponse);

} // namespace util
} // namespace http
} // namespace core
} // namespace vexmoor

#endif
