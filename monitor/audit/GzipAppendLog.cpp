// The gzip append log's files: the log itself, its lock and its side files;
// the append, the compression, and the completion by the next opener of an
// operation that a crash cut short, each of its steps noted in P".repairs".
// What the bytes of the log mean is GzipLogLayout's.
#include <monitor/audit/GzipAppendLog.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <core/DescriptorIo.hpp>
#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;
using core::ErrorLocation;
using core::ScopedDescriptor;
using core::Success;
using core::system::posixCall;
using namespace gzlog;

namespace {

Error onFile(Error error, const std::string& path)
{
   if (error)
      error.addProperty("path", path);
   return error;
}

// A failure that no system call reported: the file's content is not what the
// log expects.
Error contentError(const std::string& description, const std::string& path,
                   const ErrorLocation& location)
{
   return onFile(core::systemError(EIO, description, location), path);
}

// Runs a step of the log: memory running out within it is its ENOMEM.
template <typename Step> Error withinMemory(const ErrorLocation& location, const Step& step)
{
   try
   {
      return step();
   }
   catch (const std::bad_alloc&)
   {
      return core::systemError(ENOMEM, location);
   }
}

Error notOpenError(const ErrorLocation& location)
{
   return core::systemError(EBADF, "the gzip append log is not open", location);
}

// Replaces the file with the data.
Error writeWholeFile(const std::string& path, const unsigned char* data, std::size_t length)
{
   ScopedDescriptor fd;
   Error error =
       core::openDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd, ERROR_LOCATION);
   if (!error)
      error = core::writeFully(fd.get(), data, length, ERROR_LOCATION);
   const int closeCode = fd.close();
   if (!error && closeCode != 0)
      error = core::systemError(closeCode, ERROR_LOCATION);
   return onFile(error, path);
}

Error modificationTime(const std::string& path, std::time_t* pTime)
{
   struct stat status;
   Error error = posixCall<int>([&] { return ::stat(path.c_str(), &status); }, ERROR_LOCATION);
   if (error)
      return onFile(error, path);
   *pTime = status.st_mtime;
   return Success();
}

} // anonymous namespace

// The state behind an open log: the log's file and its side files, the lock,
// and the numbers that the extra field of the log mirrors.
struct GzipAppendLog::Impl : LogNumbers
{
   // P; side files are P followed by their suffix. Empty when not open.
   std::string basePath;
   // P".gz"; not open while another process holds the lock.
   core::ScopedDescriptor log;
   // The lock's modification time as this log last refreshed it; 0 when the
   // lock is not held.
   std::time_t lockTime = 0;

   std::string sidePath(const char* suffix) const { return basePath + suffix; }
   // A side file that is already gone is as good as removed; one that cannot
   // be removed is overwritten by the next operation that needs it, and a
   // lock ages out.
   void removeSideFile(const char* suffix) const { ::unlink(sidePath(suffix).c_str()); }

   Error seekTo(off_t offset)
   {
      return onFile(
          posixCall<off_t>([&] { return ::lseek(log.get(), offset, SEEK_SET); }, ERROR_LOCATION),
          sidePath(".gz"));
   }

   Error position(off_t* pOffset)
   {
      return onFile(posixCall<off_t>([&] { return ::lseek(log.get(), 0, SEEK_CUR); },
                                     ERROR_LOCATION, pOffset),
                    sidePath(".gz"));
   }

   Error readByteAt(off_t offset, unsigned char* pByte)
   {
      ssize_t count = 0;
      Error error = posixCall<ssize_t>([&] { return ::pread(log.get(), pByte, 1, offset); },
                                       ERROR_LOCATION, &count);
      if (!error && count != 1)
         return contentError("unexpected end of file", sidePath(".gz"), ERROR_LOCATION);
      return onFile(error, sidePath(".gz"));
   }

   Error writeHere(const void* data, std::size_t length)
   {
      return onFile(core::writeFully(log.get(), data, length, ERROR_LOCATION), sidePath(".gz"));
   }

   Error writeAt(off_t offset, const void* data, std::size_t length)
   {
      Error error = seekTo(offset);
      return error ? error : writeHere(data, length);
   }

   // Refreshes the lock as a sign of life. A lock that cannot be touched is
   // noticed at the next check.
   void touchLock()
   {
      const std::string lockPath = sidePath(".lock");
      ::utimes(lockPath.c_str(), nullptr);
      std::time_t modified = 0;
      if (!modificationTime(lockPath, &modified))
         lockTime = modified;
   }

   // Whether the lock is still the one this log refreshed last: another process
   // that found it stale has removed or replaced it otherwise.
   bool lockIsOurs()
   {
      std::time_t modified = 0;
      return !modificationTime(sidePath(".lock"), &modified) && modified == lockTime;
   }

   // Takes the lock when it is free, or breaks it once stale; a fresh one is
   // another holder's, and the busy error comes back without waiting for it.
   Error takeLock()
   {
      const std::string lockPath = sidePath(".lock");
      ScopedDescriptor lock;
      for (int attempt = 1;; ++attempt)
      {
         Error error = core::openDescriptor(lockPath, O_CREAT | O_EXCL | O_RDONLY, 0644, &lock,
                                            ERROR_LOCATION);
         if (!error)
            break;
         if (error.code().value() != EEXIST)
            return onFile(error, lockPath);

         std::time_t modified = 0;
         error = modificationTime(lockPath, &modified);
         if (error)
         {
            // A lock that vanished since the attempt is created at the next one;
            // one that exists but can never be read is no holder to wait for.
            if (error.code().value() != ENOENT || attempt >= kGzLogMaxLockAttempts)
               return error;
            continue;
         }
         if (std::time(nullptr) - modified <= kGzLogStaleLockSeconds ||
             attempt >= kGzLogMaxLockAttempts)
            return onFile(core::systemError(EWOULDBLOCK, "held by another writer", ERROR_LOCATION),
                          lockPath);
         // Abandoned. A lock that cannot be removed would make this loop spin.
         error = posixCall<int>([&] { return ::unlink(lockPath.c_str()); }, ERROR_LOCATION);
         if (error && error.code().value() != ENOENT)
            return onFile(error, lockPath);
      }

      struct stat status;
      lockTime = ::fstat(lock.get(), &status) == 0 ? status.st_mtime : 0;
      return Success();
   }

   void closeLog()
   {
      log.reset(-1);
      if (lockIsOurs())
      {
         removeSideFile(".lock");
         lockTime = 0;
      }
   }

   // Takes the lock, then opens, creates or recovers the log.
   Error openLog()
   {
      log.reset(-1);
      Error error = takeLock();
      if (error)
         return error;

      const std::string gzPath = sidePath(".gz");
      error = onFile(core::openDescriptor(gzPath, O_RDWR | O_CREAT, 0644, &log, ERROR_LOCATION),
                     gzPath);
      off_t size = 0;
      if (!error)
         error = onFile(posixCall<off_t>([&] { return ::lseek(log.get(), 0, SEEK_END); },
                                         ERROR_LOCATION, &size),
                        gzPath);
      if (!error && size == 0)
      {
         error = writeAt(0, kNewLog, sizeof(kNewLog));
         // A dictionary left by an earlier log does not match this one's data.
         if (!error)
            removeSideFile(".dict");
      }

      unsigned char header[kLogHeaderBytes];
      std::size_t count = 0;
      if (!error)
         error = seekTo(0);
      if (!error)
         error = onFile(core::readFully(log.get(), header, sizeof(header), &count, ERROR_LOCATION),
                        gzPath);
      if (!error && !isLogHeader(header, count))
         error = contentError("not a gzip append log", gzPath, ERROR_LOCATION);
      if (error)
      {
         closeLog();
         return error;
      }

      int op = NoOperation;
      readExtraField(header + kExtraFieldOffset, this, &op);

      if (op != NoOperation)
      {
         error = recover(op);
         if (error)
         {
            closeLog();
            return error;
         }
      }

      touchLock();
      return Success();
   }

   // Makes sure this log holds the lock and has its file open, taking both
   // again when another process broke the lock meanwhile.
   Error takeBackLock()
   {
      if (log.get() >= 0 && lockIsOurs())
      {
         touchLock();
         return Success();
      }
      return openLog();
   }

   // Rewrites the last stored block's header, LEN and NLEN and leaves the file
   // position after its data.
   Error rewriteLastBlock(bool final)
   {
      unsigned char sharedByte = 0;
      const std::int64_t sharedAt = sharedHeaderByteOffset(*this);
      if (sharedAt >= 0)
      {
         Error error = readByteAt(sharedAt, &sharedByte);
         if (error)
            return error;
      }
      const BlockHeader header = lastBlockHeader(*this, final, sharedByte);
      Error error = writeAt(header.offset, header.bytes, header.size);
      return error ? error : seekTo(storedDataEnd(*this));
   }

   // Writes the gzip trailer at the current position and ends the file after it.
   Error writeTrailer()
   {
      unsigned char trailer[kTrailerBytes];
      encodeTrailer(*this, trailer);
      Error error = writeHere(trailer, sizeof(trailer));
      off_t end = 0;
      if (!error)
         error = position(&end);
      if (!error)
         error = onFile(posixCall<int>([&] { return ::ftruncate(log.get(), end); }, ERROR_LOCATION),
                        sidePath(".gz"));
      return error;
   }

   Error append(const unsigned char* data, std::size_t length)
   {
      Error error = rewriteLastBlock(true);
      if (error)
         return error;

      while (length > 0)
      {
         if (storedBytes < kGzLogStoredBlockBytes)
         {
            const std::size_t put =
                std::min<std::size_t>(kGzLogStoredBlockBytes - storedBytes, length);
            error = writeHere(data, put);
            if (error)
               return error;
            totalCrc = extendCrc(totalCrc, data, put);
            totalLength += static_cast<std::uint32_t>(put);
            storedBytes += static_cast<std::uint32_t>(put);
            data += put;
            length -= put;
         }
         if (length > 0)
         {
            // The block is full and more data waits: close it and begin the next.
            error = rewriteLastBlock(false);
            if (error)
               return error;
            lastLenOffset += storedBytes + 5;
            storedBytes = 0;
         }
         error = rewriteLastBlock(true);
         if (error)
            return error;
      }

      error = writeTrailer();
      if (!error)
         error = mark(NoOperation);
      if (error)
         return error;
      // The log is consistent from the mark on; a leftover side file is only
      // overwritten by the next operation.
      removeSideFile(".add");
      return Success();
   }

   Error appendData(const unsigned char* data, std::size_t length)
   {
      Error error = takeBackLock();
      if (error)
         return error;
      const LogNumbers before = *this;
      error = writeWholeFile(sidePath(".add"), data, length);
      if (!error)
      {
         touchLock();
         error = mark(AppendOperation);
      }
      if (!error)
         error = append(data, length);
      if (error)
      {
         undoAppend(before);
         return error;
      }

      if (storedPartIsFull(*this))
      {
         // The data is in the log already, as stored blocks: a failure here
         // costs only the compression, which the next write tries again.
         error = compressStoredBlocks();
         if (error)
         {
            error.addProperty("description", "the stored blocks stay until the next write");
            LOG_ERROR(error);
         }
      }
      return Success();
   }

   // Takes a failed append back, so that the data the caller was told is not
   // in the log never gets there later. The side file goes first: an opener
   // that then finds the append pending finishes it with no data, which ends
   // the log where it ended before (whatever the failed append left past that
   // point is cut off). Then the same is done here at once, should the file
   // take it.
   void undoAppend(const LogNumbers& before)
   {
      const std::string addPath = sidePath(".add");
      if (::unlink(addPath.c_str()) != 0 && errno != ENOENT)
      {
         // An empty side file reads as a missing one.
         ScopedDescriptor add;
         (void)core::openDescriptor(addPath, O_WRONLY | O_TRUNC, 0, &add, ERROR_LOCATION);
      }
      static_cast<LogNumbers&>(*this) = before;
      if (log.get() < 0)
         return;
      (void)append(nullptr, 0);
   }

   Error replaceDictionary()
   {
      removeSideFile(".add");
      const std::string dictPath = sidePath(".dict");
      Error error = posixCall<int>(
          [&] { return ::rename(sidePath(".temp").c_str(), dictPath.c_str()); }, ERROR_LOCATION);
      if (error && error.code().value() != ENOENT)
         return onFile(error, dictPath);
      return mark(NoOperation);
   }

   // Compresses the data into the deflate stream right after the compressed
   // part, replacing all stored blocks.
   Error compressData(const unsigned char* data, std::size_t length)
   {
      if (length == 0)
      {
         // Nothing to compress (a compression whose data went missing): the
         // stream ends with the compressed part, so the dictionary of the last
         // compression still matches it, and a next dictionary of lost data
         // must not replace it.
         totalCrc = compressedCrc;
         totalLength = compressedLength;
         removeSideFile(".temp");
      }
      else
      {
         Error error = deflateAfterCompressedPart(data, length);
         if (!error)
            error = findCompressedEnd();
         if (error)
            return error;
         compressedCrc = totalCrc;
         compressedLength = totalLength;
      }

      storedBytes = 0;
      lastLenOffset = firstLenOffset;
      Error error = rewriteLastBlock(true);
      if (!error)
         error = writeTrailer();
      if (!error)
         error = mark(ReplaceOperation);
      return error ? error : replaceDictionary();
   }

   // Deflates the data where the first stored block's header begins, with the
   // dictionary of the data compressed before, when there is one.
   Error deflateAfterCompressedPart(const unsigned char* data, std::size_t length)
   {
      std::vector<unsigned char> dictionary;
      const std::string dictPath = sidePath(".dict");
      ScopedDescriptor dict;
      if (!core::openDescriptor(dictPath, O_RDONLY, 0, &dict, ERROR_LOCATION))
      {
         dictionary.resize(kGzLogDictionaryBytes);
         std::size_t count = 0;
         Error error = core::readFully(dict.get(), dictionary.data(), dictionary.size(), &count,
                                       ERROR_LOCATION);
         if (error)
            return onFile(error, dictPath);
         dictionary.resize(count);
      }
      touchLock();

      const off_t at = compressionStart(*this);
      unsigned char startByte = 0;
      Error error = readByteAt(at, &startByte);
      if (!error)
         error = seekTo(at);
      if (error)
         return error;
      error = deflateContinuing(*this, startByte, dictionary, data, length,
                                [this](const unsigned char* output, std::size_t size) {
                                   Error error = writeHere(output, size);
                                   if (!error)
                                      touchLock();
                                   return error;
                                });
      // The compressor's own failures know no file.
      if (error && error.getProperty("path").empty())
         error.addProperty("path", sidePath(".gz"));
      return error;
   }

   // Takes the end of the written output as the first stored block's place,
   // with as many header bits as the flush's empty block leaves it in the last
   // byte.
   Error findCompressedEnd()
   {
      off_t end = 0;
      unsigned char byte = 0;
      Error error = position(&end);
      if (!error && end <= 0)
         error = contentError("nothing was written", sidePath(".gz"), ERROR_LOCATION);
      if (!error)
         error = readByteAt(end - 1, &byte);
      if (error)
         return error;
      firstLenOffset = end;
      headerBits = headerBitsAfter(byte);
      return Success();
   }

   Error compressStoredBlocks()
   {
      Error error = takeBackLock();
      if (error)
         return error;

      // Counted exactly from the number of blocks, however many there are.
      const std::size_t size = storedDataBytes(*this);
      std::vector<unsigned char> buffer(size);

      // Read at least the first block, so that an empty log reads its one
      // empty block and ends where the check below expects.
      error = seekTo(firstLenOffset - 1);
      if (error)
         return error;
      std::size_t got = 0;
      while (true)
      {
         unsigned char blockHeader[kBlockHeaderBytes];
         std::size_t count = 0;
         if (core::readFully(log.get(), blockHeader, sizeof(blockHeader), &count, ERROR_LOCATION) ||
             count != sizeof(blockHeader))
            break;
         const std::size_t blockLength = storedBlockLength(blockHeader);
         if (blockLength > size - got)
            break;
         if (core::readFully(log.get(), buffer.data() + got, blockLength, &count, ERROR_LOCATION) ||
             count != blockLength)
            break;
         got += blockLength;
         if (got == size)
            break;
      }
      off_t end = 0;
      error = position(&end);
      if (error)
         return error;
      if (end != storedDataEnd(*this))
         return contentError("the stored blocks end elsewhere than recorded", sidePath(".gz"),
                             ERROR_LOCATION);

      touchLock();
      error = writeWholeFile(sidePath(".add"), buffer.data(), size);
      if (!error)
      {
         touchLock();
         const std::size_t dictionaryBytes = std::min(size, kGzLogDictionaryBytes);
         error = writeWholeFile(sidePath(".temp"), buffer.data() + size - dictionaryBytes,
                                dictionaryBytes);
      }
      if (error)
      {
         // Nothing is marked yet: the side files are only space taken.
         removeSideFile(".add");
         return error;
      }
      touchLock();

      storedBytes = 0;
      lastLenOffset = firstLenOffset;
      error = mark(CompressOperation);
      return error ? error : compressData(buffer.data(), size);
   }

   // One line per recovery step in P".repairs"; a repairs file that cannot be
   // opened costs only the line.
   void noteRepair(int op, const char* message)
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
   Error recover(int op)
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
   Error mark(int op)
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
};

GzipAppendLog::GzipAppendLog() : pImpl_(new Impl()) {}

GzipAppendLog::~GzipAppendLog()
{
   close();
}

Error GzipAppendLog::open(const std::string& basePath)
{
   close();
   if (basePath.empty())
      return core::systemError(EINVAL, "the gzip append log has no path", ERROR_LOCATION);
   try
   {
      pImpl_->basePath = basePath;
      Error error = pImpl_->openLog();
      if (error)
         pImpl_->basePath.clear();
      return error;
   }
   catch (const std::bad_alloc&)
   {
      // A lock taken is released by close(), which still knows the path.
      pImpl_->log.reset(-1);
      return core::systemError(ENOMEM, ERROR_LOCATION);
   }
}

Error GzipAppendLog::write(const std::string& data)
{
   if (data.empty())
      return Success();
   if (pImpl_->basePath.empty())
      return notOpenError(ERROR_LOCATION);
   return withinMemory(ERROR_LOCATION, [&] {
      return pImpl_->appendData(reinterpret_cast<const unsigned char*>(data.data()), data.size());
   });
}

Error GzipAppendLog::compress()
{
   if (pImpl_->basePath.empty())
      return notOpenError(ERROR_LOCATION);
   return withinMemory(ERROR_LOCATION, [&] { return pImpl_->compressStoredBlocks(); });
}

void GzipAppendLog::close()
{
   if (pImpl_->basePath.empty())
      return;
   try
   {
      pImpl_->closeLog();
   }
   catch (const std::bad_alloc&)
   {
      // Only the lock's name could not be made; the lock then ages out.
   }
   pImpl_->basePath.clear();
}

bool isLogBusyError(const Error& error)
{
   return error.code() == boost::system::errc::resource_unavailable_try_again;
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
