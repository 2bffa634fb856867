#include <core/DateTime.hpp>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace vexmoor {
namespace core {
namespace date_time {

const char* const kLogTimeFormat = "%d %b %Y %H:%M:%S";

namespace {

using boost::posix_time::ptime;

const ptime& epoch()
{
   static const ptime s_epoch(boost::gregorian::date(1970, 1, 1));
   return s_epoch;
}

// The span a time point can hold: the date library's years 1400 to 9999.
// Outside it (and for NaN or infinities, which a peer can post as "ts") a
// conversion would be undefined or throw, so such input is refused first.
const std::int64_t kMinSeconds = -17987443200LL;  // 1400-01-01 00:00:00
const std::int64_t kMaxSeconds = 253402300799LL;  // 9999-12-31 23:59:59

bool secondsInRange(double seconds)
{
   return std::isfinite(seconds) && seconds >= static_cast<double>(kMinSeconds) &&
          seconds < static_cast<double>(kMaxSeconds) + 1.0;
}

const double kSpecialMilliseconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);

} // anonymous namespace

double secondsSinceEpoch()
{
   return secondsSinceEpoch(boost::posix_time::microsec_clock::universal_time());
}

double secondsSinceEpoch(std::time_t time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

double secondsSinceEpoch(const ptime& time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

double millisecondsSinceEpoch()
{
   return millisecondsSinceEpoch(boost::posix_time::microsec_clock::universal_time());
}

double millisecondsSinceEpoch(std::time_t time)
{
   return std::difftime(time, 0) * 1000.0;
}

double millisecondsSinceEpoch(const ptime& time)
{
   if (time.is_neg_infinity())
      return -kSpecialMilliseconds;
   if (time.is_special())
      return kSpecialMilliseconds;
   std::int64_t micros = (time - epoch()).total_microseconds();
   return static_cast<double>(micros / 1000);
}

ptime timeFromSecondsSinceEpoch(double seconds)
{
   if (!secondsInRange(seconds))
      return ptime(boost::posix_time::not_a_date_time);
   auto whole = static_cast<std::int64_t>(seconds);
   return epoch() + boost::posix_time::seconds(static_cast<long>(whole));
}

ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds)
{
   if (milliseconds < kMinSeconds * 1000 || milliseconds > kMaxSeconds * 1000 + 999)
      return ptime(boost::posix_time::not_a_date_time);
   return epoch() + boost::posix_time::milliseconds(milliseconds);
}

std::string format(const ptime& time, const std::string& format)
{
   // The facet is owned by the locale from here on.
   auto* pFacet = new boost::posix_time::time_facet(format.c_str());
   std::ostringstream os;
   os.imbue(std::locale(os.getloc(), pFacet));
   os << time;
   return os.str();
}

std::string millisecondsSinceEpochAsString(double milliseconds)
{
   if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9.2e18)
      return format(ptime(boost::posix_time::not_a_date_time), kLogTimeFormat);
   return format(timeFromMillisecondsSinceEpoch(static_cast<std::int64_t>(milliseconds)),
                 kLogTimeFormat);
}

} // namespace date_time
} // namespace core
} // namespace vexmoor
