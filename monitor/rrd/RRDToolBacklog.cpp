#include <monitor/rrd/RRDToolBacklog.hpp>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/GuardedCompletion.hpp>
#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/StringUtils.hpp>
#include <core/system/User.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::string_utils::countOf;

namespace {

// The kinds of the backlog's log entries, each bounded alone: values
// dropped from the full queue, commands refused before they were queued,
// files locked for long, "create"s answered OK without a file, and, from
// kFaults on, each failure of the system and each odd OK (by its fault).
constexpr int kDropReport = 0;
constexpr int kRefusedReport = 1;
constexpr int kLockReport = 2;
constexpr int kNoFileReport = 3;
constexpr int kFaults = 4;

int faultKind(Fault fault)
{
   return kFaults + static_cast<int>(fault);
}

// Every command not answered is given up.
CommandResponse unanswered(Command command, const std::string& why)
{
   CommandResponse response{std::move(command), why, {}, {}, false};
   response.givenUp = true;
   return response;
}

std::string errnoText(int value)
{
   return core::systemError(value, ERROR_LOCATION).code().message();
}

// What stands where new files are to be made: a directory of the daemon's
// own, open to it alone (now); anything else (a link, a file, another
// user's directory); or what could not be looked at.
enum class Found
{
   Own,
   Foreign,
   Failed
};

// Looks at path through a descriptor opened without following a link in any
// form: the path is given without a trailing slash, which would make the
// kernel follow one whatever O_NOFOLLOW says. What cannot be opened so (a
// link, a file, a directory the daemon may not read) is looked at as it
// stands. *pText tells what a Foreign entry is and whose, or why it could
// not be looked at.
Found findNewFileDirectory(const std::string& path, std::string* pText)
{
   core::ScopedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
   const int openError = errno;
   struct stat status = {};
   if ((fd.get() < 0 ? ::lstat(path.c_str(), &status) : ::fstat(fd.get(), &status)) != 0)
   {
      *pText = errnoText(errno);
      return Found::Failed;
   }
   const bool directory = S_ISDIR(status.st_mode);
   if (status.st_uid != ::geteuid() || !directory)
   {
      *pText = std::string(directory                 ? "a directory"
                           : S_ISLNK(status.st_mode) ? "a symbolic link"
                                                     : "a file that is not a directory") +
               " of " + ownerText(status.st_uid);
      return Found::Foreign;
   }
   // Through the descriptor: nothing swapped in at the path is changed.
   if (fd.get() >= 0 && ((status.st_mode & 07777) == 0700 || ::fchmod(fd.get(), 0700) == 0))
      return Found::Own;
   *pText = errnoText(fd.get() < 0 ? openError : errno);
   return Found::Failed;
}

// Why the file a "create" was answered OK for is not in place as a file
// with data, or empty text when it is. One made apart (at made, in the
// directory of new files) is given the mode of what the daemon keeps (for
// its own group alone) there, where no other user reaches, and only then
// moved into place (file), over the file it is made again for, if any; one
// that is not the daemon's own is not. On a full file system rrdtool
// answers a "create" OK without making its file: the file system's free
// room tells that.
std::string placeMadeFile(const std::string& directory, const std::string& made,
                          const std::string& file)
{
   // A line given as it is may name a file anywhere, and is made there.
   const core::FilePath rrdDir(directory);
   const std::string placed = rrdDir.complete(file).absolutePath();
   const std::string madePath = rrdDir.complete(made).absolutePath();
   // Looked at and closed through one descriptor, which a FIFO does not hold.
   core::ScopedDescriptor fd(
       ::open(madePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
   struct stat status = {};
   std::string cause;
   if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0)
      cause = errnoText(errno);
   else if (!S_ISREG(status.st_mode) || status.st_size == 0)
      cause = "it is empty or not a regular file";
   else if (status.st_uid != ::geteuid())
      cause = "it belongs to " + ownerText(status.st_uid);
   else if ((status.st_mode & S_IRWXO) != 0 && ::fchmod(fd.get(), 0640) != 0)
      cause = "its mode cannot be set (" + errnoText(errno) + ")";
   else if (madePath == placed || ::rename(madePath.c_str(), placed.c_str()) == 0)
      return std::string();
   else
      cause = "it cannot be moved into place (" + errnoText(errno) + ")";

   struct statvfs room = {};
   if (::statvfs(directory.c_str(), &room) != 0)
      return cause + "; the room on its file system cannot be read (" + errnoText(errno) + ")";
   const auto bytes = [&room](fsblkcnt_t blocks) {
      return std::to_string(blocks * room.f_frsize);
   };
   return cause + "; its file system has " + bytes(room.f_bavail) + " of " + bytes(room.f_blocks) +
          " bytes and " + std::to_string(room.f_favail) + " inodes free";
}

} // anonymous namespace

std::string RRDToolBacklog::Loss::text() const
{
   return countOf(values, "value") + " (" + countOf(commands, "command") + ")";
}

RRDToolBacklog::RRDToolBacklog(ResponseHandler handler,
                               std::chrono::milliseconds firstLockRetryDelay,
                               std::chrono::milliseconds maxLockRetryDelay,
                               std::chrono::milliseconds lockReportAfter, std::string directory)
    // The handler is the submitter's code, called amid the steps of one
    // reply: what it throws is logged here, so that the steps after it (the
    // file's next command let go, the next answer given) still happen.
    : handler_(core::guardedCompletion(std::move(handler))), lockReportAfter_(lockReportAfter),
      directory_(std::move(directory)),
      queue_(RRDToolQueue::kMaxValues, firstLockRetryDelay, maxLockRetryDelay),
      firstAwaiting_(taken_.end()),
      log_(core::kLogThrottleInterval,
           [this](std::optional<int> kind, const core::LogThrottle::HeldBack& heldBack) {
              // The tries of a lock held on are no news.
              if (!kind || *kind == kLockReport)
                 return false;
              logHeldBack(*kind, Loss{heldBack.entries, heldBack.weight});
              return true;
           })
{}

template <typename MakeMessage>
void RRDToolBacklog::giveUp(int kind, const Loss& loss, Clock::time_point now, MakeMessage message)
{
   givenUp_ += loss.values;
   logOnceAnInterval(kind, loss, now, std::move(message));
}

template <typename MakeMessage>
void RRDToolBacklog::logOnceAnInterval(int kind, const Loss& loss, Clock::time_point now,
                                       MakeMessage message)
{
   core::LogThrottle::HeldBack heldBack;
   if (!log_.admit(kind, now, loss.values, &heldBack))
      return;
   std::string entry = message();
   if (heldBack.entries > 0)
   {
      entry += " (and " + std::to_string(heldBack.entries) + " more like it, " +
               countOf(heldBack.weight, "value") + ", since the last entry, not logged)";
   }
   LOG_ERROR_MESSAGE(entry);
}

void RRDToolBacklog::push(QueuedCommand queued)
{
   std::vector<QueuedCommand> dropped = queue_.push(std::move(queued));
   if (dropped.empty())
      return;
   const Clock::time_point now = Clock::now();
   for (QueuedCommand& gone : dropped)
   {
      // Told in all, the first one's count with those held back before it.
      const std::size_t values = gone.valueCount();
      givenUp_ += values;
      core::LogThrottle::HeldBack heldBack;
      if (log_.admit(kDropReport, now, values, &heldBack))
         logHeldBack(kDropReport, Loss{heldBack.entries + 1, heldBack.weight + values});
      handler_(gone.reaction, unanswered(gone.line(), "Dropped from the full rrdtool queue"));
   }
}

void RRDToolBacklog::refuse(const QueuedCommand& queued, const std::string& why)
{
   const Loss loss{1, queued.valueCount()};
   giveUp(kRefusedReport, loss, Clock::now(), [&] {
      return why + ": given up " + loss.text() + ", such as [" + commandText(queued.line()) + "]";
   });
   handler_(queued.reaction, unanswered(queued.line(), why));
}

void RRDToolBacklog::takeLines(std::size_t room, std::string* pLines)
{
   // The oldest first: each holds back the rest of its file.
   for (; room > 0 && taken_.begin() != firstAwaiting_; --room)
      write(taken_.begin(), pLines);
   for (; room > 0 && queue_.ready(); --room)
   {
      std::uint64_t sequence = 0;
      QueuedCommand queued = queue_.pop(&sequence);
      taken_.emplace_back(sequence, std::move(queued));
      write(std::prev(taken_.end()), pLines);
   }
}

void RRDToolBacklog::write(Position taken, std::string* pLines)
{
   // The values queued behind a new file are those it must take: it begins
   // before the earliest of them.
   if (Create* pCreate = taken->queued.create())
      pCreate->earliestValue = queue_.earliestTime(pCreate->file);
   taken->written = taken->queued.line(newFiles_);
   *pLines += commandText(taken->written);
   *pLines += '\n';
   // Behind everything written before it; the rest keeps its place.
   taken_.splice(taken_.end(), taken_, taken);
   if (firstAwaiting_ == taken_.end())
      firstAwaiting_ = taken;
   ++awaiting_;
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::settle(CommandResponse response,
                                                                        Clock::time_point now)
{
   // It stays where it is, the last of those not written (due again), or is
   // forgotten.
   const Position taken = firstAwaiting_++;
   --awaiting_;
   response.command = std::move(taken->written);
   response.fault = faultOf(response.error);

   if (response.fault == Fault::Locked)
      return waitOutLock(taken, now);
   // rrdtool did what it was asked: nothing is given up.
   if (response.fault == Fault::OddOk)
      tellOddOk(response.command, response.error, taken->queued.valueCount(), now);
   if (taken->queued.makesFile())
   {
      if (settleCreate(taken, &response, now))
         return std::nullopt;
   }
   else if (isOperational(response.fault) && response.fault != Fault::Other)
   {
      // Not sent again value by value: the file cannot be opened, or
      // written, whatever the values. Counted whole, should rrdtool have
      // applied some of them before it failed.
      giveUpFailed(taken, &response, now);
   }
   else if (resendJoinedValues(taken, response))
   {
      // Refused for a value, or for a reason not known here (an rrdtool
      // older than 1.5 refuses every joined line).
      return std::nullopt;
   }
   else if (isOperational(response.fault))
   {
      giveUpFailed(taken, &response, now);
   }
   finish(taken, response);
   return std::nullopt;
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::waitOutLock(Position taken,
                                                                             Clock::time_point now)
{
   // rrdtool changed nothing, so the whole line may go again: with the
   // values of a refused joined update still to be sent, as one line again.
   QueuedCommand queued = std::move(taken->queued);
   if (Update* pUpdate = queued.update())
   {
      for (auto resend = taken->resends.rbegin(); resend != taken->resends.rend(); ++resend)
      {
         pUpdate->values.insert(pUpdate->values.end(), resend->values.begin(),
                                resend->values.end());
      }
      pUpdate->skipPastUpdates = pUpdate->values.size() > 1;
   }
   // Back in the queue, under its bound, its file held there meanwhile.
   const Clock::time_point until = queue_.waitOutLock(taken->sequence, std::move(queued), now);
   taken_.erase(taken);
   if (queue_.nextLockWaitEnd() == until)
      return until;
   return std::nullopt;
}

bool RRDToolBacklog::settleCreate(Position taken, CommandResponse* pResponse, Clock::time_point now)
{
   const std::string file = taken->queued.file();
   std::string missing;
   if (isApplied(pResponse->fault))
   {
      const std::vector<std::string>& args = pResponse->command.args;
      missing = placeMadeFile(directory_, args.empty() ? file : args.front(), file);
      if (missing.empty())
      {
         // Values that came after the line was written may be older than
         // the start it gave the file, which would refuse them (or skip them
         // without a word, in a joined update): the file is made again,
         // holding no value yet, to begin before them: it is due again where
         // it stands.
         const Create* pCreate = taken->queued.create();
         const std::optional<std::int64_t> earliest = queue_.earliestTime(file);
         return pCreate && earliest && *earliest <= pCreate->start() &&
                pCreate->start() > kEarliestStart;
      }
   }
   else if (pResponse->fault == Fault::Other)
   {
      // Told as an update's cause is, by its text.
      const std::string cause = newFileFailure();
      if (!cause.empty())
      {
         pResponse->error += " (" + cause + ")";
         pResponse->fault = faultOf(pResponse->error);
      }
   }

   // No file: what waits for it would fail, value by value.
   Loss loss{1, 0};
   for (QueuedCommand& queued : queue_.takeFile(file))
   {
      loss.add(queued.valueCount());
      handler_(queued.reaction, unanswered(queued.line(), "Its RRD file was not made"));
   }
   pResponse->givenUp = true;
   const std::string line = commandText(pResponse->command);
   if (!missing.empty())
   {
      pResponse->error = "rrdtool answered OK but made no file: " + missing;
      giveUp(kNoFileReport, loss, now, [&] {
         return "rrdtool answered OK to [" + line + "] but made no RRD file " + file + " (" +
                missing + "); " + countOf(loss.values, "value") + " queued for it given up";
      });
      return false;
   }
   giveUp(faultKind(pResponse->fault), loss, now, [&] {
      return "Error executing RRD command: [" + line + "] (" + pResponse->error + "): RRD file " +
             file + " not made (" + faultText(pResponse->fault) + "), " +
             countOf(loss.values, "value") + " queued for it given up";
   });
   return false;
}

bool RRDToolBacklog::resendJoinedValues(Position taken, const CommandResponse& response)
{
   // rrdtool applied the values before the one it refused and dropped those
   // after it. Sent again alone, each before anything later of its file,
   // those applied are skipped, the refused one is refused (and logged)
   // alone, and the rest land.
   const Update* pUpdate = taken->queued.update();
   if (isApplied(response.fault) || !pUpdate || pUpdate->values.size() < 2)
      return false;
   std::vector<Update> values = splitUpdate(*pUpdate);
   taken->resends.assign(std::make_move_iterator(values.rbegin()),
                         std::make_move_iterator(std::prev(values.rend())));
   taken->queued.body = std::move(values.front());
   return true;
}

void RRDToolBacklog::giveUpFailed(Position taken, CommandResponse* pResponse, Clock::time_point now)
{
   const Loss loss{1, taken->queued.valueCount()};
   pResponse->givenUp = true;
   const std::string& file = taken->queued.file();
   giveUp(faultKind(pResponse->fault), loss, now, [&] {
      return "Error executing RRD command: [" + commandText(pResponse->command) + "] (" +
             pResponse->error + "): RRD file " + file + " not written (" +
             faultText(pResponse->fault) + "), " + countOf(loss.values, "value") + " given up";
   });
}

void RRDToolBacklog::finish(Position taken, const CommandResponse& response)
{
   handler_(taken->queued.reaction, response);
   if (!taken->resends.empty())
   {
      // The file stays held for the next value.
      taken->queued.body = std::move(taken->resends.back());
      taken->resends.pop_back();
      return;
   }
   queue_.release(taken->queued.file());
   taken_.erase(taken);
}

std::optional<RRDToolBacklog::Clock::time_point> RRDToolBacklog::endLockWaits(Clock::time_point now)
{
   return queue_.endLockWaits(now);
}

std::string RRDToolBacklog::prepareNewFiles()
{
   std::string text;
   const std::string fresh = directory_ + "/" + newFiles_;
   if (newFiles_ != kNewFileDirectory && findNewFileDirectory(fresh, &text) == Found::Own)
      return std::string();
   // Where none of a fresh name was made, or it went with the RRD directory.
   newFiles_ = kNewFileDirectory;
   const std::string usual = directory_ + "/" + kNewFileDirectory;
   if (::mkdir(usual.c_str(), 0700) != 0 && errno != EEXIST)
      return errnoText(errno);
   const Found found = findNewFileDirectory(usual, &text);
   if (found != Found::Foreign)
      return found == Found::Own ? std::string() : text;

   // In a sticky directory another user's entry cannot be moved aside; a
   // name nobody can foresee cannot be taken first.
   std::string made = usual + ".XXXXXX";
   std::string madeText;
   if (!::mkdtemp(&made[0]))
      return errnoText(errno);
   if (findNewFileDirectory(made, &madeText) != Found::Own)
      return madeText;
   newFiles_ = made.substr(directory_.size() + 1);
   if (std::exchange(inTheWay_, text) != text)
   {
      LOG_WARNING_MESSAGE("New RRD files are not made in " + usual + ": it is " + text +
                          ", which the daemon neither follows, uses nor changes; they are made "
                          "in " +
                          made + ", a directory of its own, instead");
   }
   return std::string();
}

void RRDToolBacklog::releaseNewFiles()
{
   if (newFiles_ != kNewFileDirectory)
      ::rmdir((directory_ + "/" + newFiles_).c_str());
}

// rrdtool names no cause when it cannot make a file ("Cannot create
// temporary file"): the daemon makes one where rrdtool would have, and
// tells the cause it meets, or empty text when it meets none.
std::string RRDToolBacklog::newFileFailure()
{
   const std::string cause = prepareNewFiles();
   if (!cause.empty())
      return cause;
   std::string probe = directory_ + "/" + newFiles_ + "/probe.XXXXXX";
   const int fd = ::mkstemp(&probe[0]);
   if (fd < 0)
      return errnoText(errno);
   ::close(fd);
   ::unlink(probe.c_str());
   return std::string();
}

void RRDToolBacklog::tellOddOk(const Command& command, const std::string& error, std::size_t values,
                               Clock::time_point now)
{
   logOnceAnInterval(faultKind(Fault::OddOk), Loss{1, values}, now, [&] {
      return "Error executing RRD command: [" + commandText(command) + "] (" + error + ")";
   });
}

RRDToolBacklog::Loss RRDToolBacklog::loseWritten(std::string* pFirst)
{
   Loss lost;
   while (firstAwaiting_ != taken_.end())
   {
      const Position taken = firstAwaiting_++;
      --awaiting_;
      if (lost.commands == 0)
         *pFirst = commandText(taken->written);
      lost.add(taken->queued.valueCount());
      finish(taken, unanswered(std::move(taken->written), "Lost when rrdtool exited"));
   }
   givenUp_ += lost.values;
   return lost;
}

RRDToolBacklog::Loss RRDToolBacklog::dropUnwritten(const std::string& why)
{
   Loss dropped;
   for (Position taken = taken_.begin(); taken != firstAwaiting_;)
   {
      dropped.add(heldValues(*taken));
      queue_.release(taken->queued.file());
      handler_(taken->queued.reaction, unanswered(taken->queued.line(), why));
      taken = taken_.erase(taken);
   }
   for (const QueuedCommand& queued : queue_.takeAll())
   {
      dropped.add(queued.valueCount());
      handler_(queued.reaction, unanswered(queued.line(), why));
   }
   givenUp_ += dropped.values;
   return dropped;
}

RRDToolBacklog::Loss RRDToolBacklog::held() const
{
   Loss loss{queue_.size(), queue_.valueCount()};
   for (const Taken& taken : taken_)
      loss.add(heldValues(taken));
   return loss;
}

RRDToolBacklog::Loss RRDToolBacklog::giveUpHeld()
{
   const Loss loss = held();
   givenUp_ += loss.values;
   return loss;
}

std::size_t RRDToolBacklog::heldValues(const Taken& taken)
{
   std::size_t values = taken.queued.valueCount();
   for (const Update& update : taken.resends)
      values += update.values.size();
   return values;
}

void RRDToolBacklog::reportLocks(Clock::time_point now)
{
   if (queue_.lockedFileCount() == 0)
      return;
   const RRDToolQueue::LockedFiles locked = queue_.lockedFiles();
   if (now - locked.since < lockReportAfter_)
      return;
   // Tried once a second while it lasts; the throttle lets one through a
   // minute, and the tries held back are no news.
   std::size_t tries = 0;
   if (!log_.admit(kLockReport, now, &tries))
      return;
   const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - locked.since);
   std::string message = "RRD file " + locked.longest + " has been locked by another process for " +
                         std::to_string(seconds.count()) + " s (its update refused \"" +
                         kLockRefusal + "\" " + std::to_string(locked.refusals) +
                         " times): " + countOf(locked.longestValues, "value") + " wait for it";
   if (locked.files > 1)
   {
      message += "; " + std::to_string(locked.files - 1) + " other files are locked, with " +
                 countOf(locked.values - locked.longestValues, "value") + " waiting";
   }
   LOG_ERROR_MESSAGE(message + "; values waiting for a lock are kept within the queue's bound of " +
                     std::to_string(queue_.maxValues()) + " values");
}

std::string ownerText(uid_t user)
{
   core::system::user::User account;
   const std::string uid = "uid " + std::to_string(user);
   if (core::system::user::userFromId(user, &account))
      return uid;
   return "user " + account.username + " (" + uid + ")";
}

void RRDToolBacklog::logHeldBack(int kind, const Loss& heldBack) const
{
   if (kind == kDropReport)
   {
      LOG_ERROR_MESSAGE("The rrdtool queue was full (" + std::to_string(queue_.maxValues()) +
                        " values): dropped " + heldBack.text() + ", the oldest updates first");
   }
   else if (kind == kRefusedReport)
   {
      LOG_ERROR_MESSAGE("RRD commands refused before they were queued (see above) since the last "
                        "entry: " +
                        heldBack.text() + " given up");
   }
   else if (kind == kNoFileReport)
   {
      LOG_ERROR_MESSAGE("RRD files that rrdtool answered OK to make and did not make since the "
                        "last entry: " +
                        std::to_string(heldBack.commands) + ", with " +
                        countOf(heldBack.values, "value") + " queued for them given up");
   }
   else if (kind == faultKind(Fault::OddOk))
   {
      LOG_ERROR_MESSAGE("RRD commands that rrdtool answered OK in an unexpected form since the "
                        "last entry: " +
                        std::to_string(heldBack.commands) + ", with " +
                        countOf(heldBack.values, "value") + " applied");
   }
   else
   {
      const auto fault = static_cast<Fault>(kind - kFaults);
      LOG_ERROR_MESSAGE("RRD commands that failed (" + std::string(faultText(fault)) +
                        ") since the last entry: " + std::to_string(heldBack.commands) + ", with " +
                        countOf(heldBack.values, "value") + " given up");
   }
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
