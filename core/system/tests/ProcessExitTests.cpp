/*
 * Checks what the exit helpers return and log, when realPathsEqual matches two paths, and the form
 * of generated ids. The log registry belongs to the whole process, so every test that inspects
 * logging runs its work in a child through runInChildCapturingLog. Each child returns its results
 * as text lines and hands back its exit status, those lines and the error entries its recording
 * writer caught.
 */
#include <core/system/ProcessExit.hpp>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::TempDir;

TEST(ProcessExitTests, ExitStatusesAndWhatGetsLogged)
{
   // Marked as expected, this ENOENT error is the case that exitFailure must not log, though it
   // still fails the exit.
   Error expected = systemError(ENOENT, ERROR_LOCATION);
   expected.setExpected();
   const Error unexpected = systemError(EIO, ERROR_LOCATION);

   TempDir dir;
   // The log registry is process-wide: the recording writer lives in a child.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      const ErrorLocation location("main", "Main.cpp", 7);
      return std::vector<std::string>{
          std::to_string(exitFailure(expected, location)),
          std::to_string(exitFailure(unexpected, location)),
          std::to_string(exitFailure("configuration unreadable", location)),
          std::to_string(exitSuccess()),
      };
   });
   ASSERT_EQ(0, outcome.status);
   // Every failure form gives 1, whether the error is expected, unexpected or only a message, and
   // exitSuccess gives 0.
   EXPECT_EQ((std::vector<std::string>{"1", "1", "1", "0"}), outcome.lines);

   // The expected error stays silent; the other two are logged.
   ASSERT_EQ(2u, outcome.errorEntries.size());
   // The unexpected EIO error is logged with the system's own text for that code, ahead of the
   // message entry.
   EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("Input/output error"));
   EXPECT_NE(std::string::npos, outcome.errorEntries[1].find("configuration unreadable"));
   // The message form logs the location it was given, so the file name of that location appears in
   // the entry.
   EXPECT_NE(std::string::npos, outcome.errorEntries[1].find("Main.cpp"));
}

TEST(ProcessExitTests, RealPathsEqual)
{
   TempDir dir;
   const std::string file = dir.file("file");
   const std::string other = dir.file("other");
   const std::string link = dir.file("link");
   std::ofstream(file).put('x');
   std::ofstream(other).put('y');
   ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));

   // One comparison, with the result expected and the one path whose failure should be logged.
   struct Case
   {
      std::string path1;
      std::string path2;
      bool equal;
      std::string loggedPath; // empty: nothing logged
   };
   // Covers a symlink and a "." component that resolve to the same file, two distinct files, and
   // missing paths in either position.
   const std::vector<Case> cases = {
       {file, link, true, ""},
       {file, dir.path() + "/./file", true, ""},
       {file, other, false, ""},
       // The second path is not resolved once the first has failed.
       {dir.file("missing"), dir.file("missing-too"), false, dir.file("missing")},
       {file, dir.file("missing"), false, dir.file("missing")},
   };
   for (const Case& c : cases)
   {
      test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
         return std::vector<std::string>{
             realPathsEqual(FilePath(c.path1), FilePath(c.path2)) ? "equal" : "different"};
      });
      ASSERT_EQ(0, outcome.status);
      EXPECT_EQ(std::vector<std::string>{c.equal ? "equal" : "different"}, outcome.lines)
          << c.path1 << " " << c.path2;
      // Matching or distinct existing files must produce no log entry at all.
      if (c.loggedPath.empty())
      {
         EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
         continue;
      }
      ASSERT_EQ(1u, outcome.errorEntries.size());
      // The failed path is logged as a "path=" property that ends in "]", and only the first
      // failing path shows up.
      EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("path=" + c.loggedPath + "]"))
          << outcome.errorEntries[0];
   }
}

TEST(ProcessExitTests, ShortenedUuidIsUpToEightHexDigits)
{
   // Up to eight uppercase hex digits, so an id shorter than eight also matches.
   const boost::regex form("[0-9A-F]{1,8}");
   std::set<std::string> seen;
   for (int i = 0; i < 20; ++i)
   {
      const std::string id = generateShortenedUuid();
      EXPECT_TRUE(boost::regex_match(id, form)) << id;
      seen.insert(id);
   }
   // 32 bits of randomness: a repeat among twenty is possible but not likely.
   EXPECT_GT(seen.size(), 1u);
}

TEST(ProcessExitTests, GenerateUuid)
{
   const std::string withDashes = generateUuid(true);
   EXPECT_TRUE(boost::regex_match(
       withDashes, boost::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
       << withDashes;

   const std::string withoutDashes = generateUuid(false);
   EXPECT_TRUE(boost::regex_match(withoutDashes, boost::regex("[0-9a-f]{32}"))) << withoutDashes;
   // A second call must not repeat the first id.
   EXPECT_NE(generateUuid(false), withoutDashes);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
