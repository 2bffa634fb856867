/*
 * Builds a cookie from a name, a value and its attributes, and renders it as the text of a header.
 * Its expiry stays unset until setExpires is called, and then counts whole days from today in UTC.
 */
#include <core/http/Cookie.hpp>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/http/Request.hpp>
#include <core/http/URL.hpp>

namespace vexmoor {
namespace core {
namespace http {

Cookie::Cookie(const Request& request, const std::string& name, const std::string& value,
               const std::string& path, bool httpOnly, bool secure)
    : name_(name), value_(value), path_(path), expires_(boost::date_time::not_a_date_time),
      httpOnly_(httpOnly), secure_(secure)
{
   if (path_.empty())
   {
      // Completing an empty reference gives the directory that the browser
      // would scope the cookie to.
      if (URL::complete(request.uri(), std::string()) != "/")
      {
         LOG_WARNING_MESSAGE("Implicit path used with non-root URL (" + request.uri() + ")");
      }
   }
}

void Cookie::setExpires(const boost::gregorian::date_duration& expiresFromNow)
{
   // Counted from today's date in UTC, whatever the time of day: days(1) gives tomorrow, which
   // ends at 23:59:59 GMT once rendered.
   expires_ = boost::gregorian::day_clock::universal_day() + expiresFromNow;
}

void Cookie::setExpiresDelete()
{
   // A date two days before today lies in the past, so the browser drops the cookie.
   setExpires(boost::gregorian::days(-2));
}

std::string Cookie::cookieHeaderValue() const
{
   std::string text = name_ + "=" + value_;

   // An unset expiry, left not_a_date_time by the constructor, writes no expires attribute, and
   // the cookie lasts only for the session.
   if (!expires_.is_special())
   {
      // The old Netscape form, "Wdy, D-Mon-YYYY", at the day's last second.
      text += "; expires=";
      text += expires_.day_of_week().as_short_string();
      // Day and year are written without padding, so day 5 gives "5", not "05".
      text += ", " + safe_convert::numberToString(static_cast<int>(expires_.day()));
      text += "-";
      text += expires_.month().as_short_string();
      text += "-" + safe_convert::numberToString(static_cast<int>(expires_.year()));
      text += " 23:59:59 GMT";
   }
   if (!path_.empty())
      text += "; path=" + path_;
   if (!domain_.empty())
      text += "; domain=" + domain_;
   if (httpOnly_)
      text += "; HttpOnly";
   if (secure_)
      text += "; secure";
   return text;
}

} // namespace http
} // namespace core
} // namespace vexmoor
