/*
 * Records, for one connection, the stream position just past each line feed written, and forgets
 * those positions once the socket reports the bytes before them acknowledged. written appends
 * positions in ascending order, acknowledgedAllBut pops them from the front, and linesIn counts
 * the rest with a binary search that relies on that order.
 */
#include <monitor/graphite/UnacknowledgedLines.hpp>

#include <algorithm>
#include <cstring>

namespace vexmoor {
namespace monitor {
namespace graphite {

namespace {

// The stream position before the last `unacknowledged` bytes written.
std::uint64_t acknowledgedEnd(std::uint64_t writtenBytes, std::uint64_t unacknowledged)
{
   // Clamped so that more unacknowledged than written gives 0 instead of wrapping: written 100,
   // unacknowledged 150 gives 0.
   return writtenBytes - std::min(writtenBytes, unacknowledged);
}

} // anonymous namespace

void UnacknowledgedLines::written(const char* data, std::size_t size)
{
   const char* const end = data + size;
   for (const char* at = data;
        (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))));
        ++at)
   {
      // With writtenBytes_ 10 and a feed at offset 4, the line ends at 15.
      lineEnds_.push_back(writtenBytes_ + static_cast<std::uint64_t>(at - data) + 1);
   }
   writtenBytes_ += size;
}

void UnacknowledgedLines::acknowledgedAllBut(std::uint64_t unacknowledged)
{
   const std::uint64_t acknowledged = acknowledgedEnd(writtenBytes_, unacknowledged);
   while (!lineEnds_.empty() && lineEnds_.front() <= acknowledged)
      lineEnds_.pop_front();
}

std::size_t UnacknowledgedLines::linesIn(std::uint64_t unacknowledged) const
{
   const std::uint64_t acknowledged = acknowledgedEnd(writtenBytes_, unacknowledged);
   // upper_bound leaves out a line ending exactly at the acknowledged position, since all its
   // bytes are acknowledged: ends {5, 12, 20} with acknowledged 12 count 1.
   return static_cast<std::size_t>(
       lineEnds_.end() - std::upper_bound(lineEnds_.begin(), lineEnds_.end(), acknowledged));
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
