// Conversions between UTC time points and seconds or milliseconds since the
// Unix epoch, and the text of a time point. No local time is used anywhere.
// Nothing is kept between calls; any thread may call.
#ifndef VEXMOOR_CORE_DATE_TIME_HPP
#define VEXMOOR_CORE_DATE_TIME_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace vexmoor {
namespace core {
namespace date_time {

// The pattern of log entries and of every time the system writes as text.
extern const char* const kLogTimeFormat; // "%d %b %Y %H:%M:%S"

double secondsSinceEpoch();
double secondsSinceEpoch(std::time_t time);
double secondsSinceEpoch(const boost::posix_time::ptime& time);

double millisecondsSinceEpoch();
double millisecondsSinceEpoch(std::time_t time);
double millisecondsSinceEpoch(const boost::posix_time::ptime& time);

// The fraction of a second is dropped (toward zero). Input that is not a
// number, infinite, or outside the dates of 1400-01-01 to 9999-12-31 gives
// not-a-date-time.
boost::posix_time::ptime timeFromSecondsSinceEpoch(double seconds);
boost::posix_time::ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds);

// A time point outside those dates is written as not-a-date-time.
std::string format(const boost::posix_time::ptime& time, const std::string& format);

std::string millisecondsSinceEpochAsString(double milliseconds);

} // namespace date_time
} // namespace core
} // namespace vexmoor

#endif
