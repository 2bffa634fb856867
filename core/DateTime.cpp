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

// The span of time points that have a date: the date library's years 1400 to
// 9999 (a time point past either end can be made by arithmetic, but writing
// it throws). A peer's "ts" can be NaN, infinite or far outside this span,
// where a conversion to an integer or a time point would be undefined or
// throw, so such input is refused before any conversion.
const std::int64_t kMinSeconds = -17987443200LL; // 1400-01-01 00:00:00
const std::int64_t kMaxSeconds = 253402300799LL; // 9999-12-31 23:59:59

// True when the seconds, truncated toward zero, lie within the span. The
// comparisons are in double, where both bounds are exact, before any cast.
bool secondsInRange(double seconds)
{
   return std::isfinite(seconds) && seconds > static_cast<double>(kMinSeconds) - 1.0 &&
          seconds < static_cast<double>(kMaxSeconds) + 1.0;
}

bool millisecondsInRange(std::int64_t milliseconds)
{
   return milliseconds >= kMinSeconds * 1000 && milliseconds <= kMaxSeconds * 1000 + 999;
}

bool hasDate(const ptime& time)
{
   return time >= ptime(boost::posix_time::min_date_time) &&
          time <= ptime(boost::posix_time::max_date_time);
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
   const auto whole = static_cast<std::int64_t>(seconds);
   return epoch() + boost::posix_time::seconds(whole);
}

ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds)
{
   if (!millisecondsInRange(milliseconds))
      return ptime(boost::posix_time::not_a_date_time);
   return epoch() + boost::posix_time::milliseconds(milliseconds);
}

std::string format(const ptime& time, const std::string& format)
{
   // The facet is owned by the locale from here on.
   auto* pFacet = new boost::posix_time::time_facet(format.c_str());
   std::ostringstream os;
   os.imbue(std::locale(os.getloc(), pFacet));
   // The facet throws on a time point without a date; such a point is no
   // real time, and is written as one.
   if (time.is_special() || hasDate(time))
      os << time;
   else
      os << ptime(boost::posix_time::not_a_date_time);
   return os.str();
}

std::string millisecondsSinceEpochAsString(double milliseconds)
{
   // Anything beyond the 64-bit range would be undefined to convert; it is
   // far outside the span of dates in any case.
   if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= 9.2e18)
      return format(ptime(boost::posix_time::not_a_date_time), kLogTimeFormat);
   return format(timeFromMillisecondsSinceEpoch(static_cast<std::int64_t>(milliseconds)),
                 kLogTimeFormat);
}

} // namespace date_time
} // namespace core
} // namespace vexmoor
