/*
 * Exercises FilePath's file-system operations: creating, ensuring and resetting directories,
 * removing, copying and moving entries, listing and walking directories, opening streams, setting
 * write times and choosing temporary names. Results are compared as text made by describe, so an
 * expected Error is written as its errno value followed by its properties and a success as "ok".
 * Steps that change the umask, working directory, environment or user run inside
 * runInChildCapturingLog, whose exit status, returned lines and captured error log entries are
 * then checked. Cross-device moves need the separate file system that ShmDir provides and skip
 * without it.
 */
#include <core/FilePath.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <core/Error.hpp>
#include <core/LogWriter.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace {

namespace fs = boost::filesystem;
using test::ChildOutcome;
using test::TempDir;

// "ok", or the code followed by every property in order: compact enough for
// tables and for lines reported back by a child.
std::string describe(const Error& error)
{
   // A false Error is success.
   if (!error)
      return "ok";
   std::string text = std::to_string(error.code().value());
   // Properties follow in the order the Error holds them, so code 2 with path=/x gives "2
   // path=/x"; a property with an empty value still prints its name and "=".
   for (const Error::Property& property : error.properties())
      text += " " + property.first + "=" + property.second;
   return text;
}

void writeFile(const std::string& path, const std::string& content)
{
   // The temporary ofstream is flushed and closed at the end of the statement, so the content is
   // on disk before the next line runs.
   std::ofstream(path) << content;
}

std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   // Reads the whole file; a missing file gives an empty string, since the stream simply fails.
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path)
{
   // Only the permission bits, which cases compare with octal modes such as 0750.
   return fs::status(path).permissions();
}

// The walk of childrenRecursive as "depth:path-below-root" lines.
std::vector<std::string> walk(const FilePath& root)
{
   std::vector<std::string> lines;
   // The callback returns true to keep walking; relativePath(root) drops the root prefix so lines
   // read like "1:a/aa", and an Error from the walk becomes a last line.
   Error error = root.childrenRecursive([&](int depth, const FilePath& entry) {
      lines.push_back(std::to_string(depth) + ":" + entry.relativePath(root));
      return true;
   });
   if (error)
      lines.push_back(describe(error));
   return lines;
}

// A directory on /dev/shm, which is a file system of its own on the machines
// that run these tests; the temporary directory is another.
class ShmDir
{
public:
   ShmDir()
   {
      // mkdtemp overwrites the trailing XXXXXX in place, so the buffer holds the created path only
      // on success; on failure path_ stays empty.
      std::string pattern = "/dev/shm/kestrad-test-XXXXXX";
      if (::mkdtemp(&pattern[0]))
         path_ = pattern;
   }
   ~ShmDir()
   {
      // The error_code overload keeps the destructor from throwing when removal fails.
      boost::system::error_code ec;
      if (!path_.empty())
         fs::remove_all(path_, ec);
   }
   ShmDir(const ShmDir&) = delete;
   ShmDir& operator=(const ShmDir&) = delete;

   // Empty when /dev/shm is missing or shares a device with other.
   std::string crossDevicePath(const std::string& other) const
   {
      // Two paths are on different file systems when stat reports different st_dev values; a
      // failed stat on either side also yields empty, so callers can skip.
      struct stat mine, theirs;
      if (path_.empty() || ::stat(path_.c_str(), &mine) != 0 ||
          ::stat(other.c_str(), &theirs) != 0 || mine.st_dev == theirs.st_dev)
         return std::string();
      return path_;
   }

private:
   std::string path_;
};

// What the file-system library reports for a directory to be made below a
// regular file: ENOTDIR before Boost 1.81, EEXIST (for the parent) since.
std::string parentIsAFileCode(const std::string& path)
{
   boost::system::error_code ec;
   // Asks Boost directly, so the expected code follows the library the tests link with instead of
   // a fixed number.
   fs::create_directories(path, ec);
   return std::to_string(ec.value());
}

TEST(FilePathOperationsTests, CreateDirectoryMakesTheTargetWithEveryMissingParent)
{
   TempDir dir;
   writeFile(dir.file("file"), "x");
   const std::string abs = dir.file("absolute/z");

   // Each case gives the base, the name joined to it, the expected describe text and a directory
   // that must exist afterwards (empty when none); repeating a/b/c shows that an existing target
   // succeeds, and a base that is a regular file fails with 17 (EEXIST) and an empty target-dir.
   struct Case
   {
      std::string base;
      std::string name;
      std::string result;
      std::string created;
   } cases[] = {
       {dir.file("a/b/c"), "", "ok", dir.file("a/b/c")},
       {dir.file("a/b/c"), "", "ok", dir.file("a/b/c")},
       {dir.file("a/b/c/"), "", "ok", dir.file("a/b/c")},
       {dir.file("a"), "x/y", "ok", dir.file("a/x/y")},
       // A name with a root is used unchanged, not put below the base.
       {dir.file("elsewhere"), abs, "ok", abs},
       {dir.file("file"), "", "17 path=" + dir.file("file") + " target-dir=", ""},
       {dir.file("file"), "sub",
        parentIsAFileCode(dir.file("file/sub")) + " path=" + dir.file("file") + " target-dir=sub",
        ""},
       {dir.file("file/sub"), "",
        parentIsAFileCode(dir.file("file/sub")) + " path=" + dir.file("file/sub") + " target-dir=",
        ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.base + " + " + c.name);
      EXPECT_EQ(c.result, describe(FilePath(c.base).createDirectory(c.name)));
      // Only successful cases name a directory to check.
      if (!c.created.empty())
      {
         EXPECT_TRUE(fs::is_directory(c.created));
      }
   }
   // The absolute name was made in place of, not below, its base, so that base was never created;
   // the failing cases left the regular file as it was.
   EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
   EXPECT_TRUE(fs::is_regular_file(dir.file("file")));
}

TEST(FilePathOperationsTests, CreateDirectoryBelowARelativeBaseUsesTheCurrentDirectory)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // The child enters dir, so the relative bases "rel" and "plain" are created below it.
      if (::chdir(dir.path().c_str()) != 0)
         throw std::runtime_error("chdir");
      std::vector<std::string> lines{describe(FilePath("rel").createDirectory("x")),
                                     describe(FilePath("plain").createDirectory(""))};
      // Without a current directory a relative name cannot be placed.
      const std::string gone = dir.file("gone");
      // Creating, entering and removing gone leaves the child with no current directory, so the
      // next relative create fails with 2 (ENOENT) and keeps the relative text in its properties.
      if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 ||
          ::rmdir(gone.c_str()) != 0)
         throw std::runtime_error("cannot lose the current directory");
      lines.push_back(describe(FilePath("rel").createDirectory("y")));
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{"ok", "ok", "2 path=rel target-dir=y"}), outcome.lines);
   // The directories made before the working directory was lost landed under dir.
   EXPECT_TRUE(fs::is_directory(dir.file("rel/x")));
   EXPECT_TRUE(fs::is_directory(dir.file("plain")));
   // The failure is reported only through the returned Error, never logged.
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST(FilePathOperationsTests, EnsureAndResetLeaveTheExpectedEntry)
{
   TempDir dir;
   writeFile(dir.file("file"), "content");
   fs::create_directories(dir.file("full/sub"));
   writeFile(dir.file("full/sub/x"), "x");
   writeFile(dir.file("to-reset"), "content");

   // ensureDirectory reports success on an existing regular file and leaves its content, so an
   // existing entry of any kind is accepted; a missing one is made with its parents.
   EXPECT_EQ("ok", describe(FilePath(dir.file("file")).ensureDirectory()));
   EXPECT_EQ("content", readFile(dir.file("file")));
   EXPECT_EQ("ok", describe(FilePath(dir.file("new/dir")).ensureDirectory()));
   EXPECT_TRUE(fs::is_directory(dir.file("new/dir")));

   // ensureFile keeps an existing file's content and creates a missing one empty, but makes no
   // missing parents: missing/f fails with 2.
   EXPECT_EQ("ok", describe(FilePath(dir.file("file")).ensureFile()));
   EXPECT_EQ("content", readFile(dir.file("file")));
   EXPECT_EQ("ok", describe(FilePath(dir.file("empty")).ensureFile()));
   EXPECT_TRUE(fs::is_regular_file(dir.file("empty")));
   EXPECT_EQ(0u, fs::file_size(dir.file("empty")));
   EXPECT_EQ("2 path=" + dir.file("missing/f"),
             describe(FilePath(dir.file("missing/f")).ensureFile()));

   // resetDirectory turns a non-empty directory, a regular file and an absent path alike into an
   // empty directory.
   for (const char* name : {"full", "to-reset", "absent"})
   {
      SCOPED_TRACE(name);
      EXPECT_EQ("ok", describe(FilePath(dir.file(name)).resetDirectory()));
      EXPECT_TRUE(fs::is_directory(dir.file(name)));
      EXPECT_TRUE(fs::is_empty(dir.file(name)));
   }
}

TEST(FilePathOperationsTests, RemoveNeverFollowsALinkOutOfTheRemovedTree)
{
   TempDir dir;
   fs::create_directories(dir.file("outside"));
   writeFile(dir.file("outside/keep"), "keep");
   fs::create_directories(dir.file("tree/sub"));
   writeFile(dir.file("tree/sub/x"), "x");
   // A link inside the tree and a link at top level both point to outside, whose keep file must
   // survive every removal.
   fs::create_directory_symlink(dir.file("outside"), dir.file("tree/sub/link"));
   fs::create_directory_symlink(dir.file("outside"), dir.file("link-to-dir"));
   fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
   writeFile(dir.file("file"), "x");
   writeFile(dir.file("another"), "x");

   for (const char* name : {"tree", "link-to-dir", "dangling", "file", "missing"})
   {
      SCOPED_TRACE(name);
      // Removing a missing path also counts as success.
      EXPECT_EQ("ok", describe(FilePath(dir.file(name)).remove()));
      // symlink_status looks at the entry itself, so a dangling link left behind would still count
      // as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(name))));
   }
   EXPECT_EQ("keep", readFile(dir.file("outside/keep")));

   // removeIfExists succeeds on a present file and on an absent one.
   EXPECT_EQ("ok", describe(FilePath(dir.file("another")).removeIfExists()));
   EXPECT_FALSE(fs::exists(dir.file("another")));
   EXPECT_EQ("ok", describe(FilePath(dir.file("missing")).removeIfExists()));
}

TEST(FilePathOperationsTests, CopyMakesANewFileAndNeverOverwrites)
{
   TempDir dir;
   const std::string source = dir.file("source");
   const std::string existing = dir.file("existing");
   writeFile(source, "payload");
   writeFile(existing, "old");

   EXPECT_EQ("ok", describe(FilePath(source).copy(FilePath(dir.file("copy")))));
   EXPECT_EQ("payload", readFile(dir.file("copy")));

   struct Case
   {
      std::string source;
      std::string target;
      int code;
   } cases[] = {
       {source, existing, EEXIST},
       {dir.file("missing"), dir.file("any"), ENOENT},
       {source, dir.file("missing/any"), ENOENT},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.source + " -> " + c.target);
      // A failed copy names both paths: 17 (EEXIST) for an existing target, 2 for a missing source
      // or a missing target parent.
      EXPECT_EQ(std::to_string(c.code) + " path=" + c.source + " target-path=" + c.target,
                describe(FilePath(c.source).copy(FilePath(c.target))));
   }
   // The existing target keeps its old content, so copy never replaces a file.
   EXPECT_EQ("old", readFile(existing));
}

TEST(FilePathOperationsTests, NewEntriesTakeTheirModeLessTheFileCreationMask)
{
   TempDir dir;
   writeFile(dir.file("open-source"), "x");
   ::chmod(dir.file("open-source").c_str(), 0666);
   writeFile(dir.file("private-source"), "x");
   ::chmod(dir.file("private-source").c_str(), 0700);

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      ::umask(027);
      // One stream pointer is reused; each open_w replaces what it holds.
      std::shared_ptr<std::ostream> pStream;
      return std::vector<std::string>{
          describe(FilePath(dir.file("d1/d2")).createDirectory("")),
          describe(FilePath(dir.file("written")).open_w(&pStream, true)),
          describe(FilePath(dir.file("appended")).open_w(&pStream, false)),
          describe(FilePath(dir.file("open-source")).copy(FilePath(dir.file("open-copy")))),
          describe(FilePath(dir.file("private-source")).copy(FilePath(dir.file("private-copy"))))};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>(5, "ok"), outcome.lines);

   // private-copy stays 0700 because 0700 & ~027 is still 0700, while open-copy from 0666 gives
   // 0640, so a copy starts from the source's mode and then loses the mask bits; both created
   // parents d1 and d1/d2 get 0750.
   struct Case
   {
      const char* name;
      mode_t mode;
   } cases[] = {{"d1", 0750},       {"d1/d2", 0750},     {"written", 0640},
                {"appended", 0640}, {"open-copy", 0640}, {"private-copy", 0700}};
   for (const Case& c : cases)
      EXPECT_EQ(c.mode, modeOf(dir.file(c.name))) << c.name;
}

TEST(FilePathOperationsTests, CopyDirectoryRecursiveCopiesTheTreeWithoutEnteringLinks)
{
   TempDir dir;
   fs::create_directories(dir.file("src/sub/deeper"));
   fs::create_directories(dir.file("src/empty"));
   fs::create_directories(dir.file("outside"));
   writeFile(dir.file("outside/not-copied"), "x");
   writeFile(dir.file("src/a"), "a");
   writeFile(dir.file("src/sub/b"), "b");
   writeFile(dir.file("src/sub/deeper/c"), "c");
   fs::create_directory_symlink(dir.file("outside"), dir.file("src/dir-link"));

   // A source written with a trailing slash copies the same tree.
   for (const std::string& source : {dir.file("src"), dir.file("src/")})
   {
      SCOPED_TRACE(source);
      // Target names differ by the length of the source text, so the two sources copy into
      // separate directories.
      const std::string target = dir.file("copy-" + std::to_string(source.size()));
      EXPECT_EQ("ok", describe(FilePath(source).copyDirectoryRecursive(FilePath(target))));
      EXPECT_EQ("a", readFile(target + "/a"));
      EXPECT_EQ("b", readFile(target + "/sub/b"));
      EXPECT_EQ("c", readFile(target + "/sub/deeper/c"));
      EXPECT_TRUE(fs::is_directory(target + "/empty"));
      // A link to a directory gives an empty directory: it is never entered.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target + "/dir-link")));
      EXPECT_TRUE(fs::is_empty(target + "/dir-link"));
   }

   // A missing source fails with 2 naming only the source; a target below a regular file fails
   // with whatever Boost reports for that case, naming the target.
   EXPECT_EQ("2 path=" + dir.file("missing"),
             describe(FilePath(dir.file("missing"))
                          .copyDirectoryRecursive(FilePath(dir.file("copy-of-missing")))));
   writeFile(dir.file("target-file"), "x");
   EXPECT_EQ(parentIsAFileCode(dir.file("target-file/sub")) +
                 " path=" + dir.file("target-file/sub") + " target-dir=",
             describe(FilePath(dir.file("src"))
                          .copyDirectoryRecursive(FilePath(dir.file("target-file/sub")))));
}

TEST(FilePathOperationsTests, CopyDirectoryRecursiveLogsAnEntryThatFailsAndGoesOn)
{
   TempDir dir;
   fs::create_directories(dir.file("src/sub"));
   writeFile(dir.file("src/a"), "new");
   writeFile(dir.file("src/sub/b"), "b");
   fs::create_directories(dir.file("target"));
   writeFile(dir.file("target/a"), "old");

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Run in a child so the error log can be captured.
      return std::vector<std::string>{
          describe(FilePath(dir.file("src")).copyDirectoryRecursive(FilePath(dir.file("target"))))};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>{"ok"}, outcome.lines);
   // The entry whose target already existed is skipped and logged with EEXIST, the rest of the
   // tree is still copied, and the overall result stays ok.
   EXPECT_EQ("old", readFile(dir.file("target/a")));
   EXPECT_EQ("b", readFile(dir.file("target/sub/b")));
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_TRUE(test::isSystemErrorEntry(
       outcome.errorEntries[0], EEXIST,
       "path=" + dir.file("src/a") + ", target-path=" + dir.file("target/a"), "copyTreeEntry"))
       << outcome.errorEntries[0];
}

TEST(FilePathOperationsTests, MoveRenamesAndReplacesAnExistingFile)
{
   TempDir dir;
   writeFile(dir.file("a"), "a");
   writeFile(dir.file("b"), "b");
   fs::create_directories(dir.file("d/sub"));

   // Within one file system MoveRenameOnly replaces an existing target file.
   EXPECT_EQ(
       "ok",
       describe(FilePath(dir.file("a")).move(FilePath(dir.file("b")), FilePath::MoveRenameOnly)));
   EXPECT_FALSE(fs::exists(dir.file("a")));
   EXPECT_EQ("a", readFile(dir.file("b")));
   // A directory moves with its contents to a new name.
   EXPECT_EQ(
       "ok",
       describe(
           FilePath(dir.file("d")).move(FilePath(dir.file("e")), FilePath::MoveCopyOnCrossDevice)));
   EXPECT_TRUE(fs::is_directory(dir.file("e/sub")));

   // Both move types fail alike on the same device: 2 (ENOENT) for a missing source and 20
   // (ENOTDIR) for a directory onto a file, each naming both paths.
   for (FilePath::MoveType type : {FilePath::MoveRenameOnly, FilePath::MoveCopyOnCrossDevice})
   {
      EXPECT_EQ("2 path=" + dir.file("missing") + " target-path=" + dir.file("x"),
                describe(FilePath(dir.file("missing")).move(FilePath(dir.file("x")), type)));
      // A directory cannot replace a file.
      EXPECT_EQ("20 path=" + dir.file("e") + " target-path=" + dir.file("b"),
                describe(FilePath(dir.file("e")).move(FilePath(dir.file("b")), type)));
   }
}

TEST(FilePathOperationsTests, MoveAcrossFileSystemsCopiesAndRemoves)
{
   TempDir dir;
   ShmDir shm;
   const std::string other = shm.crossDevicePath(dir.path());
   if (other.empty())
      GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir.path()
                   << ": no cross-device move to test";

   writeFile(dir.file("file"), "payload");
   fs::create_directories(dir.file("tree/sub"));
   writeFile(dir.file("tree/sub/x"), "x");
   fs::create_directories(dir.file("tree2"));
   writeFile(dir.file("tree2/y"), "y");
   fs::create_directories(other + "/existing-dir");

   const std::string target = other + "/file";
   // MoveRenameOnly across devices fails with 18 (EXDEV) and leaves the source in place.
   EXPECT_EQ("18 path=" + dir.file("file") + " target-path=" + target,
             describe(FilePath(dir.file("file")).move(FilePath(target), FilePath::MoveRenameOnly)));
   EXPECT_TRUE(fs::exists(dir.file("file")));

   // MoveCopyOnCrossDevice copies and then removes the source.
   EXPECT_EQ(
       "ok",
       describe(
           FilePath(dir.file("file")).move(FilePath(target), FilePath::MoveCopyOnCrossDevice)));
   EXPECT_EQ("payload", readFile(target));
   EXPECT_FALSE(fs::exists(dir.file("file")));

   // Into an existing directory the source goes under its own name.
   EXPECT_EQ("ok", describe(FilePath(dir.file("tree"))
                                .move(FilePath(other + "/existing-dir"),
                                      FilePath::MoveCopyOnCrossDevice)));
   EXPECT_EQ("x", readFile(other + "/existing-dir/tree/sub/x"));
   EXPECT_FALSE(fs::exists(dir.file("tree")));

   // A target that does not exist becomes the copied directory itself, so tree2/y lands at
   // new-dir/y.
   EXPECT_EQ("ok",
             describe(FilePath(dir.file("tree2"))
                          .move(FilePath(other + "/new-dir"), FilePath::MoveCopyOnCrossDevice)));
   EXPECT_EQ("y", readFile(other + "/new-dir/y"));
   EXPECT_FALSE(fs::exists(dir.file("tree2")));
}

TEST(FilePathOperationsTests, MoveAcrossFileSystemsKeepsADirectoryThatWasNotCopiedWhole)
{
   TempDir dir;
   ShmDir shm;
   const std::string other = shm.crossDevicePath(dir.path());
   if (other.empty())
      GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir.path()
                   << ": no cross-device move to test";

   fs::create_directories(dir.file("tree/sub"));
   writeFile(dir.file("tree/a"), "a");
   writeFile(dir.file("tree/sub/b"), "b");
   // One entry of the copy will find its place taken.
   fs::create_directories(other + "/dest/tree/sub");
   writeFile(other + "/dest/tree/sub/b", "taken");

   // Since dest exists, the tree is copied to dest/tree; the taken entry fails with 17 (EEXIST)
   // naming both paths, and that error is the move's result.
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      return std::vector<std::string>{
          describe(FilePath(dir.file("tree"))
                       .move(FilePath(other + "/dest"), FilePath::MoveCopyOnCrossDevice))};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ(std::vector<std::string>{"17 path=" + dir.file("tree/sub/b") +
                                      " target-path=" + other + "/dest/tree/sub/b"},
             outcome.lines);
   // The source tree is kept entire because it was not copied whole, and the taken target is
   // untouched.
   EXPECT_EQ("a", readFile(dir.file("tree/a")));
   EXPECT_EQ("b", readFile(dir.file("tree/sub/b")));
   EXPECT_EQ("taken", readFile(other + "/dest/tree/sub/b"));
   // The failing copy step is also logged once.
   EXPECT_EQ(1u, outcome.errorEntries.size());
}

TEST(FilePathOperationsTests, MoveAcrossFileSystemsSucceedsWhenOnlyTheRemovalFails)
{
   TempDir dir;
   ShmDir shm;
   const std::string other = shm.crossDevicePath(dir.path());
   if (other.empty())
      GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir.path()
                   << ": no cross-device move to test";

   // The unprivileged child may read the file and write the target, but not
   // take the file out of its directory.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0711));
   ASSERT_EQ(0, ::chmod(other.c_str(), 0777));
   const std::string source = dir.file("file");
   writeFile(source, "payload");
   ASSERT_EQ(0, ::chmod(source.c_str(), 0644));
   const std::string target = other + "/file";

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Root would pass the removal check, so a root child first drops to an unprivileged user.
      if (::geteuid() == 0 && !test::dropToUnprivilegedUser())
         throw std::runtime_error("cannot drop privileges");
      return std::vector<std::string>{
          describe(FilePath(source).move(FilePath(target), FilePath::MoveCopyOnCrossDevice))};
   });
   ASSERT_EQ(0, outcome.status);
   // The copy counts as the move: the result is ok, the source stays, and the failed removal
   // appears only as one logged EACCES entry from moveIndirect.
   EXPECT_EQ(std::vector<std::string>{"ok"}, outcome.lines);
   EXPECT_EQ("payload", readFile(source));
   EXPECT_EQ("payload", readFile(target));
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_TRUE(
       test::isSystemErrorEntry(outcome.errorEntries[0], EACCES, "path=" + source, "moveIndirect"))
       << outcome.errorEntries[0];
}

TEST(FilePathOperationsTests, ChildrenListsOneLevelAndAppends)
{
   TempDir dir;
   fs::create_directories(dir.file("d/sub/deeper"));
   writeFile(dir.file("d/f"), "x");
   writeFile(dir.file("d/.hidden"), "x");
   fs::create_directories(dir.file("empty"));
   writeFile(dir.file("file"), "x");

   for (const std::string& base : {dir.file("d"), dir.file("d/")})
   {
      // children appends rather than replacing, so the preset entry stays first.
      std::vector<FilePath> list{FilePath("kept")};
      EXPECT_EQ("ok", describe(FilePath(base).children(&list)));
      std::vector<std::string> texts;
      for (const FilePath& path : list)
         texts.push_back(path.absolutePath());
      ASSERT_EQ(4u, texts.size());
      EXPECT_EQ("kept", texts[0]);
      // Listing order is not fixed, so only the appended entries are sorted; hidden names are
      // included and sub is listed but not entered.
      std::sort(texts.begin() + 1, texts.end());
      EXPECT_EQ((std::vector<std::string>{"kept", dir.file("d/.hidden"), dir.file("d/f"),
                                          dir.file("d/sub")}),
                texts);
   }

   // An empty directory lists nothing; a regular file fails with 20 (ENOTDIR), a missing path with
   // 2, and an empty path with 2 and no properties; no failure adds to the list.
   struct Case
   {
      std::string path;
      std::string result;
   } cases[] = {
       {dir.file("empty"), "ok"},
       {dir.file("file"), "20 path=" + dir.file("file")},
       {dir.file("missing"), "2 path=" + dir.file("missing")},
       {"", "2"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.path);
      std::vector<FilePath> list;
      EXPECT_EQ(c.result, describe(FilePath(c.path).children(&list)));
      EXPECT_TRUE(list.empty());
   }
}

TEST(FilePathOperationsTests, ChildrenRecursiveWalksDepthFirstWithoutEnteringLinks)
{
   TempDir dir;
   fs::create_directories(dir.file("root/a/aa"));
   fs::create_directories(dir.file("root/b"));
   writeFile(dir.file("root/a/aa/f"), "x");
   writeFile(dir.file("root/b/g"), "x");
   writeFile(dir.file("root/top"), "x");
   fs::create_directory_symlink(dir.file("root/a"), dir.file("root/b/link"));

   FilePath root(dir.file("root"));
   std::vector<std::string> lines = walk(root);
   std::vector<std::string> sorted = lines;
   std::sort(sorted.begin(), sorted.end());
   // Sorting checks the set of lines: the link under b is reported at depth 1, but nothing is
   // listed below it, so it is not followed.
   EXPECT_EQ(
       (std::vector<std::string>{"0:a", "0:b", "0:top", "1:a/aa", "1:b/g", "1:b/link", "2:a/aa/f"}),
       sorted);
   // Depth first: every entry comes right after its parent or its parent's earlier contents.
   for (std::size_t i = 0; i < lines.size(); ++i)
   {
      const std::string path = lines[i].substr(2);
      const std::string parent = fs::path(path).parent_path().string();
      if (parent.empty())
         continue;
      // Finds the parent's earlier line; every line between it and this entry must lie below the
      // parent, which holds only when each directory's contents follow it without interleaving.
      auto parentAt = std::find_if(lines.begin(), lines.begin() + i,
                                   [&](const std::string& l) { return l.substr(2) == parent; });
      ASSERT_NE(lines.begin() + i, parentAt) << path;
      for (auto it = parentAt + 1; it != lines.begin() + i; ++it)
         EXPECT_EQ(0u, it->substr(2).find(parent + "/"))
             << *it << " between " << parent << " and " << path;
   }

   // A callback returning false stops the walk after its first entry, and the walk still reports
   // ok.
   int calls = 0;
   EXPECT_EQ("ok", describe(root.childrenRecursive([&](int, const FilePath&) {
                ++calls;
                return false;
             })));
   EXPECT_EQ(1, calls);

   fs::create_directories(dir.file("empty"));
   // An empty directory gives no lines; a missing root gives 2 and a file root 20, each naming the
   // root.
   EXPECT_TRUE(walk(FilePath(dir.file("empty"))).empty());
   EXPECT_EQ(std::vector<std::string>{"2 path=" + dir.file("missing")},
             walk(FilePath(dir.file("missing"))));
   EXPECT_EQ(std::vector<std::string>{"20 path=" + dir.file("root/top")},
             walk(FilePath(dir.file("root/top"))));
   // An empty callback makes the walk throw bad_function_call instead of returning an Error.
   EXPECT_THROW(root.childrenRecursive(FilePath::RecursiveIterationFunction()),
                std::bad_function_call);
}

TEST(FilePathOperationsTests, RecursiveDirectoryIteratorHandsOutTheWalkInOrder)
{
   TempDir dir;
   fs::create_directories(dir.file("root/a/aa"));
   fs::create_directories(dir.file("root/b"));
   writeFile(dir.file("root/a/aa/f"), "x");
   writeFile(dir.file("root/top"), "x");
   fs::create_directory_symlink(dir.file("root/a"), dir.file("root/b/link"));

   std::vector<FilePath> walked;
   Error error = FilePath(dir.file("root")).childrenRecursive([&](int, const FilePath& entry) {
      walked.push_back(entry);
      return true;
   });
   ASSERT_EQ("ok", describe(error));

   // The iterator must hand out the same entries in the same order as childrenRecursive.
   RecursiveDirectoryIterator iterator{FilePath(dir.file("root"))};
   std::vector<FilePath> iterated;
   while (!iterator.finished())
   {
      FilePath entry;
      ASSERT_EQ("ok", describe(iterator.next(&entry)));
      iterated.push_back(entry);
   }
   EXPECT_EQ(walked, iterated);
   FilePath untouched("untouched");
   // next after the end returns an Error with code 1 and leaves its argument unchanged.
   EXPECT_EQ("1", describe(iterator.next(&untouched)));
   EXPECT_EQ("untouched", untouched.absolutePath());

   fs::create_directories(dir.file("empty"));
   RecursiveDirectoryIterator empty{FilePath(dir.file("empty"))};
   // An iterator on an empty directory is finished at once.
   EXPECT_TRUE(empty.finished());
   EXPECT_EQ("1", describe(empty.next(&untouched)));

   // Unlike childrenRecursive, constructing the iterator on a missing path or a file throws
   // Boost's filesystem_error instead of returning an Error.
   EXPECT_THROW(RecursiveDirectoryIterator{FilePath(dir.file("missing"))}, fs::filesystem_error);
   EXPECT_THROW(RecursiveDirectoryIterator{FilePath(dir.file("root/top"))}, fs::filesystem_error);
}

TEST(FilePathOperationsTests, StreamsReadWriteAndAppend)
{
   TempDir dir;
   FilePath file(dir.file("file"));
   std::shared_ptr<std::ostream> pOut;
   ASSERT_EQ("ok", describe(file.open_w(&pOut, true)));
   *pOut << std::string("bin\0ary\n", 8);
   // Releasing the only pointer destroys the stream, closing and flushing the file before it is
   // reopened.
   pOut.reset();

   ASSERT_EQ("ok", describe(file.open_w(&pOut, false)));
   // Appending writes at the end wherever the stream was put.
   pOut->seekp(0);
   *pOut << "more";
   pOut.reset();

   std::shared_ptr<std::istream> pIn;
   ASSERT_EQ("ok", describe(file.open_r(&pIn)));
   std::string content(std::istreambuf_iterator<char>(*pIn), {});
   // 12 bytes: the 8 written first plus the 4 of "more" at the end.
   EXPECT_EQ(std::string("bin\0ary\nmore", 12), content);

   // open_w with true truncates, leaving a size of 0.
   ASSERT_EQ("ok", describe(file.open_w(&pOut, true)));
   pOut.reset();
   EXPECT_EQ(0u, fs::file_size(dir.file("file")));

   // A stream never reaches a child that runs another program.
   ASSERT_EQ("ok", describe(file.open_r(&pIn)));
   ASSERT_EQ("ok", describe(file.open_w(&pOut, false)));
   int checked = 0;
   // Each entry under /proc/self/fd links to the file of one open descriptor; both streams on this
   // file must carry FD_CLOEXEC.
   for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
   {
      if (fs::read_symlink(entry.path()).string() == dir.file("file"))
      {
         int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
         EXPECT_TRUE(flags & FD_CLOEXEC) << entry.path();
         ++checked;
      }
   }
   // Exactly the two open streams are found.
   EXPECT_EQ(2, checked);
}

TEST(FilePathOperationsTests, OpenReportsTheRealCauseAndLeavesTheStream)
{
   TempDir dir;
   fs::create_directories(dir.file("dir"));

   auto pOldIn = std::make_shared<std::istringstream>("old");
   auto pOldOut = std::make_shared<std::ostringstream>();
   // A missing file fails only for reading, since writing creates it (writeCode 0 skips that
   // case); a missing parent, a directory with or without a trailing slash and an empty path fail
   // both ways.
   struct Case
   {
      std::string path;
      int readCode;
      int writeCode;
   } cases[] = {
       {dir.file("missing"), ENOENT, 0},
       {dir.file("missing-dir/f"), ENOENT, ENOENT},
       {dir.file("dir"), EISDIR, EISDIR},
       {dir.file("dir/"), EISDIR, EISDIR},
       {"", ENOENT, ENOENT},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.path);
      // Each pointer starts out holding an earlier stream, to show that a failed open leaves it as
      // it was.
      std::shared_ptr<std::istream> pIn = pOldIn;
      EXPECT_EQ(std::to_string(c.readCode) + " path=" + c.path,
                describe(FilePath(c.path).open_r(&pIn)));
      EXPECT_EQ(pOldIn, pIn);
      if (c.writeCode != 0)
      {
         std::shared_ptr<std::ostream> pOut = pOldOut;
         EXPECT_EQ(std::to_string(c.writeCode) + " path=" + c.path,
                   describe(FilePath(c.path).open_w(&pOut, true)));
         EXPECT_EQ(pOldOut, pOut);
      }
   }
}

TEST(FilePathOperationsTests, PermissionDeniedIsReportedAsSuch)
{
   TempDir dir;
   // Mode 0711 lets others enter dir without listing it, while secret at 0600 and closed at 0700
   // are open only to their owner; walkable at 0755 can be listed but its closed child cannot.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0711));
   const std::string secret = dir.file("secret");
   writeFile(secret, "x");
   ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
   const std::string closed = dir.file("closed");
   fs::create_directories(closed);
   ASSERT_EQ(0, ::chmod(closed.c_str(), 0700));
   const std::string walkable = dir.file("walkable");
   fs::create_directories(walkable + "/closed");
   ASSERT_EQ(0, ::chmod(walkable.c_str(), 0755));
   ASSERT_EQ(0, ::chmod((walkable + "/closed").c_str(), 0700));

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Root passes every permission check, so the child gives root up first.
      if (::geteuid() == 0 && !test::dropToUnprivilegedUser())
         throw std::runtime_error("cannot drop privileges");
      std::shared_ptr<std::istream> pIn;
      std::shared_ptr<std::ostream> pOut;
      std::vector<FilePath> list;
      std::vector<std::string> lines{
          describe(FilePath(secret).open_r(&pIn)),
          describe(FilePath(secret).open_w(&pOut, false)),
          describe(FilePath(closed).children(&list)),
      };
      // The walk lists walkable's closed child at depth 0, then fails entering it with 13
      // (EACCES), naming walkable as path.
      for (const std::string& line : walk(FilePath(walkable)))
         lines.push_back(line);
      RecursiveDirectoryIterator iterator{FilePath(walkable)};
      FilePath entry;
      // The iterator's first next reports the same denial, with a last-path property naming the
      // entry it could not enter.
      lines.push_back(describe(iterator.next(&entry)));
      // Only the owner may set a file's times; a missing path is left alone.
      FilePath(secret).setLastWriteTime(1);
      FilePath(dir.file("missing")).setLastWriteTime(1);
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{"13 path=" + secret, "13 path=" + secret,
                                       "13 path=" + closed, "0:closed", "13 path=" + walkable,
                                       "13 last-path=" + walkable + "/closed"}),
             outcome.lines);
   // Only the call on secret is logged, with EPERM; the missing path produces no entry.
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_TRUE(test::isSystemErrorEntry(outcome.errorEntries[0], EPERM, "path=" + secret,
                                        "setLastWriteTime"))
       << outcome.errorEntries[0];
}

TEST(FilePathOperationsTests, SetLastWriteTimeKeepsTheAccessTime)
{
   TempDir dir;
   writeFile(dir.file("file"), "x");
   // Access time 1000000000 and write time 1100000000 are set first, so any change to the access
   // time would show.
   struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
   ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("file").c_str(), times, 0));

   FilePath(dir.file("file")).setLastWriteTime(1234567890);
   struct stat info;
   ASSERT_EQ(0, ::stat(dir.file("file").c_str(), &info));
   // Only the write time moves, to 1234567890.
   EXPECT_EQ(1234567890, info.st_mtime);
   EXPECT_EQ(1000000000, info.st_atime);
}

TEST(FilePathOperationsTests, TempFilePathIsARandomNameInTheTemporaryDirectory)
{
   TempDir dir;
   fs::create_directories(dir.file("tmp"));
   fs::create_directories(dir.file("rel"));
   writeFile(dir.file("file"), "x");

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // All four variables are cleared so the first choice falls back to /tmp.
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
         ::unsetenv(name);
      std::vector<std::string> lines;
      auto choose = [&] {
         FilePath path("unchanged");
         Error error = FilePath::tempFilePath(&path);
         lines.push_back(describe(error) + " " + path.absolutePath());
      };
      choose();
      ::setenv("TEMPDIR", dir.file("tmp").c_str(), 1);
      choose();
      choose();
      ::setenv("TMPDIR", dir.file("file").c_str(), 1);
      choose();
      ::setenv("TMPDIR", dir.file("missing").c_str(), 1);
      choose();
      if (::chdir(dir.path().c_str()) != 0)
         throw std::runtime_error("chdir");
      ::setenv("TMPDIR", "rel", 1);
      choose();
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(6u, outcome.lines.size());
   const std::string cwd = fs::canonical(dir.path()).string();
   // A name is four groups of four lowercase hex digits joined by dashes.
   const std::string name = "[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}";
   const std::string expected[] = {
       "ok /tmp/" + name,
       "ok " + dir.file("tmp") + "/" + name,
       "ok " + dir.file("tmp") + "/" + name,
       "20 unchanged",
       "20 unchanged",
       "ok " + cwd + "/rel/" + name,
   };
   for (std::size_t i = 0; i < std::size(expected); ++i)
      EXPECT_TRUE(std::regex_match(outcome.lines[i], std::regex(expected[i])))
          << outcome.lines[i] << " !~ " << expected[i];
   EXPECT_NE(outcome.lines[1], outcome.lines[2]);
   // substr(3) strips "ok "; tempFilePath only chooses the name and does not create the file.
   EXPECT_FALSE(fs::exists(outcome.lines[1].substr(3)));
   // None of the choices, including the failing ones, is logged as an error.
   EXPECT_TRUE(outcome.errorEntries.empty());
}

} // namespace
} // namespace core
} // namespace vexmoor
