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
#include <string>
#include <vector>

namespace vexmoor {
namespace monitor {
namespace audit {

// The state behind a handle; the extra field of the log mirrors its numbers.
struct gz_log_state
{
   // 70, 29, 122, 0 while the handle is valid.
   char tag[4];
   // P".gz", or -1.
   int fd;
   // The base path P; side files are P followed by their suffix.
   std::string path;
   std::int64_t first_len_offset;
   int header_bits;
   std::uint32_t stored_bytes;
   std::int64_t last_len_offset;
   std::uint32_t compressed_crc;
   std::uint32_t compressed_length;
   std::uint32_t total_crc;
   std::uint32_t total_length;
   // The lock's modification time as this handle last refreshed it; 0 when
   // the lock is not held.
   std::time_t lock_time;
};

namespace {

const char kValidTag[4] = {70, 29, 122, 0};
const char kClosedTag[4] = {'b', 'a', 'd', 0};

// The gzip header up to the extra subfield's data: magic, deflate, FEXTRA
// only, no time, no extra flags, OS 255, extra length 39, subfield "ap" of
// 35 bytes. Also the signature by which an existing log is recognised.
const unsigned char kFixedHeader[16] = {0x1f, 0x8b, 8,  4, 0,   0,   0,  0,
                                        0,    0xff, 39, 0, 'a', 'p', 35, 0};

constexpr off_t kExtraFieldOffset = 16;
constexpr std::size_t kExtraFieldBytes = 35;
// The fixed header and the extra field; the deflate stream starts here.
constexpr std::size_t kLogHeaderBytes = 51;
// A stored block after another: header byte, LEN, NLEN and full data.
constexpr std::int64_t kStoredBlockStride = kGzLogStoredBlockBytes + 5;
// zlib takes at most this much input per call.
constexpr std::size_t kMaxDeflatePiece = std::size_t(1) << 31;
constexpr std::size_t kDeflateOutputBytes = 32768;

// The extra field and the first bytes of the stream of a new log: first and
// last LEN at offset 52, no data, header_bits 8 and nothing pending; then an
// empty final stored block and a trailer of zeros.
// clang-format off
const unsigned char kNewLogTail[kExtraFieldBytes + 13] = {
    52, 0, 0, 0, 0, 0, 0, 0,    // first_len_offset
    52, 0, 0, 0, 0, 0, 0, 0,    // last_len_offset
    0, 0, 0, 0, 0, 0, 0, 0,     // compressed CRC and length
    0, 0, 0, 0, 0, 0, 0, 0,     // total CRC and length
    0, 0,                       // stored_bytes
    5,                          // header_bits - 3, no operation
    1, 0, 0, 0xff, 0xff,        // empty final stored block
    0, 0, 0, 0, 0, 0, 0, 0};    // trailer
// clang-format on

enum Operation
{
   NoOperation = 0,
   AppendOperation = 1,
   CompressOperation = 2,
   ReplaceOperation = 3
};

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

void put16(unsigned char* p, std::uint32_t value)
{
   p[0] = static_cast<unsigned char>(value);
   p[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* p, std::uint32_t value)
{
   put16(p, value);
   put16(p + 2, value >> 16);
}

void put64(unsigned char* p, std::uint64_t value)
{
   put32(p, static_cast<std::uint32_t>(value));
   put32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t get16(const unsigned char* p)
{
   return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

std::uint32_t get32(const unsigned char* p)
{
   return get16(p) | get16(p + 2) << 16;
}

std::uint64_t get64(const unsigned char* p)
{
   return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}

int openFile(const std::string& path, int flags, mode_t mode = 0)
{
   int fd;
   do
   {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
   } while (fd < 0 && errno == EINTR);
   return fd;
}

// 0 when every byte was written.
int writeAll(int fd, const void* data, std::size_t length)
{
   const char* p = static_cast<const char*>(data);
   while (length > 0)
   {
      const ssize_t written = ::write(fd, p, length);
      if (written < 0)
      {
         if (errno == EINTR)
            continue;
         return -1;
      }
      p += written;
      length -= static_cast<std::size_t>(written);
   }
   return 0;
}

// The bytes read before the end of the file, or -1 on a read error.
ssize_t readAll(int fd, void* data, std::size_t length)
{
   char* p = static_cast<char*>(data);
   std::size_t got = 0;
   while (got < length)
   {
      const ssize_t n = ::read(fd, p + got, length - got);
      if (n < 0)
      {
         if (errno == EINTR)
            continue;
         return -1;
      }
      if (n == 0)
         break;
      got += static_cast<std::size_t>(n);
   }
   return static_cast<ssize_t>(got);
}

int readByteAt(int fd, off_t offset, unsigned char* pByte)
{
   ssize_t n;
   do
   {
      n = ::pread(fd, pByte, 1, offset);
   } while (n < 0 && errno == EINTR);
   return n == 1 ? 0 : -1;
}

int writeAt(int fd, off_t offset, const void* data, std::size_t length)
{
   if (::lseek(fd, offset, SEEK_SET) != offset)
      return -1;
   return writeAll(fd, data, length);
}

// Replaces the file with the data; 0 on success.
int writeWholeFile(const std::string& path, const unsigned char* data, std::size_t length)
{
   const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
   if (fd < 0)
      return -1;
   const int result = writeAll(fd, data, length);
   return (::close(fd) != 0 || result != 0) ? -1 : 0;
}

std::string sidePath(const gz_log_state* log, const char* suffix)
{
   return log->path + suffix;
}

bool isValid(const gz_log_state* log)
{
   return log != nullptr && std::memcmp(log->tag, kValidTag, sizeof(kValidTag)) == 0;
}

// Refreshes the lock as a sign of life.
void touchLock(gz_log_state* log)
{
   const std::string lockPath = sidePath(log, ".lock");
   ::utimes(lockPath.c_str(), nullptr);
   struct stat status;
   if (::stat(lockPath.c_str(), &status) == 0)
      log->lock_time = status.st_mtime;
}

// Whether the lock is still the one this handle refreshed last: another
// process that found it stale has removed or replaced it otherwise.
bool lockIsOurs(gz_log_state* log)
{
   struct stat status;
   return ::stat(sidePath(log, ".lock").c_str(), &status) == 0 && status.st_mtime == log->lock_time;
}

void log_close(gz_log_state* log)
{
   if (log->fd >= 0)
      ::close(log->fd);
   log->fd = -1;

   const std::string lockPath = sidePath(log, ".lock");
   struct stat status;
   if (::stat(lockPath.c_str(), &status) == 0 && status.st_mtime == log->lock_time)
   {
      ::unlink(lockPath.c_str());
      log->lock_time = 0;
   }
}

// One line per recovery step in P".repairs"; a repairs file that cannot be
// opened costs only the line.
void log_log(gz_log_state* log, int op, const char* message)
{
   const int fd = openFile(sidePath(log, ".repairs"), O_WRONLY | O_APPEND | O_CREAT, 0644);
   if (fd < 0)
      return;

   const std::time_t now = std::time(nullptr);
   char timeText[32] = {};
   if (::ctime_r(&now, timeText) == nullptr)
      timeText[0] = '\0';
   const std::string line = std::string(timeText, ::strnlen(timeText, 24)) + " " +
                            operationName(op) + " recovery: " + message + "\n";
   (void)writeAll(fd, line.data(), line.size());
   ::close(fd);
}

// Rewrites the last stored block's header, LEN and NLEN and leaves the file
// position after its data.
int log_last(gz_log_state* log, bool final)
{
   unsigned char buffer[6];
   std::size_t used = 0;
   off_t at;
   if (log->last_len_offset == log->first_len_offset)
   {
      // The first stored block's header continues the compressed part's last
      // byte: the bits below the final-block bit are compressed data.
      const unsigned bit = 1u << ((8 - log->header_bits) & 7);
      at = log->last_len_offset - (log->header_bits > 8 ? 2 : 1);
      unsigned char byte = 0;
      if (log->header_bits != 8 && readByteAt(log->fd, at, &byte) != 0)
         return -1;
      byte = static_cast<unsigned char>((byte & (bit - 1)) | (final ? bit : 0));
      buffer[used++] = byte;
      if (log->header_bits > 8)
         buffer[used++] = 0;
   }
   else
   {
      at = log->last_len_offset - 1;
      buffer[used++] = final ? 1 : 0;
   }
   put16(buffer + used, log->stored_bytes);
   put16(buffer + used + 2, ~log->stored_bytes);
   used += 4;

   if (writeAt(log->fd, at, buffer, used) != 0)
      return -1;
   const off_t end = log->last_len_offset + 4 + log->stored_bytes;
   return ::lseek(log->fd, end, SEEK_SET) == end ? 0 : -1;
}

// Records the state, with op pending, between two synchronisations so that
// the mark never reaches the disk ahead of the data it describes.
int log_mark(gz_log_state* log, int op)
{
   unsigned char field[kExtraFieldBytes];
   put64(field, static_cast<std::uint64_t>(log->first_len_offset));
   put64(field + 8, static_cast<std::uint64_t>(log->last_len_offset));
   put32(field + 16, log->compressed_crc);
   put32(field + 20, log->compressed_length);
   put32(field + 24, log->total_crc);
   put32(field + 28, log->total_length);
   put16(field + 32, log->stored_bytes);
   field[34] = static_cast<unsigned char>((log->header_bits - 3) | (op << 3));

   ::fsync(log->fd);
   if (writeAt(log->fd, kExtraFieldOffset, field, sizeof(field)) != 0)
      return -1;
   ::fsync(log->fd);
   return 0;
}

// Writes the gzip trailer at the current position and ends the file after it.
int writeTrailer(gz_log_state* log)
{
   unsigned char trailer[8];
   put32(trailer, log->total_crc);
   put32(trailer + 4, log->total_length);
   if (writeAll(log->fd, trailer, sizeof(trailer)) != 0)
      return -1;
   const off_t end = ::lseek(log->fd, 0, SEEK_CUR);
   if (end < 0 || ::ftruncate(log->fd, end) != 0)
      return -1;
   return 0;
}

int log_append(gz_log_state* log, const unsigned char* data, std::size_t length)
{
   if (log_last(log, true) != 0)
      return -1;

   while (length > 0)
   {
      if (log->stored_bytes < kGzLogStoredBlockBytes)
      {
         const std::size_t put =
             std::min<std::size_t>(kGzLogStoredBlockBytes - log->stored_bytes, length);
         if (writeAll(log->fd, data, put) != 0)
            return -1;
         log->total_crc =
             static_cast<std::uint32_t>(::crc32(log->total_crc, data, static_cast<uInt>(put)));
         log->total_length += static_cast<std::uint32_t>(put);
         log->stored_bytes += static_cast<std::uint32_t>(put);
         data += put;
         length -= put;
      }
      if (length > 0)
      {
         // The block is full and more data waits: close it and begin the next.
         if (log_last(log, false) != 0)
            return -1;
         log->last_len_offset += log->stored_bytes + 5;
         log->stored_bytes = 0;
      }
      if (log_last(log, true) != 0)
         return -1;
   }

   if (writeTrailer(log) != 0 || log_mark(log, NoOperation) != 0)
      return -1;
   // The log is consistent from the mark on; a leftover side file is only
   // overwritten by the next operation.
   ::unlink(sidePath(log, ".add").c_str());
   return 0;
}

int log_replace(gz_log_state* log)
{
   ::unlink(sidePath(log, ".add").c_str());
   if (::rename(sidePath(log, ".temp").c_str(), sidePath(log, ".dict").c_str()) != 0 &&
       errno != ENOENT)
      return -1;
   return log_mark(log, NoOperation);
}

struct DeflateStream
{
   z_stream stream{};
   bool initialized = false;
   ~DeflateStream()
   {
      if (initialized)
         ::deflateEnd(&stream);
   }
};

int log_compress(gz_log_state* log, const unsigned char* data, std::size_t length)
{
   if (length == 0)
   {
      // Nothing to compress (a compression whose data went missing): the
      // stream ends with the compressed part, so the dictionary of the last
      // compression still matches it, and a next dictionary of lost data
      // must not replace it.
      log->total_crc = log->compressed_crc;
      log->total_length = log->compressed_length;
      ::unlink(sidePath(log, ".temp").c_str());
   }
   else
   {
      DeflateStream deflate;
      if (::deflateInit2(&deflate.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
         return -2;
      deflate.initialized = true;

      const int dictFd = openFile(sidePath(log, ".dict"), O_RDONLY);
      if (dictFd >= 0)
      {
         std::vector<unsigned char> dictionary(kGzLogDictionaryBytes);
         const ssize_t got = readAll(dictFd, dictionary.data(), dictionary.size());
         ::close(dictFd);
         if (got < 0)
            return -1;
         if (got > 0 && ::deflateSetDictionary(&deflate.stream, dictionary.data(),
                                               static_cast<uInt>(got)) != Z_OK)
            return -1;
      }

      touchLock(log);

      // The new compressed data starts where the first stored block's header
      // begins and keeps the compressed part's bits below it.
      const off_t at = log->first_len_offset - 1 - (log->header_bits > 8 ? 1 : 0);
      unsigned char byte = 0;
      if (readByteAt(log->fd, at, &byte) != 0 || ::lseek(log->fd, at, SEEK_SET) != at)
         return -1;
      const int primeBits = (-log->header_bits) & 7;
      if (primeBits != 0 &&
          ::deflatePrime(&deflate.stream, primeBits, byte & ((1 << primeBits) - 1)) != Z_OK)
         return -1;

      std::vector<unsigned char> output(kDeflateOutputBytes);
      std::size_t remaining = length;
      do
      {
         const std::size_t piece = std::min(remaining, kMaxDeflatePiece);
         deflate.stream.next_in = const_cast<Bytef*>(data);
         deflate.stream.avail_in = static_cast<uInt>(piece);
         data += piece;
         remaining -= piece;
         // The partial flush ends the output with an empty fixed block whose
         // header the first stored block's header then replaces.
         const int flush = remaining > 0 ? Z_NO_FLUSH : Z_PARTIAL_FLUSH;
         do
         {
            deflate.stream.next_out = output.data();
            deflate.stream.avail_out = static_cast<uInt>(output.size());
            if (::deflate(&deflate.stream, flush) == Z_STREAM_ERROR)
               return -1;
            if (writeAll(log->fd, output.data(), output.size() - deflate.stream.avail_out) != 0)
               return -1;
            touchLock(log);
         } while (deflate.stream.avail_out == 0);
      } while (remaining > 0);

      const off_t end = ::lseek(log->fd, 0, SEEK_CUR);
      if (end <= 0 || readByteAt(log->fd, end - 1, &byte) != 0)
         return -1;
      log->first_len_offset = end;
      if (byte == 0)
      {
         log->header_bits = 10;
      }
      else
      {
         int highest = 7;
         while ((byte & (1 << highest)) == 0)
            --highest;
         log->header_bits = 9 - highest;
      }
      log->compressed_crc = log->total_crc;
      log->compressed_length = log->total_length;
   }

   log->stored_bytes = 0;
   log->last_len_offset = log->first_len_offset;
   if (log_last(log, true) != 0 || writeTrailer(log) != 0)
      return -1;
   if (log_mark(log, ReplaceOperation) != 0)
      return -1;
   return log_replace(log);
}

// Finishes the operation that a previous holder left pending.
int recover(gz_log_state* log, int op)
{
   log_log(log, op, "start");

   int result;
   if (op == ReplaceOperation)
   {
      result = log_replace(log);
   }
   else
   {
      std::vector<unsigned char> data;
      const std::string addPath = sidePath(log, ".add");
      struct stat status;
      if (::stat(addPath.c_str(), &status) != 0 || status.st_size <= 0)
      {
         log_log(log, op, "missing .add file!");
      }
      else
      {
         try
         {
            data.resize(static_cast<std::size_t>(status.st_size));
         }
         catch (const std::bad_alloc&)
         {
            log_log(log, op, "allocation failure");
            return -1;
         }
         const int fd = openFile(addPath, O_RDONLY);
         const ssize_t got = fd < 0 ? -1 : readAll(fd, data.data(), data.size());
         if (fd >= 0)
            ::close(fd);
         if (got < 0 || static_cast<std::size_t>(got) < data.size())
         {
            log_log(log, op, ".add file read failure");
            return -1;
         }
         log_log(log, op, "loaded .add file");
      }
      result = op == CompressOperation ? log_compress(log, data.data(), data.size())
                                       : log_append(log, data.data(), data.size());
   }

   log_log(log, op, result == 0 ? "complete" : "failure");
   return result == 0 ? 0 : -1;
}

// Takes the lock, then opens, creates or recovers the log.
int log_open(gz_log_state* log)
{
   if (log->fd >= 0)
      ::close(log->fd);
   log->fd = -1;

   const std::string lockPath = sidePath(log, ".lock");
   int lockFd;
   int unreadableChecks = 0;
   while ((lockFd = openFile(lockPath, O_CREAT | O_EXCL | O_RDONLY, 0644)) < 0)
   {
      if (errno != EEXIST)
         return -1;
      struct stat status;
      if (::stat(lockPath.c_str(), &status) != 0)
      {
         // A lock that vanished since the attempt is created at the next one;
         // one that exists but can never be read must not hold us forever.
         const int statError = errno;
         if (++unreadableChecks > kGzLogMaxUnreadableLockChecks)
            return -1;
         if (statError != ENOENT)
            ::sleep(kGzLogLockRetrySeconds);
         continue;
      }
      unreadableChecks = 0;
      if (std::time(nullptr) - status.st_mtime <= kGzLogStaleLockSeconds)
      {
         ::sleep(kGzLogLockRetrySeconds);
         continue;
      }
      // Abandoned. A lock that cannot be removed would make this loop spin.
      if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT)
         return -1;
   }
   struct stat lockStatus;
   log->lock_time = ::fstat(lockFd, &lockStatus) == 0 ? lockStatus.st_mtime : 0;
   ::close(lockFd);

   log->fd = openFile(sidePath(log, ".gz"), O_RDWR | O_CREAT, 0644);
   if (log->fd < 0)
   {
      log_close(log);
      return -1;
   }

   const off_t size = ::lseek(log->fd, 0, SEEK_END);
   if (size < 0)
   {
      log_close(log);
      return -1;
   }
   if (size == 0)
   {
      if (writeAt(log->fd, 0, kFixedHeader, sizeof(kFixedHeader)) != 0 ||
          writeAll(log->fd, kNewLogTail, sizeof(kNewLogTail)) != 0)
      {
         log_close(log);
         return -1;
      }
      // A dictionary left by an earlier log does not match this one's data.
      ::unlink(sidePath(log, ".dict").c_str());
   }

   unsigned char header[kLogHeaderBytes];
   if (::lseek(log->fd, 0, SEEK_SET) != 0 ||
       readAll(log->fd, header, sizeof(header)) != static_cast<ssize_t>(sizeof(header)) ||
       std::memcmp(header, kFixedHeader, sizeof(kFixedHeader)) != 0)
   {
      log_close(log);
      return -1;
   }

   const unsigned char* field = header + kExtraFieldOffset;
   log->first_len_offset = static_cast<std::int64_t>(get64(field));
   log->last_len_offset = static_cast<std::int64_t>(get64(field + 8));
   log->compressed_crc = get32(field + 16);
   log->compressed_length = get32(field + 20);
   log->total_crc = get32(field + 24);
   log->total_length = get32(field + 28);
   log->stored_bytes = get16(field + 32);
   log->header_bits = (field[34] & 7) + 3;
   const int op = (field[34] >> 3) & 3;

   if (op != NoOperation && recover(log, op) != 0)
   {
      log_close(log);
      return -1;
   }

   touchLock(log);
   return 0;
}

// Makes sure this handle holds the lock and has the log open, taking both
// again when another process broke the lock meanwhile.
int takeBackLock(gz_log_state* log)
{
   if (log->fd >= 0 && lockIsOurs(log))
   {
      touchLock(log);
      return 0;
   }
   return log_open(log);
}

int compressStoredBlocks(gz_log_state* log)
{
   if (takeBackLock(log) != 0)
      return -1;

   // Every stored block before the last is full, so the data is counted
   // exactly from the number of blocks, however many there are.
   const std::int64_t fullBlocks =
       (log->last_len_offset - log->first_len_offset) / kStoredBlockStride;
   const std::size_t size =
       static_cast<std::size_t>(fullBlocks) * kGzLogStoredBlockBytes + log->stored_bytes;
   std::vector<unsigned char> buffer(size);

   // Read at least the first block, so that an empty log reads its one
   // empty block and ends where the check below expects.
   const off_t start = log->first_len_offset - 1;
   if (::lseek(log->fd, start, SEEK_SET) != start)
      return -1;
   std::size_t got = 0;
   while (true)
   {
      unsigned char blockHeader[5];
      if (readAll(log->fd, blockHeader, sizeof(blockHeader)) != 5)
         break;
      const std::size_t blockLength = get16(blockHeader + 1);
      if (blockLength > size - got)
         break;
      if (readAll(log->fd, buffer.data() + got, blockLength) != static_cast<ssize_t>(blockLength))
         break;
      got += blockLength;
      if (got == size)
         break;
   }
   if (::lseek(log->fd, 0, SEEK_CUR) != log->last_len_offset + log->stored_bytes + 4)
      return -1;

   touchLock(log);
   if (writeWholeFile(sidePath(log, ".add"), buffer.data(), size) != 0)
      return -1;
   touchLock(log);
   const std::size_t dictionaryBytes = std::min(size, kGzLogDictionaryBytes);
   if (writeWholeFile(sidePath(log, ".temp"), buffer.data() + size - dictionaryBytes,
                      dictionaryBytes) != 0)
      return -1;
   touchLock(log);

   log->stored_bytes = 0;
   log->last_len_offset = log->first_len_offset;
   if (log_mark(log, CompressOperation) != 0)
      return -1;
   return log_compress(log, buffer.data(), size);
}

int appendData(gz_log_state* log, const unsigned char* data, std::size_t length)
{
   if (takeBackLock(log) != 0)
      return -1;

   if (writeWholeFile(sidePath(log, ".add"), data, length) != 0)
      return -1;
   touchLock(log);
   if (log_mark(log, AppendOperation) != 0 || log_append(log, data, length) != 0)
      return -1;

   const std::uint64_t storedKiB =
       static_cast<std::uint64_t>(log->last_len_offset - log->first_len_offset) / 1024 +
       log->stored_bytes / 1024;
   if (storedKiB >= kGzLogCompressThresholdKiB)
      return compressStoredBlocks(log);
   return 0;
}

} // anonymous namespace

gz_log_state* gzlog_open(const char* path)
{
   if (path == nullptr || *path == '\0')
      return nullptr;

   gz_log_state* log = new (std::nothrow) gz_log_state();
   if (log == nullptr)
      return nullptr;
   try
   {
      log->path = path;
      std::memcpy(log->tag, kValidTag, sizeof(kValidTag));
      log->fd = -1;
      log->lock_time = 0;
      if (log_open(log) == 0)
         return log;
   }
   catch (const std::bad_alloc&)
   {
      if (log->fd >= 0)
         ::close(log->fd);
   }
   delete log;
   return nullptr;
}

int gzlog_write(gz_log_state* log, const void* data, std::size_t length)
{
   if (!isValid(log))
      return kGzLogInvalidHandle;
   if (data == nullptr || length == 0)
      return kGzLogOk;
   try
   {
      return appendData(log, static_cast<const unsigned char*>(data), length);
   }
   catch (const std::bad_alloc&)
   {
      return kGzLogMemoryError;
   }
}

int gzlog_compress(gz_log_state* log)
{
   if (!isValid(log))
      return kGzLogInvalidHandle;
   try
   {
      return compressStoredBlocks(log);
   }
   catch (const std::bad_alloc&)
   {
      return kGzLogMemoryError;
   }
}

int gzlog_close(gz_log_state* log)
{
   if (!isValid(log))
      return kGzLogInvalidHandle;
   try
   {
      log_close(log);
   }
   catch (const std::bad_alloc&)
   {
      // Only the lock's name could not be made; the lock then ages out.
   }
   std::memcpy(log->tag, kClosedTag, sizeof(kClosedTag));
   delete log;
   return kGzLogOk;
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
