/*
 * Tests conversions between boost::posix_time::ptime, time_t and counts of seconds or milliseconds
 * since the Unix epoch, and the text form of time points. Both directions are checked at the
 * edges: truncation toward zero, the first and last instants that have a date, not-a-date-time and
 * the two infinities, and doubles that are NaN, infinite or beyond a 64-bit count. A result
 * outside the span of dates comes back as not-a-date-time, not as a failure.
 */
#include <core/DateTime.hpp>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace date_time {
namespace {

using boost::gregorian::date;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const ptime kEpoch(date(1970, 1, 1));
const ptime kNotATime(boost::posix_time::not_a_date_time);
const ptime kPlusInfinity(boost::posix_time::pos_infin);
const ptime kMinusInfinity(boost::posix_time::neg_infin);
// The first and last instants that have a date.
const ptime kFirst(boost::posix_time::min_date_time);
const ptime kLast(boost::posix_time::max_date_time);
// One second past the largest signed 32-bit second count, so it checks that no conversion narrows
// to 32 bits.
const ptime k2To31Seconds(date(2038, 1, 19), time_duration(3, 14, 8));

// The seconds and milliseconds of those two instants.
const std::int64_t kFirstSeconds = -17987443200LL;
// Held in 64 bits because the first count does not fit in 32; multiplied by 1000 they still fit,
// as the millisecond cases below rely on.
const std::int64_t kLastSeconds = 253402300799LL;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

TEST(DateTimeTests, SinceEpochOfTimePoints)
{
   struct Case
   {
      ptime time;
      double milliseconds;
      double seconds;
   };
   // Seconds are the whole milliseconds divided by 1000, so the fraction below a millisecond is
   // lost in both. For example, 1,234,500 microseconds gives 1234 ms and 1.234 s, and 1999
   // microseconds gives 1 ms and 0.001 s.
   const Case cases[] = {
       {kEpoch, 0, 0},
       // Whole milliseconds, truncated toward zero.
       {kEpoch + microseconds(1999), 1, 0.001},
       {kEpoch - microseconds(1999), -1, -0.001},
       {kEpoch + microseconds(1234500), 1234, 1.234},
       {kEpoch - milliseconds(1500), -1500, -1.5},
       {k2To31Seconds, 2147483648000.0, 2147483648.0},
       {kFirst, -17987443200000.0, -17987443200.0},
       {kLast, 253402300799999.0, 253402300799.999},
       // The largest 64-bit count divided by 1000, rounded to a double.
       {kPlusInfinity, 9223372036854776.0, 9223372036854.776},
       {kNotATime, 9223372036854776.0, 9223372036854.776},
       {kMinusInfinity, -9223372036854776.0, -9223372036854.776},
   };
   for (const Case& c : cases)
   {
      // Puts the time point into any failure message, since the rows have no names of their own.
      SCOPED_TRACE(boost::posix_time::to_simple_string(c.time));
      EXPECT_EQ(c.milliseconds, millisecondsSinceEpoch(c.time));
      EXPECT_EQ(c.seconds, secondsSinceEpoch(c.time));
   }
}

TEST(DateTimeTests, SinceEpochOfTimeT)
{
   struct Case
   {
      std::time_t time;
      double milliseconds;
   };
   // -1 gives -1000: a time_t before the epoch counts backwards like any other value.
   const Case cases[] = {{0, 0}, {-1, -1000}, {2147483648LL, 2147483648000.0}};
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.milliseconds, millisecondsSinceEpoch(c.time)) << c.time;
      // For time_t the seconds result is just the count as a double, with no fraction to truncate.
      EXPECT_EQ(static_cast<double>(c.time), secondsSinceEpoch(c.time)) << c.time;
   }
}

TEST(DateTimeTests, NowComesFromTheUtcClock)
{
   const double before =
       millisecondsSinceEpoch(boost::posix_time::microsec_clock::universal_time());
   const double nowMilliseconds = millisecondsSinceEpoch();
   const double nowSeconds = secondsSinceEpoch();
   const double after = millisecondsSinceEpoch(boost::posix_time::microsec_clock::universal_time());

   // The four readings are taken in this order, so each value must be no earlier than the one read
   // before it; seconds are scaled by 1000 to compare.
   EXPECT_LE(before, nowMilliseconds);
   EXPECT_LE(nowMilliseconds, nowSeconds * 1000.0);
   EXPECT_LE(nowSeconds * 1000.0, after);
}

TEST(DateTimeTests, TimeFromSecondsSinceEpoch)
{
   struct Case
   {
      double seconds;
      ptime expected;
   };
   // Truncation toward zero sends both 0.999 and -0.5 to the epoch and drops the half second of
   // 1000000000.5. kFirstSeconds - 0.5 truncates up onto the first date, so it is accepted. A
   // whole second past either end is refused, as are 2^63 and beyond, which a 64-bit count cannot
   // hold.
   const Case cases[] = {
       {0, kEpoch},
       {-0.0, kEpoch},
       // The fraction is dropped, toward zero.
       {1.9, kEpoch + seconds(1)},
       {-1.9, kEpoch - seconds(1)},
       {0.999, kEpoch},
       {-0.5, kEpoch},
       {1000000000.5, ptime(date(2001, 9, 9), time_duration(1, 46, 40))},
       {2147483648.0, k2To31Seconds},
       // The ends of the span of dates, with fractions that truncate into it.
       {static_cast<double>(kFirstSeconds), kFirst},
       {static_cast<double>(kFirstSeconds) - 0.5, kFirst},
       {static_cast<double>(kLastSeconds) + 0.999, kLast - microseconds(999999)},
       // Refused: no date, no number, or beyond a 64-bit count.
       {static_cast<double>(kFirstSeconds) - 1.0, kNotATime},
       {static_cast<double>(kLastSeconds) + 1.0, kNotATime},
       {kNaN, kNotATime},
       {kInfinity, kNotATime},
       {-kInfinity, kNotATime},
       {9223372036854775808.0, kNotATime},
       {-9223372036854775808.0, kNotATime},
       {1e300, kNotATime},
       {std::numeric_limits<double>::max(), kNotATime},
       {std::numeric_limits<double>::lowest(), kNotATime},
   };
   // Puts the input into any failure message, because many rows share the same expected value.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, timeFromSecondsSinceEpoch(c.seconds)) << c.seconds;
}

TEST(DateTimeTests, TimeFromMillisecondsSinceEpoch)
{
   struct Case
   {
      std::int64_t milliseconds;
      ptime expected;
   };
   // The millisecond span is the second span times 1000, with 999 more at the top. kLastSeconds *
   // 1000 + 999 is kLast less 999 microseconds, and one millisecond more on either side is
   // refused.
   const Case cases[] = {
       {0, kEpoch},
       {1, kEpoch + milliseconds(1)},
       {-1, kEpoch - milliseconds(1)},
       {1500, kEpoch + milliseconds(1500)},
       {2147483648000LL, k2To31Seconds},
       {kFirstSeconds * 1000, kFirst},
       {kLastSeconds * 1000 + 999, kLast - microseconds(999)},
       {kFirstSeconds * 1000 - 1, kNotATime},
       {kLastSeconds * 1000 + 1000, kNotATime},
       {std::numeric_limits<std::int64_t>::max(), kNotATime},
       {std::numeric_limits<std::int64_t>::min(), kNotATime},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, timeFromMillisecondsSinceEpoch(c.milliseconds)) << c.milliseconds;
}

TEST(DateTimeTests, MillisecondsRoundTrip)
{
   const std::int64_t counts[] = {0,
                                  1,
                                  -1,
                                  999,
                                  -1001,
                                  1700000000123LL,
                                  9223372036854LL,
                                  -9223372036854LL,
                                  kFirstSeconds * 1000,
                                  kLastSeconds * 1000 + 999};
   // A double holds each of these counts exactly, so the round trip is compared with exact
   // equality and any drift of one millisecond would show.
   for (std::int64_t m : counts)
      EXPECT_EQ(static_cast<double>(m), millisecondsSinceEpoch(timeFromMillisecondsSinceEpoch(m)))
          << m;
}

TEST(DateTimeTests, Format)
{
   struct Case
   {
      ptime time;
      const char* pattern;
      const char* expected;
   };
   // kLogTimeFormat gives the day, the short month name, the year and the time to the second. %F
   // adds a dot and six digits of fraction, and %f gives the six digits alone. The special values
   // print their own names whatever the pattern, even for %Y.
   const Case cases[] = {
       {kEpoch, kLogTimeFormat, "01 Jan 1970 00:00:00"},
       {k2To31Seconds, "%Y-%m-%d %H:%M:%S", "2038-01-19 03:14:08"},
       {kEpoch + microseconds(1234500), "%H:%M:%S%F", "00:00:01.234500"},
       {kEpoch + microseconds(1234500), "%S.%f", "01.234500"},
       // Names are those of the classic locale.
       {kEpoch, "%a %A %b %B", "Thu Thursday Jan January"},
       {kEpoch, "at %H o'clock", "at 00 o'clock"},
       {kFirst, kLogTimeFormat, "01 Jan 1400 00:00:00"},
       {kLast, kLogTimeFormat, "31 Dec 9999 23:59:59"},
       {kNotATime, kLogTimeFormat, "not-a-date-time"},
       {kNotATime, "%Y", "not-a-date-time"},
       {kPlusInfinity, kLogTimeFormat, "+infinity"},
       {kMinusInfinity, kLogTimeFormat, "-infinity"},
       // Time points beyond the dates, made by arithmetic, have no text of their own.
       {kLast + microseconds(1), kLogTimeFormat, "not-a-date-time"},
       {kFirst - microseconds(1), kLogTimeFormat, "not-a-date-time"},
   };
   // Puts the pattern into any failure message.
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, format(c.time, c.pattern)) << c.pattern;
}

TEST(DateTimeTests, MillisecondsSinceEpochAsString)
{
   struct Case
   {
      double milliseconds;
      const char* expected;
   };
   // The double is first truncated toward zero to whole milliseconds, so -0.9 stays on the epoch
   // while -1 falls a second earlier in the text, which has no milliseconds. 253402300800000 is
   // one millisecond past the last date, and -17987443200001 is one before the first.
   const Case cases[] = {
       {0, "01 Jan 1970 00:00:00"},
       // The milliseconds do not show, and a fraction of one is dropped.
       {1500.7, "01 Jan 1970 00:00:01"},
       {-1, "31 Dec 1969 23:59:59"},
       {-0.9, "01 Jan 1970 00:00:00"},
       {2147483648000.0, "19 Jan 2038 03:14:08"},
       {253402300799999.9, "31 Dec 9999 23:59:59"},
       {253402300800000.0, "not-a-date-time"},
       {-17987443200001.0, "not-a-date-time"},
       {9.3e18, "not-a-date-time"},
       {-9.3e18, "not-a-date-time"},
       {kNaN, "not-a-date-time"},
       {kInfinity, "not-a-date-time"},
       {-kInfinity, "not-a-date-time"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, millisecondsSinceEpochAsString(c.milliseconds)) << c.milliseconds;
}

} // namespace
} // namespace date_time
} // namespace core
} // namespace vexmoor
