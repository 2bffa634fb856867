// The backend against a real Graphite server: Debian's carbon-cache, started
// here on 127.0.0.1 with its own configuration and storage in a temporary
// directory, and read back from its whisper files with whisper-fetch.
#include <monitor/graphite/GraphiteService.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/system/runners/SyncChildProcess.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace graphite {
namespace {

using boost::asio::ip::tcp;

const char* const kCarbonCache = "/usr/bin/carbon-cache";
const char* const kWhisperFetch = "/usr/bin/whisper-fetch";

// Rounds of polling, 100 ms apart: carbon (a Python program) takes a few
// seconds to start and writes its files a little later.
constexpr int kMaxRounds = 900;
constexpr std::chrono::milliseconds kRoundPause(100);

// A port on 127.0.0.1 that the kernel just handed out and that is free again.
unsigned short freePort()
{
   boost::asio::io_context ioContext;
   tcp::acceptor acceptor(ioContext, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
   return acceptor.local_endpoint().port();
}

std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// carbon-cache in the foreground, its output in a file of the directory; it
// is stopped when the object goes.
class CarbonCache
{
public:
   CarbonCache(const test::TempDir& dir, unsigned short linePort) : dir_(dir)
   {
      const std::string storage = dir.file("storage");
      boost::filesystem::create_directories(storage + "/whisper");
      boost::filesystem::create_directories(dir.file("log"));
      // Only the line receiver, on the chosen port; the pickle receiver off
      // and the cache query port left to the kernel, both on 127.0.0.1, so
      // that nothing clashes with a fixed port; no tag database calls.
      std::ofstream(dir.file("carbon.conf")) << "[cache]\n"
                                             << "STORAGE_DIR = " << storage << "/\n"
                                             << "LOCAL_DATA_DIR = " << storage << "/whisper/\n"
                                             << "WHITELISTS_DIR = " << storage << "/lists/\n"
                                             << "CONF_DIR = " << dir.path() << "/\n"
                                             << "LOG_DIR = " << dir.file("log") << "/\n"
                                             << "PID_DIR = " << dir.path() << "/\n"
                                             << "USER =\n"
                                             << "MAX_CACHE_SIZE = inf\n"
                                             << "MAX_UPDATES_PER_SECOND = 10000\n"
                                             << "MAX_CREATES_PER_MINUTE = inf\n"
                                             << "LINE_RECEIVER_INTERFACE = 127.0.0.1\n"
                                             << "LINE_RECEIVER_PORT = " << linePort << "\n"
                                             << "ENABLE_UDP_LISTENER = False\n"
                                             << "PICKLE_RECEIVER_INTERFACE = 127.0.0.1\n"
                                             << "PICKLE_RECEIVER_PORT = 0\n"
                                             << "CACHE_QUERY_INTERFACE = 127.0.0.1\n"
                                             << "CACHE_QUERY_PORT = 0\n"
                                             << "ENABLE_TAGS = False\n"
                                             << "WHISPER_AUTOFLUSH = True\n";
      // One point per second, kept for a day.
      std::ofstream(dir.file("storage-schemas.conf")) << "[all]\n"
                                                      << "pattern = .*\n"
                                                      << "retentions = 1s:1d\n";

      const std::vector<std::string> args = {
          kCarbonCache,
          "--config=" + dir.file("carbon.conf"),
          "--pidfile=" + dir.file("carbon.pid"),
          "--logdir=" + dir.file("log"),
          "--nodaemon",
          "start",
      };
      core::system::ProcessArgs processArgs(args);
      const std::string output = dir.file("carbon-output");
      pid_ = ::fork();
      if (pid_ == 0)
      {
         const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (fd >= 0)
         {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
         }
         ::execv(kCarbonCache, processArgs.args());
         ::_exit(127);
      }
   }

   ~CarbonCache()
   {
      if (pid_ <= 0 || exited_)
         return;
      ::kill(pid_, SIGTERM);
      for (int round = 0; round < 100 && !exited(); ++round)
         std::this_thread::sleep_for(kRoundPause);
      if (!exited())
      {
         ::kill(pid_, SIGKILL);
         ::waitpid(pid_, nullptr, 0);
      }
   }

   bool started() const { return pid_ > 0; }

   bool exited()
   {
      if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
         exited_ = true;
      return exited_;
   }

   std::string output() const { return readFile(dir_.file("carbon-output")); }

   std::string whisperFile(const std::string& path) const
   {
      std::string relative = path;
      std::replace(relative.begin(), relative.end(), '.', '/');
      return dir_.file("storage/whisper/" + relative + ".wsp");
   }

private:
   const test::TempDir& dir_;
   pid_t pid_ = -1;
   int status_ = 0;
   bool exited_ = false;
};

// The value that whisper-fetch shows for the time, or "" when it shows none.
std::string fetchValue(const std::string& whisperFile, long time)
{
   core::system::SyncChildProcess fetch(
       kWhisperFetch,
       {"--from=" + std::to_string(time - 2), "--until=" + std::to_string(time + 2), whisperFile},
       core::system::ProcessOptions());
   core::system::ProcessResult result;
   if (fetch.run("", &result) || result.exitStatus != 0)
      return std::string();
   std::istringstream lines(result.stdOut);
   long pointTime = 0;
   std::string value;
   while (lines >> pointTime >> value)
   {
      if (pointTime == time)
         return value;
   }
   return std::string();
}

TEST(GraphiteCarbonTests, CarbonStoresThePostedValues)
{
   for (const char* program : {kCarbonCache, kWhisperFetch})
   {
      if (::access(program, X_OK) != 0)
         GTEST_SKIP() << program << " is not installed (Debian packages graphite-carbon and "
                      << "python3-whisper); the real Graphite server cannot be started";
   }

   test::TempDir dir;
   const unsigned short port = freePort();
   CarbonCache carbon(dir, port);
   ASSERT_TRUE(carbon.started()) << "fork failed";

   boost::asio::io_context ioContext;
   // The loop waits out each turn below even while it has nothing to do.
   auto work = boost::asio::make_work_guard(ioContext);
   std::unique_ptr<GraphiteService> pService;
   GraphiteSettings settings;
   // Carbon takes seconds to start: connection attempts until then are
   // refused, and the back-off would otherwise grow past the test's pace.
   settings.firstReconnectDelay = kRoundPause;
   // Only carbon's close of the connection can end the drain below.
   settings.sendDeadline = std::chrono::hours(1);
   ASSERT_FALSE(
       GraphiteService::create(ioContext, "127.0.0.1", port, "kestradtest", &pService, settings));

   // A whole second a minute ago, well inside the retention.
   const long time = static_cast<long>(std::time(nullptr)) - 60;
   const boost::posix_time::ptime ts = boost::posix_time::from_time_t(time);
   pService->submit(metrics::Metric("e2e.jobs", "queued", 42, "gauge", "", ts));
   pService->submit(
       metrics::MultiMetric("e2e.load", {{"1min", 0.25}, {"5min", 1.5}}, "gauge", "", ts));

   const std::string prefix = "kestradtest." + boost::asio::ip::host_name() + ".";
   const std::map<std::string, std::string> expected = {
       {prefix + "e2e.jobs.queued", "42.000000"},
       {prefix + "e2e.load.1min", "0.250000"},
       {prefix + "e2e.load.5min", "1.500000"},
   };

   // The lines wait in the service until carbon listens; the connections
   // refused before then are logged.
   std::map<std::string, std::string> stored;
   const auto waitForStored = [&](const std::map<std::string, std::string>& wanted) {
      for (int round = 0; round < kMaxRounds && stored != wanted; ++round)
      {
         if (carbon.exited())
            return false;
         ioContext.run_for(kRoundPause);
         for (const auto& entry : wanted)
         {
            const std::string file = carbon.whisperFile(entry.first);
            if (!stored.count(entry.first) && boost::filesystem::exists(file))
            {
               const std::string value = fetchValue(file, time);
               if (!value.empty() && value != "None")
                  stored[entry.first] = value;
            }
         }
      }
      return true;
   };
   if (!waitForStored(expected))
      GTEST_SKIP() << "carbon-cache could not start or stopped; its output:\n" << carbon.output();
   EXPECT_EQ(expected, stored) << "carbon-cache output:\n" << carbon.output();

   // A stop's drain: carbon reads up to the end of the stream and closes
   // its end, which ends the drain; the line is stored.
   pService->submit(metrics::Metric("e2e.jobs", "done", 7, "gauge", "", ts));
   bool drained = false;
   pService->drain([&drained] { drained = true; });
   for (int round = 0; round < kMaxRounds && !drained; ++round)
      ioContext.run_for(kRoundPause);
   EXPECT_TRUE(drained) << "carbon-cache output:\n" << carbon.output();
   std::map<std::string, std::string> all = expected;
   all[prefix + "e2e.jobs.done"] = "7.000000";
   ASSERT_TRUE(waitForStored(all)) << "carbon-cache stopped; its output:\n" << carbon.output();
   EXPECT_EQ(all, stored) << "carbon-cache output:\n" << carbon.output();
}

} // namespace
} // namespace graphite
} // namespace monitor
} // namespace vexmoor
