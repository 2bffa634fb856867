#include <monitor/audit/GzipAppendLog.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include <core/DescriptorIo.hpp>
#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/system/PosixCall.hpp>

#include "GzipAppendLogImpl.hpp"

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

// The gzip header up to the extra subfield's data: magic, deflate, FEXTRA
// only, no time, no extra flags, OS 255, extra length 39, subfield "ap" of
// 35 bytes. Also the signature by which an existing log is recognised.
const unsigned char kFixedHeader[16] = {0x1f, 0x8b, 8,  4, 0,   0,   0,  0,
                                        0,    0xff, 39, 0, 'a', 'p', 35, 0};

// The extra field and the first bytes of the stream of a new log: first and
// last LEN at offset 52, no data, header_bits 8 and nothing pending; then an
// empty final stored block and a trailer of zeros.
// clang-format off
const unsigned char kNewLogTail[kGzLogEmptyBytes - sizeof(kFixedHeader)] = {
    52, 0, 0, 0, 0, 0, 0, 0,    // first_len_offset
    52, 0, 0, 0, 0, 0, 0, 0,    // last_len_offset
    0, 0, 0, 0, 0, 0, 0, 0,     // compressed CRC and length
    0, 0, 0, 0, 0, 0, 0, 0,     // total CRC and length
    0, 0,                       // stored_bytes
    5,                          // header_bits - 3, no operation
    1, 0, 0, 0xff, 0xff,        // empty final stored block
    0, 0, 0, 0, 0, 0, 0, 0};    // trailer
// clang-format on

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

namespace gzlog {

Error onFile(Error error, const std::string& path)
{
   if (error)
      error.addProperty("path", path);
   return error;
}

Error contentError(const std::string& description, const std::string& path,
                   const ErrorLocation& location)
{
   return onFile(core::systemError(EIO, description, location), path);
}

Error memoryError(const ErrorLocation& location)
{
   return core::systemError(ENOMEM, location);
}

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

} // namespace gzlog

Error GzipAppendLog::Impl::seekTo(off_t offset)
{
   off_t result = -1;
   Error error = posixCall<off_t>([&] { return ::lseek(log.get(), offset, SEEK_SET); },
                                  ERROR_LOCATION, &result);
   if (!error && result != offset)
      return contentError("seek ended elsewhere", sidePath(".gz"), ERROR_LOCATION);
   return onFile(error, sidePath(".gz"));
}

Error GzipAppendLog::Impl::position(off_t* pOffset)
{
   return onFile(
       posixCall<off_t>([&] { return ::lseek(log.get(), 0, SEEK_CUR); }, ERROR_LOCATION, pOffset),
       sidePath(".gz"));
}

Error GzipAppendLog::Impl::readByteAt(off_t offset, unsigned char* pByte)
{
   ssize_t count = 0;
   Error error = posixCall<ssize_t>([&] { return ::pread(log.get(), pByte, 1, offset); },
                                    ERROR_LOCATION, &count);
   if (!error && count != 1)
      return contentError("unexpected end of file", sidePath(".gz"), ERROR_LOCATION);
   return onFile(error, sidePath(".gz"));
}

Error GzipAppendLog::Impl::writeHere(const void* data, std::size_t length)
{
   return onFile(core::writeFully(log.get(), data, length, ERROR_LOCATION), sidePath(".gz"));
}

Error GzipAppendLog::Impl::writeAt(off_t offset, const void* data, std::size_t length)
{
   Error error = seekTo(offset);
   return error ? error : writeHere(data, length);
}

// Refreshes the lock as a sign of life. A lock that cannot be touched is
// noticed at the next check.
void GzipAppendLog::Impl::touchLock()
{
   const std::string lockPath = sidePath(".lock");
   ::utimes(lockPath.c_str(), nullptr);
   std::time_t modified = 0;
   if (!modificationTime(lockPath, &modified))
      lockTime = modified;
}

// Whether the lock is still the one this log refreshed last: another process
// that found it stale has removed or replaced it otherwise.
bool GzipAppendLog::Impl::lockIsOurs()
{
   std::time_t modified = 0;
   return !modificationTime(sidePath(".lock"), &modified) && modified == lockTime;
}

// Takes the lock when it is free, or breaks it once stale; a fresh one is
// another holder's, and the busy error comes back without waiting for it.
Error GzipAppendLog::Impl::takeLock()
{
   const std::string lockPath = sidePath(".lock");
   ScopedDescriptor lock;
   for (int attempt = 1;; ++attempt)
   {
      Error error =
          core::openDescriptor(lockPath, O_CREAT | O_EXCL | O_RDONLY, 0644, &lock, ERROR_LOCATION);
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

void GzipAppendLog::Impl::closeLog()
{
   log.reset(-1);
   if (lockIsOurs())
   {
      removeSideFile(".lock");
      lockTime = 0;
   }
}

// Takes the lock, then opens, creates or recovers the log.
Error GzipAppendLog::Impl::openLog()
{
   log.reset(-1);
   Error error = takeLock();
   if (error)
      return error;

   const std::string gzPath = sidePath(".gz");
   error =
       onFile(core::openDescriptor(gzPath, O_RDWR | O_CREAT, 0644, &log, ERROR_LOCATION), gzPath);
   off_t size = 0;
   if (!error)
      error = onFile(
          posixCall<off_t>([&] { return ::lseek(log.get(), 0, SEEK_END); }, ERROR_LOCATION, &size),
          gzPath);
   if (!error && size == 0)
   {
      error = writeAt(0, kFixedHeader, sizeof(kFixedHeader));
      if (!error)
         error = writeHere(kNewLogTail, sizeof(kNewLogTail));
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
   if (!error &&
       (count != sizeof(header) || std::memcmp(header, kFixedHeader, sizeof(kFixedHeader)) != 0))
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
Error GzipAppendLog::Impl::takeBackLock()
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
Error GzipAppendLog::Impl::rewriteLastBlock(bool final)
{
   unsigned char buffer[6];
   std::size_t used = 0;
   off_t at;
   if (lastLenOffset == firstLenOffset)
   {
      // The first stored block's header continues the compressed part's last
      // byte: the bits below the final-block bit are compressed data.
      const unsigned bit = 1u << ((8 - headerBits) & 7);
      at = lastLenOffset - (headerBits > 8 ? 2 : 1);
      unsigned char byte = 0;
      if (headerBits != 8)
      {
         Error error = readByteAt(at, &byte);
         if (error)
            return error;
      }
      byte = static_cast<unsigned char>((byte & (bit - 1)) | (final ? bit : 0));
      buffer[used++] = byte;
      if (headerBits > 8)
         buffer[used++] = 0;
   }
   else
   {
      at = lastLenOffset - 1;
      buffer[used++] = final ? 1 : 0;
   }
   put16(buffer + used, storedBytes);
   put16(buffer + used + 2, ~storedBytes);
   used += 4;

   Error error = writeAt(at, buffer, used);
   if (error)
      return error;
   return seekTo(lastLenOffset + 4 + storedBytes);
}

// Writes the gzip trailer at the current position and ends the file after it.
Error GzipAppendLog::Impl::writeTrailer()
{
   unsigned char trailer[8];
   put32(trailer, totalCrc);
   put32(trailer + 4, totalLength);
   Error error = writeHere(trailer, sizeof(trailer));
   off_t end = 0;
   if (!error)
      error = position(&end);
   if (!error)
      error = onFile(posixCall<int>([&] { return ::ftruncate(log.get(), end); }, ERROR_LOCATION),
                     sidePath(".gz"));
   return error;
}

Error GzipAppendLog::Impl::append(const unsigned char* data, std::size_t length)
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
         totalCrc = static_cast<std::uint32_t>(::crc32(totalCrc, data, static_cast<uInt>(put)));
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

Error GzipAppendLog::Impl::appendData(const unsigned char* data, std::size_t length)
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

   const std::uint64_t storedKiB =
       static_cast<std::uint64_t>(lastLenOffset - firstLenOffset) / 1024 + storedBytes / 1024;
   if (storedKiB >= kGzLogCompressThresholdKiB)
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
void GzipAppendLog::Impl::undoAppend(const LogNumbers& before)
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

namespace {

Error notOpenError(const ErrorLocation& location)
{
   return core::systemError(EBADF, "the gzip append log is not open", location);
}

} // anonymous namespace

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
      return memoryError(ERROR_LOCATION);
   }
}

Error GzipAppendLog::write(const std::string& data)
{
   if (data.empty())
      return Success();
   if (pImpl_->basePath.empty())
      return notOpenError(ERROR_LOCATION);
   try
   {
      return pImpl_->appendData(reinterpret_cast<const unsigned char*>(data.data()), data.size());
   }
   catch (const std::bad_alloc&)
   {
      return memoryError(ERROR_LOCATION);
   }
}

Error GzipAppendLog::compress()
{
   if (pImpl_->basePath.empty())
      return notOpenError(ERROR_LOCATION);
   try
   {
      return pImpl_->compressStoredBlocks();
   }
   catch (const std::bad_alloc&)
   {
      return memoryError(ERROR_LOCATION);
   }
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
