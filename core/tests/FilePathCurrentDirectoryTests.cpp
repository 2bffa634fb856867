/*
 * Tests how FilePath turns a path into a home-relative "~" form and back, and how it reads,
 * changes and recovers the process's current directory. Expected values for relative inputs come
 * from currentDirectory(), which asks Boost rather than FilePath, so results are checked against
 * whatever directory the test runs in. Tests that change or remove the working directory do it
 * inside the lambdas handed to runInChild and runInChildCapturingLog, then check the status or the
 * lines those return.
 */
#include <core/FilePath.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <core/Error.hpp>
#include <core/ProcessEnvironment.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

using test::ChildOutcome;
using test::TempDir;

// Reads the working directory independently of FilePath, giving the reference that relative and
// fallback results are compared with.
std::string currentDirectory()
{
   return boost::filesystem::current_path().string();
}

TEST(FilePathCurrentDirectoryTests, AliasedPathsAgainstHome)
{
   const FilePath home("/home/u");
   // Each case pairs an input with its expected alias; "/home/user2" shares the text prefix
   // "/home/u" yet stays unaliased, so the match must end at a path separator, and a relative path
   // is never aliased.
   struct Case
   {
      std::string path;
      std::string aliased;
   } cases[] = {
       {"/home/u", "~"},
       {"/home/u/x/y", "~/x/y"},
       {"/home/other/x", "/home/other/x"},
       {"/home/user2", "/home/user2"},
       {"rel/x", "rel/x"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.aliased, FilePath::createAliasedPath(FilePath(c.path), home)) << c.path;
}

TEST(FilePathCurrentDirectoryTests, ResolvingAliasedPaths)
{
   const FilePath home("/home/u");
   EXPECT_EQ(home, FilePath::resolveAliasedPath("~", home));
   // An empty alias resolves to home just as "~" does.
   EXPECT_EQ(home, FilePath::resolveAliasedPath("", home));
   EXPECT_EQ("/home/u/docs", FilePath::resolveAliasedPath("~/docs", home).absolutePath());
   EXPECT_EQ("/etc/passwd", FilePath::resolveAliasedPath("/etc/passwd", home).absolutePath());

   // Plain concatenation: a home text with a trailing slash doubles it.
   EXPECT_EQ("/home/u//docs",
             FilePath::resolveAliasedPath("~/docs", FilePath("/home/u/")).absolutePath());

   // Only "~/" is expanded; "~name" is an ordinary relative name.
   const std::string cwd = currentDirectory();
   EXPECT_EQ(cwd + "/rel/x", FilePath::resolveAliasedPath("rel/x", home).absolutePath());
   EXPECT_EQ(cwd + "/~name/x", FilePath::resolveAliasedPath("~name/x", home).absolutePath());
}

TEST(FilePathCurrentDirectoryTests, AliasingRoundTripsBelowHome)
{
   const FilePath home("/home/u");
   // Every path lies at or below home, so createAliasedPath yields "~" or "~/..." and resolving
   // that with the same home must give back an equal FilePath.
   for (const std::string path : {"/home/u", "/home/u/a", "/home/u/a/b.txt"})
   {
      std::string aliased = FilePath::createAliasedPath(FilePath(path), home);
      EXPECT_EQ(FilePath(path), FilePath::resolveAliasedPath(aliased, home)) << aliased;
   }
}

TEST(FilePathCurrentDirectoryTests, MakeCurrentPathWithoutCreatingFails)
{
   TempDir dir;
   const std::string before = currentDirectory();

   FilePath missing(dir.file("missing"));
   // Without the create flag the missing directory is not made, so the call fails with ENOENT and
   // records the absolute path under the "path" property.
   Error error = missing.makeCurrentPath();
   EXPECT_EQ(ENOENT, error.code().value());
   EXPECT_EQ(missing.absolutePath(), error.getProperty("path"));

   // The static overload taking text reports the same errno, and neither call creates the
   // directory or moves the working directory.
   Error viaText = FilePath::makeCurrent(dir.file("missing"));
   EXPECT_EQ(ENOENT, viaText.code().value());
   EXPECT_FALSE(missing.exists());
   EXPECT_EQ(before, currentDirectory());
}

TEST(FilePathCurrentDirectoryTests, MakeCurrentPathChangesDirectory)
{
   TempDir dir;
   const std::string created = dir.file("a/b");
   const std::string existing = dir.path();
   // Each step returns its own nonzero code, so the status names the failing step: 2 when creating
   // or entering a/b fails, 3 when the directory did not change, 4 or 5 for the move back to the
   // existing directory.
   int status = test::runInChild([&] {
      // makeCurrentPath(true) creates the missing a and a/b before entering them; a true Error
      // means failure.
      if (FilePath(created).makeCurrentPath(true))
         return 2;
      if (currentDirectory() != created)
         return 3;
      if (FilePath::makeCurrent(existing))
         return 4;
      return currentDirectory() == existing ? 0 : 5;
   });
   EXPECT_EQ(0, status);
}

TEST(FilePathCurrentDirectoryTests, SafeCurrentPathIsTheCurrentDirectory)
{
   // While the current directory exists, safeCurrentPath returns it and ignores the "/" fallback.
   EXPECT_EQ(currentDirectory(), FilePath::safeCurrentPath(FilePath("/")).absolutePath());
}

TEST(FilePathCurrentDirectoryTests, RemovedCurrentDirectoryFallsBackWithoutLogging)
{
   TempDir dir;
   const std::string removed = dir.file("removed");
   const std::string fallback = dir.file("fallback");
   const std::string home = dir.file("home");
   boost::filesystem::create_directory(fallback);
   boost::filesystem::create_directory(home);

   struct Case
   {
      std::string fallback;
      std::string expected;
   } cases[] = {
       {fallback, fallback},
       // A fallback that does not exist gives way to the home directory.
       {dir.file("no-such-fallback"), home},
   };
   for (const Case& c : cases)
   {
      ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
         // HOME points at the created home directory, the second choice when the fallback does not
         // exist.
         system::setenv("HOME", home);
         // Entering the directory and then removing it leaves the process with a current directory
         // that no longer exists, which is what makes safeCurrentPath fall back.
         boost::filesystem::create_directory(removed);
         if (::chdir(removed.c_str()) != 0 || ::rmdir(removed.c_str()) != 0)
            return std::vector<std::string>{"setup failed"};
         FilePath result = FilePath::safeCurrentPath(FilePath(c.fallback));
         return std::vector<std::string>{result.absolutePath(), currentDirectory()};
      });
      ASSERT_EQ(0, outcome.status);
      EXPECT_EQ((std::vector<std::string>{c.expected, c.expected}), outcome.lines);
      // The fallback must happen without any error-level log entries.
      EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
   }
}

} // anonymous namespace
} // namespace core
} // namespace vexmoor
