// A console audit log whose lock another writer holds, through the real
// daemon: the actions for that log wait, in their order, while every other
// request is answered; once the lock is stale they are written and answered.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "MonitorProcess.hpp"
#include "TestSupport.hpp"
#include "monitor/audit/tests/AuditTestSupport.hpp"

namespace kestrad {
namespace e2e {
namespace {

using vexmoor::test::TempDir;

std::string consoleAction(const std::string& username, const std::string& data)
{
   return R"({"session_id":"s1","project":"p","pid":4242,"username":")" + username +
          R"(","timestamp":1700000000000,"type":1,"data":")" + data + R"("})";
}

// A peer that has sent its request and reads the reply only when asked.
class PendingRequest
{
public:
   PendingRequest(const MonitorProcess& monitor, const std::string& uri, const std::string& body)
       : fd_(vexmoor::test::connectUnixSocket(monitor.socketPath()))
   {
      EXPECT_GE(fd_, 0);
      EXPECT_TRUE(vexmoor::test::sendAll(fd_, postRequest(uri, body, monitor.secret())));
   }
   ~PendingRequest()
   {
      if (fd_ >= 0)
         ::close(fd_);
   }
   PendingRequest(const PendingRequest&) = delete;
   PendingRequest& operator=(const PendingRequest&) = delete;

   // Whether any byte of a reply has come (or the daemon closed), without waiting.
   bool answered() const
   {
      char byte = 0;
      const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
   }

   // The reply's status, once the daemon has answered and closed.
   int status() { return statusOf(vexmoor::test::receiveAll(fd_)); }

   // The daemon has read the whole request, and handed it on.
   bool taken() const { return vexmoor::test::takenByPeer(fd_); }

private:
   int fd_;
};

TEST(EndToEndAuditWaitTest, ALockedConsoleLogDelaysOnlyItsOwnActions)
{
   TempDir dir;
   const std::string consoleDir = dir.file("audit/r-console");
   boost::filesystem::create_directories(consoleDir);
   const std::string aliceLock = consoleDir + "/alice.csv.lock";
   // Another writer's lock, fresh: the kind a daemon killed in the middle of
   // a write leaves behind.
   ASSERT_TRUE(vexmoor::monitor::audit::test_files::holdLockOfAnotherWriter(aliceLock));

   MonitorProcess monitor(dir, {"--audit-r-console=all", "--audit-r-console-compress=1"});
   const std::string metric = R"({"scope":"e2e","type":"gauge","unit":"u","ts":1700000000,)"
                              R"("name":"during_wait","value":1})";

   PendingRequest first(monitor, "/log_console_action", consoleAction("alice", "first"));
   // The metric's answer comes after the daemon has taken the first action.
   EXPECT_EQ(200, monitor.post("/log_metrics", metric).status);
   PendingRequest second(monitor, "/log_console_action", consoleAction("alice", "second"));
   EXPECT_EQ(200, monitor.post("/log_console_action", consoleAction("bob", "meanwhile")).status);
   EXPECT_EQ(200, monitor.post("/log_metrics", metric).status);

   EXPECT_FALSE(first.answered());
   EXPECT_FALSE(second.answered());
   EXPECT_FALSE(boost::filesystem::exists(consoleDir + "/alice.csv.gz"));
   EXPECT_NE(std::string::npos,
             vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/bob.csv.gz")
                 .find("\"meanwhile\""));
   EXPECT_TRUE(monitor.waitForStderr("e2e::during_wait 1"));

   // Stale now: the next try takes it over and writes what waited, in order.
   ASSERT_TRUE(vexmoor::monitor::audit::test_files::setModificationTime(aliceLock,
                                                                        std::time(nullptr) - 60));
   EXPECT_EQ(200, first.status());
   EXPECT_EQ(200, second.status());
   const std::string log =
       vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/alice.csv.gz");
   const std::size_t firstAt = log.find("\"first\"");
   ASSERT_NE(std::string::npos, firstAt) << log;
   EXPECT_NE(std::string::npos, log.find("\"second\"", firstAt)) << log;
   EXPECT_EQ(0u, log.find("session_id, project, pid, username, timestamp, type, data\n")) << log;
   EXPECT_FALSE(boost::filesystem::exists(aliceLock));
}

// The stop finishes the requests it finds begun for half its deadline (15
// seconds): an action whose log is still locked by another writer then is
// answered 503 while its peer waits, not closed unanswered, and the stop's
// last entry says so.
TEST(EndToEndAuditWaitTest, AnActionStillWaitingWhenTheStopGivesUpIsAnswered503)
{
   TempDir dir;
   const std::string consoleDir = dir.file("audit/r-console");
   boost::filesystem::create_directories(consoleDir);
   // Fresh, so not taken over within the stop.
   ASSERT_TRUE(vexmoor::monitor::audit::test_files::holdLockOfAnotherWriter(consoleDir +
                                                                            "/alice.csv.lock"));

   MonitorProcess monitor(dir, {"--audit-r-console=all", "--audit-r-console-compress=1"});
   PendingRequest waiting(monitor, "/log_console_action", consoleAction("alice", "at the stop"));
   // Answered after the daemon has taken the action.
   EXPECT_EQ(200, monitor
                      .post("/log_metrics",
                            R"({"scope":"e2e","type":"gauge","unit":"u","ts":1700000000,)"
                            R"("name":"before_stop","value":1})")
                      .status);
   EXPECT_FALSE(waiting.answered());

   ::kill(monitor.pid(), SIGTERM);
   EXPECT_EQ(503, waiting.status());
   EXPECT_EQ(0, monitor.waitForEnd());
   EXPECT_FALSE(boost::filesystem::exists(consoleDir + "/alice.csv.gz"));
   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("Stopped after ")) << log;
   EXPECT_NE(std::string::npos, log.find(": 1 console action answered 503 and not written; 0 "
                                         "connections closed unanswered; every backend drained"))
       << log;
}

// Only the console actions that wait count among the waiting: with half of
// the places held by actions that wait for locked logs, an action for a free
// log is written at once, and a newcomer for a log that fewer wait for takes
// the turn of the newest action of the log that the most wait for, whose
// peer is answered 503. Every action comes from the one peer with the secret.
TEST(EndToEndAuditWaitTest, OnlyActionsThatWaitCountAndTheLogWithTheMostGivesWay)
{
   TempDir dir;
   const std::string consoleDir = dir.file("audit/r-console");
   boost::filesystem::create_directories(consoleDir);
   // Locked by another writer, with the actions that will wait for each:
   // 256 together, half of the 512 places.
   const std::vector<std::pair<std::string, int>> locked = {
       {"alice", 64}, {"bob", 63}, {"carol", 62}, {"dave", 61}, {"erin", 6}};
   for (const auto& log : locked)
   {
      ASSERT_TRUE(vexmoor::monitor::audit::test_files::holdLockOfAnotherWriter(
          consoleDir + "/" + log.first + ".csv.lock"));
   }
   // Descriptors for every place.
   MonitorProcess monitor(dir, {"--audit-r-console=all", "--audit-r-console-compress=1"},
                          "e2e-secret", [] {
                             rlimit limit = {4096, 4096};
                             ::setrlimit(RLIMIT_NOFILE, &limit);
                          });

   // Each read by the daemon before the next is sent, so that the newest
   // of each log is known.
   std::map<std::string, std::vector<std::unique_ptr<PendingRequest>>> waiting;
   auto ask = [&](const std::string& user, std::size_t number) {
      auto pRequest = std::make_unique<PendingRequest>(
          monitor, "/log_console_action", consoleAction(user, user + std::to_string(number)));
      EXPECT_TRUE(vexmoor::test::pollUntil([&] { return pRequest->taken(); })) << user << number;
      waiting[user].push_back(std::move(pRequest));
   };
   for (const auto& log : locked)
   {
      for (int i = 1; i <= log.second; ++i)
         ask(log.first, i);
   }

   EXPECT_EQ(200, monitor.post("/log_console_action", consoleAction("frank", "frank1")).status);
   EXPECT_NE(std::string::npos,
             vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/frank.csv.gz")
                 .find("\"frank1\""));

   ask("erin", 7);
   EXPECT_EQ(503, waiting["alice"].back()->status());
   waiting["alice"].pop_back();
   EXPECT_FALSE(waiting["erin"].back()->answered());
   // Alice's log has the most waiting again, with this one the newest.
   EXPECT_EQ(503, monitor.post("/log_console_action", consoleAction("alice", "alice65")).status);

   // Stale now: what waits is written, and what was answered 503 is not.
   for (const auto& log : locked)
   {
      ASSERT_TRUE(vexmoor::monitor::audit::test_files::setModificationTime(
          consoleDir + "/" + log.first + ".csv.lock", std::time(nullptr) - 60));
   }
   for (auto& log : waiting)
   {
      for (std::size_t i = 0; i < log.second.size(); ++i)
         EXPECT_EQ(200, log.second[i]->status()) << log.first << i + 1;
      const std::string written =
          vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/" + log.first + ".csv.gz");
      // The header, then a line for each.
      EXPECT_EQ(log.second.size() + 1, countOf(written, "\n")) << log.first;
      EXPECT_NE(std::string::npos,
                written.find("\"" + log.first + std::to_string(log.second.size()) + "\""))
          << log.first;
   }
   const std::string alice =
       vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/alice.csv.gz");
   EXPECT_EQ(std::string::npos, alice.find("\"alice64\""));
   EXPECT_EQ(std::string::npos, alice.find("\"alice65\""));

   const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
   EXPECT_NE(std::string::npos, log.find("the console action gave way to one of a log that "
                                         "fewer wait for: " +
                                         consoleDir + "/alice.csv.gz"))
       << log;
   EXPECT_NE(std::string::npos,
             log.find("too many console actions wait for the locks of their logs: " + consoleDir +
                      "/alice.csv.gz"))
       << log;
}

// A console action whose peer hangs up while it waits for its log's lock
// leaves the wait at once: it is never written, the action behind it is
// written once the lock is free, and a stop finds nothing of it to wait for,
// answer or count. Nothing is logged for it: it was refused to nobody.
TEST(EndToEndAuditWaitTest, AnActionWhosePeerHangsUpIsNeverWritten)
{
   struct Case
   {
      const char* name;
      bool lockGoesStale;
   };
   for (const Case& c : {Case{"the lock goes stale", true}, Case{"the stop comes first", false}})
   {
      SCOPED_TRACE(c.name);
      TempDir dir;
      const std::string consoleDir = dir.file("audit/r-console");
      boost::filesystem::create_directories(consoleDir);
      const std::string aliceLock = consoleDir + "/alice.csv.lock";
      ASSERT_TRUE(vexmoor::monitor::audit::test_files::holdLockOfAnotherWriter(aliceLock));
      MonitorProcess monitor(dir, {"--audit-r-console=all", "--audit-r-console-compress=1"});

      {
         PendingRequest gone(monitor, "/log_console_action", consoleAction("alice", "gone"));
         EXPECT_TRUE(vexmoor::test::pollUntil([&] { return gone.taken(); }));
      }
      // Served after the daemon has seen the hang-up, which came first.
      EXPECT_EQ(200, monitor
                         .post("/log_metrics",
                               R"({"scope":"e2e","type":"gauge","unit":"u","ts":1700000000,)"
                               R"("name":"after_hang_up","value":1})")
                         .status);

      if (c.lockGoesStale)
      {
         PendingRequest kept(monitor, "/log_console_action", consoleAction("alice", "kept"));
         EXPECT_TRUE(vexmoor::test::pollUntil([&] { return kept.taken(); }));
         ASSERT_TRUE(vexmoor::monitor::audit::test_files::setModificationTime(
             aliceLock, std::time(nullptr) - 60));
         EXPECT_EQ(200, kept.status());
         const std::string written =
             vexmoor::monitor::audit::test_files::gunzip(consoleDir + "/alice.csv.gz");
         EXPECT_NE(std::string::npos, written.find("\"kept\"")) << written;
         EXPECT_EQ(std::string::npos, written.find("\"gone\"")) << written;
      }

      EXPECT_EQ(0, monitor.stop());
      if (!c.lockGoesStale)
      {
         EXPECT_FALSE(boost::filesystem::exists(consoleDir + "/alice.csv.gz"));
      }
      const std::string log = readWholeFile(monitor.dataPath() + "/log/vexmoor-server.log");
      EXPECT_NE(std::string::npos, log.find(": every request answered and every backend drained"))
          << log;
      EXPECT_EQ(std::string::npos, log.find("Console action refused")) << log;
   }
}

} // namespace
} // namespace e2e
} // namespace kestrad
