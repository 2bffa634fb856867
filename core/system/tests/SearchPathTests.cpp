#include <core/system/SearchPath.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/ProcessEnvironment.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::TempDir;

void writeFile(const std::string& path, mode_t mode)
{
   std::ofstream(path) << "#!/bin/sh\nexit 0\n";
   ::chmod(path.c_str(), mode);
}

// Three directories: "plain" holds a tool that may not be run, "bin" one
// that may, "cwd" one that only an empty element (the current directory)
// would find.
class SearchPathTests : public ::testing::Test
{
protected:
   void SetUp() override
   {
      for (const char* name : {"plain", "bin", "cwd"})
         ASSERT_EQ(0, ::mkdir(dir_.file(name).c_str(), 0755));
      writeFile(dir_.file("plain/tool"), 0644);
      writeFile(dir_.file("bin/tool"), 0755);
      writeFile(dir_.file("cwd/only-here"), 0755);
   }

   TempDir dir_;
};

TEST_F(SearchPathTests, FindsTheFirstExecutableFileOnTheSearchList)
{
   FilePath found;
   ASSERT_FALSE(findProgram("tool", dir_.file("plain") + ":" + dir_.file("bin"), &found));
   EXPECT_EQ(dir_.file("bin/tool"), found.absolutePath());

   // A directory of the name is no program.
   ASSERT_EQ(0, ::mkdir(dir_.file("plain/sub").c_str(), 0755));
   Error error = findProgram("sub", dir_.file("plain"), &found);
   ASSERT_TRUE(error);
   EXPECT_TRUE(isPathNotFoundError(error));
   EXPECT_EQ("sub", error.getProperty("path"));
   EXPECT_EQ(dir_.file("bin/tool"), found.absolutePath()) << "left untouched on failure";
}

TEST_F(SearchPathTests, NamesWithASlashAreAbsolutePathsFromTheCurrentDirectory)
{
   const std::string dir = dir_.path();
   int status = test::runInChild([&] {
      if (::chdir(dir.c_str()) != 0)
         return 10;
      FilePath found;
      // The search list plays no part for a path.
      if (findProgram("bin/tool", "/nonexistent", &found) ||
          found.absolutePath() != dir + "/bin/tool")
         return 11;
      if (findProgram(dir + "/bin/tool", "", &found) || found.absolutePath() != dir + "/bin/tool")
         return 12;
      Error error = findProgram("bin/missing", dir + "/bin", &found);
      if (!isPathNotFoundError(error) || error.getProperty("path") != "bin/missing")
         return 13;
      // A relative directory on the list gives an absolute result as well.
      if (findProgram("tool", "bin", &found) || found.absolutePath() != dir + "/bin/tool")
         return 14;
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST_F(SearchPathTests, EmptyElementsNeverMeanTheCurrentDirectory)
{
   const std::string dir = dir_.path();
   int status = test::runInChild([&] {
      if (::chdir((dir + "/cwd").c_str()) != 0)
         return 10;
      FilePath found;
      for (const std::string& searchPath : {std::string(), std::string(":"), ":" + dir + "/bin:"})
      {
         if (!isPathNotFoundError(findProgram("only-here", searchPath, &found)))
            return 11;
      }
      if (!isPathNotFoundError(findProgram("", dir + "/bin", &found)))
         return 12;
      return 0;
   });
   EXPECT_EQ(0, status);
}

TEST_F(SearchPathTests, ResolvesOverThePathOfTheProcessOrTheDefaultList)
{
   const std::string dir = dir_.path();
   int status = test::runInChild([&] {
      setenv("PATH", dir + "/bin");
      FilePath found;
      if (resolveProgramPath("tool", &found) || found.absolutePath() != dir + "/bin/tool")
         return 10;
      // Without PATH the system's own list still finds the shell.
      unsetenv("PATH");
      if (resolveProgramPath("sh", &found) || !found.exists())
         return 11;
      if (!isPathNotFoundError(resolveProgramPath("tool", &found)))
         return 12;
      return 0;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
