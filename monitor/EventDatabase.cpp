/*
 * Appends events to the current event file, rotates it into a single older generation, and keeps
 * an in-memory list loaded from both files for newest-first visits. insert rotates before it
 * appends and reports the new record's offset, so that takeBack can cut the record off again while
 * it is still the file's last. The list is loaded lazily and insert does not change it; reload
 * clears the list and reads both files again.
 */
#include <monitor/EventDatabase.hpp>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>

#include <unistd.h>

#include <core/FileSerializer.hpp>
#include <core/Log.hpp>

namespace vexmoor {
namespace monitor {

using core::Error;
using core::FilePath;

EventDatabase::EventDatabase(const FilePath& eventsDir)
    : currentFile_(eventsDir.childPath("events_v2")),
      rotatedFile_(eventsDir.childPath("events_v2_rotated"))
{}

Error EventDatabase::insert(const Event& event, std::uint64_t* pOffset)
{
   rotateEventDB();

   // The offset comes from the file size after the append: a size of 208 gives 104. A reported
   // size of 0 is raised to 104 first, so the offset becomes 0 instead of wrapping below zero.
   Error error = core::appendStructToFile(currentFile_, event);
   if (error)
      LOG_ERROR(error);
   // The one writer's record is the file's last, wherever a torn piece
   // before it was cut off. What is not a regular file has no size, and a
   // take-back leaves it alone.
   else if (pOffset)
      *pOffset = std::max<std::uint64_t>(currentFile_.size(), sizeof(Event)) - sizeof(Event);
   return error;
}

Error EventDatabase::takeBack(std::uint64_t offset)
{
   int code = 0;
   // The cut happens only when the record ends exactly at the file's end: offset 936 needs a size
   // of 1040. After another append or a rotation the check fails with EINVAL and the file is left
   // as it is.
   if (currentFile_.size() != offset + sizeof(Event))
      code = EINVAL;
   else if (::truncate(currentFile_.absolutePathNative().c_str(), static_cast<off_t>(offset)) != 0)
      code = errno;
   if (code == 0)
      return core::Success();
   Error error = core::systemError(
       code, "an event answered as not kept could not be taken back: it stays in the event file",
       ERROR_LOCATION);
   error.addProperty("path", currentFile_);
   error.addProperty("offset", std::to_string(offset));
   LOG_ERROR(error);
   return error;
}

void EventDatabase::rotateEventDB()
{
   // A file of exactly 10 MiB stays in place; one byte more triggers the rotation.
   if (!currentFile_.exists() || currentFile_.size() <= kEventFileRotationBytes)
      return;

   // The older generation is removed first, so the rename can take its name; the rename is still
   // tried when the removal fails.
   Error error = rotatedFile_.removeIfExists();
   if (error)
      LOG_ERROR(error);

   error = currentFile_.move(rotatedFile_, FilePath::MoveRenameOnly);
   if (error)
      LOG_ERROR(error);
}

void EventDatabase::ensureLoaded()
{
   // A non-empty list counts as loaded. When both files are absent or empty, each call tries to
   // load again.
   if (!events_.empty())
      return;

   // The rotated file holds the older events.
   for (const FilePath* pFile : {&rotatedFile_, &currentFile_})
   {
      if (!pFile->exists())
         continue;
      Error error = core::readStructVectorFromFile(*pFile, &events_);
      if (error)
         LOG_ERROR(error);
   }
}

void EventDatabase::reload()
{
   // Clearing is needed because ensureLoaded does nothing while the list holds events.
   events_.clear();
   ensureLoaded();
}

void EventDatabase::query(const Visitor& visitor)
{
   ensureLoaded();
   // The list is stored oldest first, so walking it in reverse gives newest first.
   for (auto it = events_.rbegin(); it != events_.rend(); ++it)
   {
      if (!visitor(*it))
         break;
   }
}

} // namespace monitor
} // namespace vexmoor
