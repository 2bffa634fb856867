// The status codes that this program's servers and handlers answer with,
// named once. The reason phrase of each is in Response's table. Constants
// only; any thread may use them.
#ifndef VEXMOOR_CORE_HTTP_STATUS_HPP
#define VEXMOOR_CORE_HTTP_STATUS_HPP

namespace vexmoor {
namespace core {
namespace http {
namespace status {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;
constexpr int kPayloadTooLarge = 413;
constexpr int kInternalServerError = 500;
constexpr int kNotImplemented = 501;
constexpr int kServiceUnavailable = 503;

} // namespace status
} // namespace http
} // namespace core
} // namespace vexmoor

#endif
