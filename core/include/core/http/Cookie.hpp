// One cookie that a response sets, rendered as the value of a "Set-Cookie"
// header (Response::addCookie). A plain value owned by whoever builds the
// response; it shares nothing, so any thread may use its own cookies.
#ifndef VEXMOOR_CORE_HTTP_COOKIE_HPP
#define VEXMOOR_CORE_HTTP_COOKIE_HPP

#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>

namespace vexmoor {
namespace core {
namespace http {

class Request;

class Cookie
{
public:
   // An empty path leaves the path to the browser, whose default is the
   // request's directory: a warning is logged when that is not the root.
   Cookie(const Request& request, const std::string& name, const std::string& value,
          const std::string& path, bool httpOnly = false, bool secure = false);
   virtual ~Cookie() = default;

   const std::string& name() const { return name_; }
   const std::string& value() const { return value_; }
   const std::string& domain() const { return domain_; }
   const std::string& path() const { return path_; }
   // Not-a-date-time while the cookie lasts for the browser session only.
   const boost::gregorian::date& expires() const { return expires_; }
   bool httpOnly() const { return httpOnly_; }
   bool secure() const { return secure_; }

   void setDomain(const std::string& domain) { domain_ = domain; }
   // Expires at the end of the UTC day that lies so many days from today.
   void setExpires(const boost::gregorian::date_duration& expiresFromNow);
   // Expires at the end of that day (UTC).
   void setExpires(const boost::gregorian::date& day) { expires_ = day; }
   // A date in the past, so that the browser drops the cookie.
   void setExpiresDelete();
   void setHttpOnly() { httpOnly_ = true; }
   void setSecure() { secure_ = true; }

   // The value is written as given: no encoding, no quoting.
   std::string cookieHeaderValue() const;

private:
   std::string name_;
   std::string value_;
   std::string domain_;
   std::string path_;
   boost::gregorian::date expires_;
   bool httpOnly_;
   bool secure_;
};

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
