// Where the lines written on one Graphite connection end, for as long as the
// server's host has not acknowledged all of their bytes: the plaintext
// protocol answers nothing, and the socket tells only how many bytes it
// still holds unacknowledged (SIOCOUTQ). With both, what a connection that
// ends leaves undelivered is counted in lines, the unit in which the backend
// counts what it gives up. Pure data without a socket; used on the service
// thread only.
#ifndef VEXMOOR_MONITOR_GRAPHITE_UNACKNOWLEDGED_LINES_HPP
#define VEXMOOR_MONITOR_GRAPHITE_UNACKNOWLEDGED_LINES_HPP

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vexmoor {
namespace monitor {
namespace graphite {

class UnacknowledgedLines
{
public:
   // The next `size` bytes of the stream were written: the line feeds among
   // them end lines that now wait for the host's acknowledgement.
   void written(const char* data, std::size_t size);

   // All but the last `unacknowledged` bytes written have been acknowledged:
   // the lines that lie wholly before them are forgotten. Called after each
   // write, this bounds the record to the lines in the socket's send buffer
   // and in the last write.
   void acknowledgedAllBut(std::uint64_t unacknowledged);

   // The whole lines written of which at least one byte is among the last
   // `unacknowledged` bytes written. A line cut short by the end of what was
   // written is not one of them: it was not written whole, and is sent
   // again or counted with the lines not written.
   std::size_t linesIn(std::uint64_t unacknowledged) const;

   // Lines remembered.
   std::size_t size() const { return lineEnds_.size(); }

private:
   std::uint64_t writtenBytes_ = 0;
   // The stream position just past each remembered line's line feed, in
   // order.
   std::deque<std::uint64_t> lineEnds_;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
