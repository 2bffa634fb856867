/*
 * Tests the helpers that locate the running program and resolve paths from it. Every expected
 * executable path comes from canonicalizing /proc/self/exe with boost, not from argv. installPath
 * and realPath are checked both when they succeed and when they fail: a failure reports ENOENT
 * with a "path" property and leaves the output FilePath as it was. isReadOnly runs in forked
 * children from TestSupport, so a privilege drop or a captured log never touches the test process.
 */
#include <core/system/ExecutablePath.hpp>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

namespace fs = boost::filesystem;
using test::TempDir;

TEST(ExecutablePathTests, ExecutableIsFoundWhateverTheArguments)
{
   // Whatever each call below is handed as argv, it must come back equal to this one value.
   const std::string expected = fs::canonical("/proc/self/exe").string();

   char name[] = "not-this-program";
   char empty[] = "";
   // Both arrays end in nullptr, as a real argv does; argvWrong names a program that is not this
   // one.
   char* argvWrong[] = {name, nullptr};
   char* argvEmpty[] = {empty, nullptr};

   FilePath path;
   // A falsy Error means the call succeeded, so ASSERT_FALSE asserts success.
   ASSERT_FALSE(executablePath(1, argvWrong, &path));
   EXPECT_EQ(expected, path.absolutePath());

   // A null pointer, an empty string, an unknown bare name and the path of a different existing
   // program must all be passed over in favour of the real executable.
   const std::vector<const char*> firstArguments = {nullptr, "", "wrong", "/bin/sh"};
   for (const char* argv0 : firstArguments)
   {
      FilePath fromArgv0;
      ASSERT_FALSE(executablePath(argv0, &fromArgv0));
      EXPECT_EQ(expected, fromArgv0.absolutePath());
   }

   FilePath fromEmpty;
   // An argc of 0 with an empty argv[0] must still find the executable.
   ASSERT_FALSE(executablePath(0, argvEmpty, &fromEmpty));
   EXPECT_EQ(expected, fromEmpty.absolutePath());
}

TEST(ExecutablePathTests, InstallPathIsResolvedFromTheExecutablesDirectory)
{
   const fs::path executableDir = fs::canonical("/proc/self/exe").parent_path();

   FilePath parent;
   // The relative part is joined to the executable's directory and canonicalized: for an
   // executable /a/b/c/tests, ".." gives /a/b.
   ASSERT_FALSE(installPath("..", nullptr, &parent));
   EXPECT_EQ(fs::canonical(executableDir / "..").string(), parent.absolutePath());

   // Preset so the test can show that a failed call leaves the output unchanged.
   FilePath missing("untouched");
   Error error = installPath("no-such-file", "ignored", &missing);
   EXPECT_EQ(ENOENT, error.code().value());
   // The path in the error is built from the executable's directory, not from the second argument.
   EXPECT_EQ((executableDir / "no-such-file").string(), error.getProperty("path"));
   EXPECT_EQ("untouched", missing.absolutePath());
}

TEST(ExecutablePathTests, RealPathResolvesEveryLink)
{
   TempDir dir;
   // The temporary directory may itself be reached through a link, so expected paths start from
   // its canonical form.
   const std::string real = fs::canonical(dir.path()).string();
   ASSERT_EQ(0, ::mkdir(dir.file("target").c_str(), 0700));
   ASSERT_EQ(0, ::symlink(dir.file("target").c_str(), dir.file("link").c_str()));
   // The relative target "link" resolves against the link's own directory, so this path takes two
   // hops.
   ASSERT_EQ(0, ::symlink("link", dir.file("link-to-link").c_str()));
   ASSERT_EQ(0, ::symlink("/tmp", dir.file("tmp").c_str()));

   struct Case
   {
      std::string path;
      std::string expected;
   };
   // The third case traces as link-to-link to link to real/target, then ".." gives real, link
   // gives real/target again, and "." keeps it.
   const std::vector<Case> cases = {
       {dir.file("link"), real + "/target"},
       {dir.file("link-to-link"), real + "/target"},
       {dir.file("link-to-link/../link/."), real + "/target"},
       {dir.file("tmp"), fs::canonical("/tmp").string()},
   };
   for (const Case& c : cases)
   {
      FilePath fromPath;
      // The FilePath and string overloads must agree on each case; streaming the path names the
      // failing case.
      ASSERT_FALSE(realPath(FilePath(c.path), &fromPath)) << c.path;
      EXPECT_EQ(c.expected, fromPath.absolutePath());

      FilePath fromText;
      ASSERT_FALSE(realPath(c.path, &fromText)) << c.path;
      EXPECT_EQ(c.expected, fromText.absolutePath());
   }
}

TEST(ExecutablePathTests, RealPathOfAMissingPathNamesIt)
{
   TempDir dir;
   ASSERT_EQ(0, ::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));

   // A missing leaf, a path under a missing directory and a dangling link all give ENOENT, naming
   // the path as it was given.
   const std::vector<std::string> paths = {dir.file("missing"), dir.file("missing/below"),
                                           dir.file("dangling")};
   for (const std::string& path : paths)
   {
      FilePath fromPath("untouched");
      Error error = realPath(FilePath(path), &fromPath);
      EXPECT_EQ(ENOENT, error.code().value()) << path;
      EXPECT_EQ(path, error.getProperty("path"));
      EXPECT_EQ("untouched", fromPath.absolutePath());

      FilePath fromText("untouched");
      error = realPath(path, &fromText);
      EXPECT_EQ(ENOENT, error.code().value()) << path;
      EXPECT_EQ(path, error.getProperty("path"));
      EXPECT_EQ("untouched", fromText.absolutePath());
   }
}

TEST(ExecutablePathTests, IsReadOnly)
{
   TempDir dir;
   // 0755 on the directory lets the unprivileged child in the second part reach the file.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string file = dir.file("file");
   std::ofstream(file).put('x');
   ASSERT_EQ(0, ::chmod(file.c_str(), 0644));

   // The child captures the log, so the error entries that isReadOnly writes can be counted.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      return std::vector<std::string>{isReadOnly(FilePath(file)) ? "read-only" : "writable",
                                      isReadOnly(FilePath(dir.file("missing"))) ? "read-only"
                                                                                : "writable"};
   });
   ASSERT_EQ(0, outcome.status);
   // The missing path also answers false, the same as a writable file.
   EXPECT_EQ((std::vector<std::string>{"writable", "writable"}), outcome.lines);
   // Only the missing path could not be tested, and says so.
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("path=" + dir.file("missing")));

   // A file the child cannot write exists only when root owns it and the child drops its
   // privileges.
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to own a file that an unprivileged child cannot write";
   const int status = test::runInChild([&] {
      // 100 marks a failed privilege drop, kept apart from 1 for a wrong answer.
      if (!test::dropToUnprivilegedUser())
         return 100;
      return isReadOnly(FilePath(file)) ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

TEST(ExecutablePathTests, UserSettingsPathIsCreatedLowerCased)
{
   TempDir dir;
   // The settings path is the base directory plus "." and the lower-cased name, here dir/.myapp,
   // and it is created.
   const FilePath settings = userSettingsPath(FilePath(dir.path()), "MyApp");
   EXPECT_EQ(dir.file(".myapp"), settings.absolutePath());
   EXPECT_TRUE(settings.isDirectory());

   // An existing directory is taken as it is.
   std::ofstream(dir.file(".myapp/kept")).put('x');
   // "MYAPP" lower-cases to the same name; the kept file proves the directory was neither
   // recreated nor emptied.
   EXPECT_EQ(settings, userSettingsPath(FilePath(dir.path()), "MYAPP"));
   EXPECT_TRUE(FilePath(dir.file(".myapp/kept")).exists());
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
