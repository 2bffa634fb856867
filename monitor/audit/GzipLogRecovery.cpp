// The crash safety of a gzip append log: the operation in progress is marked
// in the log's extra field, its data kept in a side file, and the next opener
// finishes an operation that a crash cut short, noting each step in
// P".repairs".
#include "GzipAppendLogImpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <core/DescriptorIo.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;
using core::ScopedDescriptor;
using core::Success;
using namespace gzlog;

namespace {

const char* operationName(int op)
{
   switch (op)
   {
   case AppendOperation:
      return "append";
   case CompressOperation:
      return "compress";
   case ReplaceOperation:
      return "replace";
   default:
      return "none";
   }
}

} // anonymous namespace

// One line per recovery step in P".repairs"; a repairs file that cannot be
// opened costs only the line.
void GzipAppendLog::Impl::noteRepair(int op, const char* message)
{
   ScopedDescriptor repairs;
   if (core::openDescriptor(sidePath(".repairs"), O_WRONLY | O_APPEND | O_CREAT, 0644, &repairs,
                            ERROR_LOCATION))
      return;

   const std::time_t now = std::time(nullptr);
   char timeText[32] = {};
   if (::ctime_r(&now, timeText) == nullptr)
      timeText[0] = '\0';
   const std::string line = std::string(timeText, ::strnlen(timeText, 24)) + " " +
                            operationName(op) + " recovery: " + message + "\n";
   (void)core::writeFully(repairs.get(), line.data(), line.size(), ERROR_LOCATION);
}

// Finishes the operation that a previous holder left pending.
Error GzipAppendLog::Impl::recover(int op)
{
   noteRepair(op, "start");

   Error error;
   if (op == ReplaceOperation)
   {
      error = replaceDictionary();
   }
   else
   {
      std::vector<unsigned char> data;
      const std::string addPath = sidePath(".add");
      struct stat status;
      if (::stat(addPath.c_str(), &status) != 0 || status.st_size <= 0)
      {
         noteRepair(op, "missing .add file!");
      }
      else
      {
         try
         {
            data.resize(static_cast<std::size_t>(status.st_size));
         }
         catch (const std::bad_alloc&)
         {
            noteRepair(op, "allocation failure");
            return contentError("no memory for the .add file", addPath, ERROR_LOCATION);
         }
         ScopedDescriptor add;
         std::size_t count = 0;
         error = core::openDescriptor(addPath, O_RDONLY, 0, &add, ERROR_LOCATION);
         if (!error)
            error = core::readFully(add.get(), data.data(), data.size(), &count, ERROR_LOCATION);
         if (!error && count < data.size())
            error = core::systemError(EIO, "the .add file ended early", ERROR_LOCATION);
         if (error)
         {
            noteRepair(op, ".add file read failure");
            return onFile(error, addPath);
         }
         noteRepair(op, "loaded .add file");
      }
      error = op == CompressOperation ? compressData(data.data(), data.size())
                                      : append(data.data(), data.size());
   }

   noteRepair(op, error ? "failure" : "complete");
   return error;
}

// Records the state, with op pending, between two synchronisations so that
// the mark never reaches the disk ahead of the data it describes. A failed
// synchronisation leaves nothing to undo: the mark is written either way.
Error GzipAppendLog::Impl::mark(int op)
{
   unsigned char field[kExtraFieldBytes];
   writeExtraField(*this, op, field);

   ::fsync(log.get());
   Error error = writeAt(kExtraFieldOffset, field, sizeof(field));
   if (error)
      return error;
   ::fsync(log.get());
   return Success();
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
