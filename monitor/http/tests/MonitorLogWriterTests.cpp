/*
 * Tests MonitorLogWriter. It creates its log directory with an empty vexmoor-server.log and tags
 * its own entries with the monitor's identity and peer entries with the identity given. It keeps
 * warnings and errors and drops info and debug. Once added to the log registry, it also receives
 * entries logged through the process-wide macros.
 */
#include <monitor/http/MonitorLogWriter.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/LogRegistry.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace http {
namespace {

std::string readLog(const core::FilePath& logDir)
{
   std::string text;
   // A failed read fails the test.
   EXPECT_FALSE(core::readStringFromFile(logDir.childPath("vexmoor-server.log"), &text));
   return text;
}

TEST(MonitorLogWriterTests, CreatesItsDirectoryAndAnEmptyFile)
{
   test::TempDir dir;
   core::FilePath logDir = core::FilePath(dir.path()).childPath("data/log");
   MonitorLogWriter writer(logDir);
   EXPECT_TRUE(logDir.isDirectory());
   EXPECT_EQ("", readLog(logDir));
}

TEST(MonitorLogWriterTests, OwnEntriesCarryTheMonitorsIdentity)
{
   test::TempDir dir;
   core::FilePath logDir(dir.path());
   MonitorLogWriter writer(logDir);

   writer.log(core::system::LogLevelWarning, "own warning");
   writer.log(core::system::LogLevelInfo, "own info");
   writer.log("peer", core::system::LogLevelError, "peer error");
   writer.log("peer", core::system::LogLevelDebug, "peer debug");

   const std::string text = readLog(logDir);
   EXPECT_NE(std::string::npos, text.find(" [kestrad-monitor] own warning\n")) << text;
   EXPECT_NE(std::string::npos, text.find(" [peer] peer error\n")) << text;
   // Info and debug write nothing, whether they come from the writer itself or from a peer.
   EXPECT_EQ(std::string::npos, text.find("info"));
   EXPECT_EQ(std::string::npos, text.find("debug"));
}

// Added to the registry, the writer gets every entry of the process.
TEST(MonitorLogWriterTests, ReceivesTheProcessWarningsOnceAdded)
{
   test::TempDir dir;
   core::FilePath logDir(dir.path());
   // Runs in a child, so the writer added to the process-wide registry goes away with it.
   int status = test::runInChild([&] {
      core::system::addLogWriter(std::make_shared<MonitorLogWriter>(logDir));
      LOG_WARNING_MESSAGE("registry warning");
      LOG_INFO_MESSAGE("registry info");
      return 0;
   });
   ASSERT_EQ(0, status);

   const std::string text = readLog(logDir);
   EXPECT_NE(std::string::npos, text.find(" [kestrad-monitor] WARNING registry warning")) << text;
   EXPECT_EQ(std::string::npos, text.find("registry info")) << text;
}

} // namespace
} // namespace http
} // namespace monitor
} // namespace vexmoor
