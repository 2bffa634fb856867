// The state behind an open gzip append log and the layout of its file, shared
// by the sources of the append and the lock, the compression and the
// recovery. Not installed: no code outside monitor/audit includes it.
#ifndef VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_IMPL_HPP
#define VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_IMPL_HPP

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <core/Error.hpp>
#include <core/ScopedDescriptor.hpp>
#include <monitor/audit/GzipAppendLog.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {
namespace gzlog {

// The extra subfield's data, where the log keeps its numbers, follows the
// fixed gzip header.
constexpr off_t kExtraFieldOffset = 16;
constexpr std::size_t kExtraFieldBytes = 35;
// The fixed header and the extra field; the deflate stream starts here.
constexpr std::size_t kLogHeaderBytes = 51;

// The operation pending in the extra field: what the next opener finishes.
enum Operation
{
   NoOperation = 0,
   AppendOperation = 1,
   CompressOperation = 2,
   ReplaceOperation = 3
};

inline void put16(unsigned char* p, std::uint32_t value)
{
   p[0] = static_cast<unsigned char>(value);
   p[1] = static_cast<unsigned char>(value >> 8);
}

inline void put32(unsigned char* p, std::uint32_t value)
{
   put16(p, value);
   put16(p + 2, value >> 16);
}

inline void put64(unsigned char* p, std::uint64_t value)
{
   put32(p, static_cast<std::uint32_t>(value));
   put32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint32_t get16(const unsigned char* p)
{
   return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

inline std::uint32_t get32(const unsigned char* p)
{
   return get16(p) | get16(p + 2) << 16;
}

inline std::uint64_t get64(const unsigned char* p)
{
   return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}

core::Error onFile(core::Error error, const std::string& path);

// A failure that no system call reported: the file's content is not what the
// log expects.
core::Error contentError(const std::string& description, const std::string& path,
                         const core::ErrorLocation& location);

core::Error memoryError(const core::ErrorLocation& location);

// Replaces the file with the data.
core::Error writeWholeFile(const std::string& path, const unsigned char* data, std::size_t length);

// The numbers of the log's extra field, as the open log keeps them.
struct LogNumbers
{
   std::int64_t firstLenOffset = 0;
   int headerBits = 0;
   std::uint32_t storedBytes = 0;
   std::int64_t lastLenOffset = 0;
   std::uint32_t compressedCrc = 0;
   std::uint32_t compressedLength = 0;
   std::uint32_t totalCrc = 0;
   std::uint32_t totalLength = 0;
};

// The extra field holds the numbers, and the pending operation packed with
// the header bits in its last byte.
inline void readExtraField(const unsigned char* field, LogNumbers* pNumbers, int* pOp)
{
   pNumbers->firstLenOffset = static_cast<std::int64_t>(get64(field));
   pNumbers->lastLenOffset = static_cast<std::int64_t>(get64(field + 8));
   pNumbers->compressedCrc = get32(field + 16);
   pNumbers->compressedLength = get32(field + 20);
   pNumbers->totalCrc = get32(field + 24);
   pNumbers->totalLength = get32(field + 28);
   pNumbers->storedBytes = get16(field + 32);
   pNumbers->headerBits = (field[34] & 7) + 3;
   *pOp = (field[34] >> 3) & 3;
}

inline void writeExtraField(const LogNumbers& numbers, int op, unsigned char* field)
{
   put64(field, static_cast<std::uint64_t>(numbers.firstLenOffset));
   put64(field + 8, static_cast<std::uint64_t>(numbers.lastLenOffset));
   put32(field + 16, numbers.compressedCrc);
   put32(field + 20, numbers.compressedLength);
   put32(field + 24, numbers.totalCrc);
   put32(field + 28, numbers.totalLength);
   put16(field + 32, numbers.storedBytes);
   field[34] = static_cast<unsigned char>((numbers.headerBits - 3) | (op << 3));
}

// zlib's compressor, known only to the compression's source.
struct DeflateStream;

} // namespace gzlog

// The state behind an open log; the extra field of the log mirrors its numbers.
struct GzipAppendLog::Impl : gzlog::LogNumbers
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

   // The log's file, the lock, the opening and the stored blocks
   // (GzipAppendLog.cpp).
   core::Error seekTo(off_t offset);
   core::Error position(off_t* pOffset);
   core::Error readByteAt(off_t offset, unsigned char* pByte);
   core::Error writeHere(const void* data, std::size_t length);
   core::Error writeAt(off_t offset, const void* data, std::size_t length);

   void touchLock();
   bool lockIsOurs();
   core::Error takeLock();
   void closeLog();
   core::Error openLog();
   core::Error takeBackLock();

   core::Error rewriteLastBlock(bool final);
   core::Error writeTrailer();
   core::Error append(const unsigned char* data, std::size_t length);
   core::Error appendData(const unsigned char* data, std::size_t length);
   void undoAppend(const gzlog::LogNumbers& before);

   // The compression of the stored blocks into the deflate stream
   // (GzipLogCompression.cpp).
   core::Error replaceDictionary();
   core::Error compressData(const unsigned char* data, std::size_t length);
   core::Error startDeflate(gzlog::DeflateStream& deflate);
   core::Error primeAfterCompressedPart(gzlog::DeflateStream& deflate);
   core::Error writeDeflated(gzlog::DeflateStream& deflate, const unsigned char* data,
                             std::size_t length);
   core::Error findCompressedEnd();
   core::Error compressStoredBlocks();

   // The pending operation and its completion by the next opener
   // (GzipLogRecovery.cpp).
   void noteRepair(int op, const char* message);
   core::Error recover(int op);
   core::Error mark(int op);
};

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
