// A gzip file that grows by appending and is a complete gzip file after every
// append: new data goes in as deflate stored blocks before the trailer and is
// compressed in place once about 1 MiB has gathered. Side files next to the
// log let the next opener finish an operation cut short by a crash, and a
// lock file serialises every process that uses the same log.
//
// The caller owns a handle from gzlog_open to gzlog_close, which holds the
// lock all that time. A handle has no thread-safety of its own: one thread
// at a time. Waiting for another holder's lock blocks the calling thread.
#ifndef VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP
#define VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP

#include <cstddef>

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

// Results of the operations.
constexpr int kGzLogOk = 0;
constexpr int kGzLogFileError = -1;
constexpr int kGzLogMemoryError = -2;
constexpr int kGzLogInvalidHandle = -3;

struct gz_log_state;

// Uses path + ".gz" (the log), ".lock", ".add", ".temp", ".dict" and
// ".repairs". Takes the lock (waiting while another holder keeps it fresh),
// creates the log when missing and finishes any operation left pending.
// Null for a null or empty path, a shortage of memory, or a log that cannot
// be opened (a file that is not such a log is refused and left untouched).
gz_log_state* gzlog_open(const char* path);

// Appends the data. 0 on success, -1 for a file error or a lock that cannot
// be taken back, -2 when memory runs out, -3 for an invalid handle. When the
// write triggers compression, its result is the write's: the data is in the
// log either way.
int gzlog_write(gz_log_state* log, const void* data, std::size_t length);

// Compresses every stored block into the deflate stream; the same results.
int gzlog_compress(gz_log_state* log);

// Releases the lock and the handle: 0, or -3 for an invalid handle.
int gzlog_close(gz_log_state* log);

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
