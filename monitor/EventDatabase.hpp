// The event file: every posted event appended as one 104-byte record to
// "events_v2" in the event directory, with one older generation kept as
// "events_v2_rotated" once the file passes 10 MiB; both can be loaded and
// visited newest first. Owned by the run function and used only on the
// service thread, so nothing is locked; each insert opens, appends and closes.
#ifndef VEXMOOR_MONITOR_EVENT_DATABASE_HPP
#define VEXMOOR_MONITOR_EVENT_DATABASE_HPP

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <monitor/Event.hpp>

namespace vexmoor {
namespace monitor {

// A current file larger than this is rotated before the next append; one of
// exactly this size is not.
constexpr std::uint64_t kEventFileRotationBytes = 10 * 1024 * 1024;

class EventDatabase : boost::noncopyable
{
public:
   // Answers false to stop the visit.
   using Visitor = std::function<bool(const Event&)>;

   // Touches no file; the directory is neither created nor checked.
   explicit EventDatabase(const core::FilePath& eventsDir);

   // Rotates when needed, then appends the record; *pOffset, when given, is
   // where the record begins in the current file. A failed append is logged
   // and returned (the event is lost, nothing is retried); the loaded list is
   // not changed, so the event is visited only after the next load.
   core::Error insert(const Event& event, std::uint64_t* pOffset = nullptr);

   // Takes the record that insert put at offset back out of the current
   // file, for an event whose peer is told it was not kept: the file is cut
   // back to offset, but only while that record is still its last one (a
   // rotation since would have the cut make the new file longer). Failures
   // are logged and returned.
   core::Error takeBack(std::uint64_t offset);

   // Moves the current file to the rotated name once it is larger than
   // kEventFileRotationBytes, replacing the older generation. Failures are
   // logged; after a failed rename the current file keeps growing and the
   // next insert tries again.
   void rotateEventDB();

   // Loads the rotated file's records, then the current file's, when the list
   // is empty. A read failure is logged and what was read is kept.
   void ensureLoaded();
   void reload();

   // Loads if needed, then visits newest first until the visitor answers false.
   void query(const Visitor& visitor);

private:
   core::FilePath currentFile_;
   core::FilePath rotatedFile_;
   // Oldest first.
   std::vector<Event> events_;
};

} // namespace monitor
} // namespace vexmoor

#endif
