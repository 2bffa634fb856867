// The Graphite lines waiting for the connection, oldest first, kept as one
// text: the writer takes the oldest whole lines as one batch and gives back
// what a broken connection left unwritten. Beyond its bound the oldest lines
// are dropped. Pure data without a socket; used on the service thread only.
#ifndef VEXMOOR_MONITOR_GRAPHITE_PENDING_LINES_HPP
#define VEXMOOR_MONITOR_GRAPHITE_PENDING_LINES_HPP

#include <cstddef>
#include <string>

namespace vexmoor {
namespace monitor {
namespace graphite {

class PendingLines
{
public:
   explicit PendingLines(std::size_t maxLines);

   // The line must end with its only line feed. Returns how many of the
   // oldest lines made way for it (0 or 1).
   std::size_t append(const std::string& line);

   bool empty() const { return lines_ == 0; }
   std::size_t lineCount() const { return lines_; }

   // Moves the oldest whole lines, at most maxBytes of them but at least one
   // line, into *pBatch (replacing what it held). Nothing when empty.
   void take(std::size_t maxBytes, std::string* pBatch);

   // Puts back, before every waiting line, what of a taken batch was not
   // written: from the start of the line in which the first `written` bytes
   // end, so that a line cut short on a broken connection is sent again
   // whole. Returns how many of the oldest lines were then dropped.
   std::size_t giveBack(const std::string& batch, std::size_t written);

private:
   std::size_t dropBeyondBound();
   void compact();

   const std::size_t maxLines_;
   // The waiting lines are text_ from head_ on; the bytes before head_ were
   // taken or dropped and are cut off now and then, not at every line.
   std::string text_;
   std::size_t head_ = 0;
   std::size_t lines_ = 0;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
