// A gzip file that grows by appending and is a complete gzip file after every
// append: new data goes in as deflate stored blocks before the trailer and is
// compressed in place once about 1 MiB has gathered. Side files next to the
// log let the next opener finish an operation cut short by a crash, and a
// lock file serialises every process that uses the same log.
//
// An open log holds the lock until it is closed or destroyed. It has no
// thread-safety of its own: one thread at a time. Nothing here waits: an
// open that finds another holder's lock fresh says so (isLogBusyError), and
// the caller tries again later, from a timer.
#ifndef VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP
#define VEXMOOR_MONITOR_AUDIT_GZIP_APPEND_LOG_HPP

#include <memory>
#include <string>

#include <core/Error.hpp>
#include <monitor/audit/GzipLogLayout.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

// A lock not refreshed for longer than this is taken to be abandoned.
constexpr int kGzLogStaleLockSeconds = 30;
// How long a writer that found the lock busy lets pass before it tries again.
constexpr int kGzLogLockRetrySeconds = 2;
// Attempts within one open to create the lock while it vanishes and comes
// back between the calls (another holder releasing it, a stale one broken):
// beyond them the open fails, or says busy, instead of spinning. A lock that
// exists but whose status cannot be read (a link to nowhere) fails the open.
constexpr int kGzLogMaxLockAttempts = 4;

// Failures are system errors with the "path" of the file concerned; ENOMEM
// means that memory ran out. After a failed write the log holds what it held
// before: nothing of the data is left for the next opener to finish. After
// a failed compression the log holds the same data, possibly as a pending
// operation that the next opener finishes.
class GzipAppendLog
{
public:
   GzipAppendLog();
   // Closes the log.
   ~GzipAppendLog();
   GzipAppendLog(const GzipAppendLog&) = delete;
   GzipAppendLog& operator=(const GzipAppendLog&) = delete;

   // Uses basePath + ".gz" (the log), ".lock", ".add", ".temp", ".dict" and
   // ".repairs". Takes the lock when it is free or stale, creates the log
   // when missing and finishes any operation left pending. A lock that
   // another holder keeps fresh is the busy error, with nothing touched. A
   // file that is not such a log is refused and left untouched.
   core::Error open(const std::string& basePath);

   // Appends the data; nothing at all for empty data. When the lock was lost
   // to another process meanwhile, it is taken again first (busy when that
   // process holds it now). A failed write is undone, so that no later
   // opener adds the data that was refused. Success means the data is in
   // the log: a compression that the write triggers and that fails is
   // logged, not returned, and the next write tries it again.
   core::Error write(const std::string& data);

   // Compresses every stored block into the deflate stream.
   core::Error compress();

   // Releases the lock, unless another process has taken it over as stale.
   void close();

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

// The error of an open (or a write that had to take the lock again) that
// found the lock held by another writer who keeps it fresh: nothing was done,
// and the same call may succeed later.
bool isLogBusyError(const core::Error& error);

} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
