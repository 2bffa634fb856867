#include <monitor/graphite/PendingLines.hpp>

#include <algorithm>

namespace vexmoor {
namespace monitor {
namespace graphite {

namespace {

// Taken and dropped bytes are cut off the front once they are this many and
// at least half of the text: each byte is then moved a bounded number of
// times, however the lines come and go.
constexpr std::size_t kCompactBytes = 64 * 1024;

std::size_t countLines(const std::string& text, std::size_t from, std::size_t to)
{
   return static_cast<std::size_t>(std::count(text.begin() + from, text.begin() + to, '\n'));
}

} // anonymous namespace

PendingLines::PendingLines(std::size_t maxLines) : maxLines_(maxLines) {}

std::size_t PendingLines::append(const std::string& line)
{
   text_ += line;
   ++lines_;
   return dropBeyondBound();
}

void PendingLines::take(std::size_t maxBytes, std::string* pBatch)
{
   pBatch->clear();
   if (lines_ == 0)
      return;
   maxBytes = std::max<std::size_t>(maxBytes, 1);

   const std::size_t waiting = text_.size() - head_;
   if (head_ == 0 && waiting <= maxBytes)
   {
      // The usual case: everything goes, without a copy.
      pBatch->swap(text_);
      text_.clear();
      lines_ = 0;
      return;
   }

   std::size_t end = text_.size();
   if (waiting > maxBytes)
   {
      // After the last line feed that fits; a single line longer than the
      // limit goes alone.
      const std::size_t lastFeed = text_.rfind('\n', head_ + maxBytes - 1);
      end = lastFeed != std::string::npos && lastFeed >= head_ ? lastFeed + 1
                                                               : text_.find('\n', head_) + 1;
   }
   pBatch->assign(text_, head_, end - head_);
   lines_ -= countLines(text_, head_, end);
   head_ = end;
   compact();
}

std::size_t PendingLines::giveBack(const std::string& batch, std::size_t written)
{
   if (written >= batch.size())
      return 0;
   std::size_t start = 0;
   if (written > 0)
   {
      const std::size_t lastFeed = batch.rfind('\n', written - 1);
      start = lastFeed == std::string::npos ? 0 : lastFeed + 1;
   }
   text_ = batch.substr(start) + text_.substr(head_);
   head_ = 0;
   lines_ += countLines(batch, start, batch.size());
   return dropBeyondBound();
}

std::size_t PendingLines::dropBeyondBound()
{
   std::size_t dropped = 0;
   while (lines_ > maxLines_)
   {
      head_ = text_.find('\n', head_) + 1;
      --lines_;
      ++dropped;
   }
   if (dropped > 0)
      compact();
   return dropped;
}

void PendingLines::compact()
{
   if (head_ == text_.size())
   {
      text_.clear();
      head_ = 0;
   }
   else if (head_ >= kCompactBytes && head_ >= text_.size() / 2)
   {
      text_.erase(0, head_);
      head_ = 0;
   }
}

} // namespace graphite
} // namespace monitor
} // namespace vexmoor
