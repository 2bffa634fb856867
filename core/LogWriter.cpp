/*
 * Builds one log line: the current UTC time with microseconds, the program identity in brackets,
 * the message and a line feed.
 */
#include <core/LogWriter.hpp>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/DateTime.hpp>

namespace vexmoor {
namespace core {

std::string LogWriter::formatLogEntry(const std::string& programIdentity,
                                      const std::string& message, bool escapeNewlines)
{
   // With escapeNewlines set, each line feed becomes "|||", so the entry stays on one line;
   // peer_text counts a kept line feed as these three bytes.
   const std::string cleanMessage =
       escapeNewlines ? boost::algorithm::replace_all_copy(message, "\n", "|||") : message;
   return date_time::format(boost::posix_time::microsec_clock::universal_time(),
                            date_time::kLogTimeFormat) +
          " [" + programIdentity + "] " + cleanMessage + "\n";
}

} // namespace core
} // namespace vexmoor
