// Helpers shared by the tests: a temporary directory removed at the end of
// the test, running a piece of a test in a forked child so that process-wide
// state (credentials, writers, signal masks) never leaks into the test
// runner, with what it logged reported back; bounded polling without timed
// assertions, a plain blocking client of a Unix socket, as a peer of the
// monitor would be, and a file lock held as another process holds it.
#ifndef VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_TEST_SUPPORT_HPP

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <core/LogRegistry.hpp>
#include <core/LogThrottle.hpp>
#include <core/LogWriter.hpp>

namespace vexmoor {
namespace test {

class TempDir
{
public:
   TempDir()
   {
      std::string pattern =
          (boost::filesystem::temp_directory_path() / "kestrad-test-XXXXXX").string();
      if (!::mkdtemp(&pattern[0]))
         throw std::runtime_error("mkdtemp failed");
      path_ = pattern;
   }
   ~TempDir()
   {
      boost::system::error_code ec;
      boost::filesystem::remove_all(path_, ec);
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::string& path() const { return path_; }
   std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
   std::string path_;
};

// Waits for a child to end; its exit status, 128 + the signal that ended
// it, or -1 when there is no such child.
inline int waitForExit(pid_t pid)
{
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0)
   {
      if (errno != EINTR)
         return -1;
   }
   if (WIFEXITED(status))
      return WEXITSTATUS(status);
   if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
   return -1;
}

// Runs fn in a forked child; returns its exit status, or 128 + the signal
// that ended it. Test assertions inside fn do not reach the parent: report
// through the return value.
inline int runInChild(const std::function<int()>& fn)
{
   pid_t pid = ::fork();
   if (pid < 0)
      return -1;
   if (pid == 0)
   {
      int status = 1;
      try
      {
         status = fn();
      }
      catch (...)
      {
         status = 99;
      }
      ::_exit(status);
   }
   return waitForExit(pid);
}

// In a child: no file may grow beyond bytes, as if the disk were full there.
// SIGXFSZ is ignored, so that a write past the limit fails (EFBIG, or a
// short count for one that crosses it) instead of ending the child.
inline bool limitFileSize(rlim_t bytes)
{
   struct rlimit limit;
   if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
      return false;
   limit.rlim_cur = bytes;
   return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// In a child, after limitFileSize: files may grow again (up to the hard limit).
inline bool liftFileSizeLimit()
{
   struct rlimit limit;
   if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
      return false;
   limit.rlim_cur = limit.rlim_max;
   return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// The unprivileged account that a child may drop to: "nobody" on Debian.
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

// In a child: become the given user and group for good, without any
// supplementary group. False when that is not possible.
inline bool becomeUser(uid_t uid, gid_t gid)
{
   return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// In a child: give up root for good. False when that is not possible.
inline bool dropToUnprivilegedUser()
{
   return becomeUser(kUnprivilegedUid, kUnprivilegedGid);
}

// Keeps every entry that reaches it. Writers can never be removed from the
// process-wide registry, so add one only in a forked child (or once for good).
class RecordingLogWriter : public core::LogWriter
{
public:
   void log(core::system::LogLevel level, const std::string& message) override
   {
      entries.emplace_back(level, message);
   }
   void log(const std::string&, core::system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   std::vector<std::string> messages(core::system::LogLevel level) const
   {
      std::vector<std::string> found;
      for (const auto& entry : entries)
      {
         if (entry.first == level)
            found.push_back(entry.second);
      }
      return found;
   }

   // Whether it holds exactly one entry, of that level, beginning with the text.
   bool holdsOnly(core::system::LogLevel level, const std::string& begin) const
   {
      return entries.size() == 1 && entries[0].first == level &&
             entries[0].second.rfind(begin, 0) == 0;
   }

   std::vector<std::pair<core::system::LogLevel, std::string>> entries;
};

// Whether a logged entry is the system error code with exactly these
// properties ("name=value, ..."), naming function (where it arose): the form
// in which a failed file operation is logged.
inline bool isSystemErrorEntry(const std::string& entry, int code, const std::string& properties,
                               const std::string& function)
{
   return entry.find("system error " + std::to_string(code) + " (") != std::string::npos &&
          entry.find("[" + properties + "]") != std::string::npos &&
          entry.find(function) != std::string::npos;
}

// Generous: a loaded machine may take seconds to run a short child or answer.
constexpr int kMaxPollIterations = 120000;

// Calls step until it answers true, pausing a millisecond between calls;
// false when the bound is reached first.
inline bool pollUntil(const std::function<bool()>& step, int maxIterations = kMaxPollIterations)
{
   for (int i = 0; i < maxIterations; ++i)
   {
      if (step())
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return false;
}

// What a forked child reports back to the test: records of a kind letter
// and a text of any bytes, each written as the letter, the text's length and
// the text, so that line feeds inside a text need no escaping.
class ChildReport
{
public:
   explicit ChildReport(const std::string& path) : out_(path, std::ios::binary) {}

   void add(char kind, const std::string& text)
   {
      out_ << kind << ' ' << text.size() << '\n' << text << '\n';
   }
   bool close()
   {
      out_.close();
      return !out_.fail();
   }

private:
   std::ofstream out_;
};

struct ReportedRecords
{
   int status = -1;
   std::vector<std::pair<char, std::string>> records;

   std::vector<std::string> texts(char kind) const
   {
      std::vector<std::string> found;
      for (const auto& record : records)
      {
         if (record.first == kind)
            found.push_back(record.second);
      }
      return found;
   }
};

// Runs body in a forked child whose log registry records entries; body
// reports through the ChildReport and may read what was logged so far, and
// the ERROR ('E') and WARNING ('W') entries follow its records. The report
// file in dir is opened before body runs, so a body that gives up root can
// still report.
inline ReportedRecords
runInChildReporting(const TempDir& dir,
                    const std::function<void(ChildReport&, const RecordingLogWriter&)>& body)
{
   const std::string reportFile = dir.file("child-report");
   ReportedRecords result;
   result.status = runInChild([&] {
      ChildReport report(reportFile);
      // The child logs as a daemon that has just started: what the test's
      // process logged before does not count against the bound of refusals.
      core::peerRefusalLog().reset();
      auto pRecorder = std::make_shared<RecordingLogWriter>();
      core::system::addLogWriter(pRecorder);
      body(report, *pRecorder);
      for (const auto& entry : pRecorder->entries)
      {
         if (entry.first == core::system::LogLevelError)
            report.add('E', entry.second);
         else if (entry.first == core::system::LogLevelWarning)
            report.add('W', entry.second);
      }
      return report.close() ? 0 : 1;
   });

   std::ifstream in(reportFile, std::ios::binary);
   char kind = 0;
   std::size_t size = 0;
   while (in.get(kind) && in.get() == ' ' && in >> size && in.get() == '\n')
   {
      std::string text(size, '\0');
      if (!in.read(&text[0], static_cast<std::streamsize>(size)) || in.get() != '\n')
         break;
      result.records.emplace_back(kind, std::move(text));
   }
   boost::system::error_code ec;
   boost::filesystem::remove(reportFile, ec);
   return result;
}

// How many of the entries hold text.
inline std::size_t countContaining(const std::vector<std::string>& entries, const std::string& text)
{
   std::size_t count = 0;
   for (const std::string& entry : entries)
   {
      if (entry.find(text) != std::string::npos)
         ++count;
   }
   return count;
}

struct ChildOutcome
{
   int status = -1;
   std::vector<std::string> lines;        // what the body returned
   std::vector<std::string> errorEntries; // ERROR entries logged meanwhile
};

// Runs body in a forked child (as runInChildReporting does) and reports the
// lines it returned and the ERROR entries logged meanwhile; body may read
// what was logged so far.
inline ChildOutcome runInChildCapturingLog(
    const TempDir& dir,
    const std::function<std::vector<std::string>(const RecordingLogWriter&)>& body)
{
   const ReportedRecords reported =
       runInChildReporting(dir, [&](ChildReport& report, const RecordingLogWriter& recorder) {
          for (const std::string& line : body(recorder))
             report.add('L', line);
       });
   ChildOutcome outcome;
   outcome.status = reported.status;
   outcome.lines = reported.texts('L');
   outcome.errorEntries = reported.texts('E');
   return outcome;
}

inline ChildOutcome runInChildCapturingLog(const TempDir& dir,
                                           const std::function<std::vector<std::string>()>& body)
{
   return runInChildCapturingLog(dir, [&](const RecordingLogWriter&) { return body(); });
}

// Collects the failures of checks made in a forked child, where assertions
// cannot reach the test.
class Failures
{
public:
   void check(bool condition, const std::string& what)
   {
      if (!condition)
         lines_.push_back(what);
   }
   const std::vector<std::string>& lines() const { return lines_; }

private:
   std::vector<std::string> lines_;
};

// What a child run by runIsolated reported: its exit status, the failures
// that the body recorded, and the ERROR and WARNING entries logged meanwhile
// (line feeds in them shown as "\\n").
struct IsolatedOutcome
{
   int status = -1;
   std::vector<std::string> failures;
   std::vector<std::string> errors;
   std::vector<std::string> warnings;

   std::string failureText() const
   {
      std::string text;
      for (const std::string& line : failures)
         text += line + "\n";
      return text;
   }
};

// Runs body in a forked child that ignores SIGPIPE, as the daemon does, so
// that writing to a child that has gone fails with EPIPE instead of ending
// the test, and records its log entries (as runInChildReporting does); body
// may read what was logged so far.
inline IsolatedOutcome
runIsolated(const TempDir& dir,
            const std::function<void(Failures&, const RecordingLogWriter&)>& body)
{
   const ReportedRecords reported =
       runInChildReporting(dir, [&](ChildReport& report, const RecordingLogWriter& recorder) {
          ::signal(SIGPIPE, SIG_IGN);
          Failures failures;
          body(failures, recorder);
          for (const std::string& line : failures.lines())
             report.add('F', line);
       });
   IsolatedOutcome outcome;
   outcome.status = reported.status;
   outcome.failures = reported.texts('F');
   outcome.errors = reported.texts('E');
   outcome.warnings = reported.texts('W');
   for (std::vector<std::string>* pTexts : {&outcome.failures, &outcome.errors, &outcome.warnings})
   {
      for (std::string& text : *pTexts)
         boost::algorithm::replace_all(text, "\n", "\\n");
   }
   return outcome;
}

// A descriptor connected to the Unix socket at path, or -1 (errno says why).
// The caller closes it.
inline int connectUnixSocket(const std::string& path)
{
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
      return -1;
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
   if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
   {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
   }
   return fd;
}

// Writes all of text; false once the peer has gone (no SIGPIPE is raised).
inline bool sendAll(int fd, const std::string& text)
{
   std::size_t sent = 0;
   while (sent < text.size())
   {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         return false;
      sent += static_cast<std::size_t>(n);
   }
   return true;
}

// Everything until the peer closes its end.
inline std::string receiveAll(int fd)
{
   std::string received;
   char buffer[8192];
   for (;;)
   {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         return received;
      received.append(buffer, static_cast<std::size_t>(n));
   }
}

// Whether the peer has taken every byte sent on fd so far (the kernel counts
// what it has not read yet): a server that reads a request whole and hands
// it to its handler in one go has done so once this holds.
inline bool takenByPeer(int fd)
{
   int unread = 0;
   return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// From now on a receive on fd that waits longer than this fails (and
// receiveAll returns what came so far): for a peer whose fault would be a
// wait of tens of seconds.
inline bool boundReceiveWait(int fd, std::chrono::seconds most)
{
   timeval bound = {static_cast<time_t>(most.count()), 0};
   return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) == 0;
}

// The status of an HTTP reply read so far, or 0 when it does not begin with
// a status line (nothing came, or the server closed unanswered).
inline int statusOf(const std::string& raw)
{
   return raw.compare(0, 9, "HTTP/1.1 ") == 0 && raw.size() >= 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

// One request on a connection of its own, as peers do; the reply is read
// until the server closes. Empty when nothing listens at path.
inline std::string askUnixSocket(const std::string& path, const std::string& request)
{
   int fd = connectUnixSocket(path);
   if (fd < 0)
      return std::string();
   sendAll(fd, request);
   std::string reply = receiveAll(fd);
   ::close(fd);
   return reply;
}

// A lock on a whole file, taken as rrdtool 1.7 takes it (fcntl F_SETLK): a
// shared one as a reader holds it, which keeps any other process's update
// out, or an exclusive one as an update holds it, which keeps readers out
// as well. Held until release or the end of the object; the process itself
// must not open and close the file meanwhile, which would drop the lock.
class FileLock
{
public:
   enum Kind
   {
      Shared,
      Exclusive
   };

   FileLock(const std::string& path, Kind kind)
       : fd_(::open(path.c_str(), (kind == Shared ? O_RDONLY : O_RDWR) | O_CLOEXEC))
   {
      struct flock lock = {};
      lock.l_type = kind == Shared ? F_RDLCK : F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) != 0)
         release();
   }
   ~FileLock() { release(); }
   FileLock(const FileLock&) = delete;
   FileLock& operator=(const FileLock&) = delete;

   bool held() const { return fd_ >= 0; }
   void release()
   {
      if (fd_ >= 0)
         ::close(fd_);
      fd_ = -1;
   }

private:
   int fd_;
};

} // namespace test
} // namespace vexmoor

#endif
