// A gzip file that grows by appending and is a complete gzip file after every
// append: new data goes in as deflate stored blocks before the trailer and is
// compressed in place once about 1 MiB has gathered. Side files next to the
// log let the next opener finish an operation cut short by a crash, and a
// lock file serialises every process that uses the same log.
//
// An open log holds the lock until it is closed or destroyed. It has no
// thread-safety of its own: one thread at a time. Waiting for another
// holder's lock blocks the calling thread.
#ifndef VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP
#define VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP

#include <cstddef>
#include <memory>
#include <string>

#include <core/Error.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

// Data bytes in one stored block; every stored block but the last is full.
constexpr std::size_t kGzLogStoredBlockBytes = 16384;
// The compressor's dictionary: the last bytes of the data compressed before.
constexpr std::size_t kGzLogDictionaryBytes = 32768;
// A lock not refreshed for longer than this is taken to be abandoned.
constexpr int kGzLogStaleLockSeconds = 30;
// How long an opener sleeps between attempts to take a live lock.
constexpr int kGzLogLockRetrySeconds = 2;
// Consecutive attempts after which a lock whose status cannot be read (a
// dangling link, a loop of links) is given up on instead of waited for forever.
constexpr int kGzLogMaxUnreadableLockChecks = 15;
// A write that leaves this many KiB or more in stored blocks compresses them.
constexpr std::size_t kGzLogCompressThresholdKiB = 1024;

// Failures are system errors with the "path" of the file concerned; ENOMEM
// means that memory ran out. After a failure the log file holds either its
// state before the operation or a pending one that the next opener finishes.
class GzipAppendLog
{
public:
   GzipAppendLog();
   // Closes the log.
   ~GzipAppendLog();
   GzipAppendLog(const GzipAppendLog&) = delete;
   GzipAppendLog& operator=(const GzipAppendLog&) = delete;

   // Uses basePath + ".gz" (the log), ".lock", ".add", ".temp", ".dict" and
   // ".repairs". Takes the lock (waiting while another holder keeps it
   // fresh), creates the log when missing and finishes any operation left
   // pending. A file that is not such a log is refused and left untouched.
   core::Error open(const std::string& basePath);

   // Appends the data; nothing at all for empty data. When the lock was lost
   // to another process meanwhile, the log is opened again first. When the
   // write triggers compression, a failure of the compression is the
   // write's: the data is in the log either way.
   core::Error write(const std::string& data);

   // Compresses every stored block into the deflate stream.
   core::Error compress();

   // Releases the lock, unless another process has taken it over as stale.
   void close();

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
