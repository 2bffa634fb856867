/*
 * Tests FilePath in two layers: first as pure text (what is stored, name parts, extension
 * matching, ordering, joining, containment), then as queries on real entries made in a TempDir.
 * Tests that change the process or read the log run their lambda in a child through
 * runInChildCapturingLog. The child returns an exit status, the strings the lambda returned, and
 * the error entries the log received. These tests pin down which failures are logged, which are
 * returned as an Error, and which stay silent.
 */
#include <core/FilePath.hpp>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

using test::ChildOutcome;
using test::TempDir;

void writeFile(const std::string& path, const std::string& content)
{
   // The temporary stream is destroyed at the end of this statement, which flushes and closes the
   // file before any later step reads it or changes its time.
   std::ofstream(path) << content;
}

TEST(FilePathTests, TextIsKeptAsGivenUpToTheFirstNul)
{
   FilePath empty;
   EXPECT_TRUE(empty.empty());
   EXPECT_EQ("", empty.absolutePath());

   // The last case builds a six-byte string with an embedded NUL through the length constructor.
   // Only "/a/b" is kept. The other cases show that doubled slashes, trailing slashes and dot
   // elements are stored without normalizing.
   struct Case
   {
      std::string text;
      std::string stored;
   } cases[] = {
       {"rel/x", "rel/x"},
       {"/a//b/", "/a//b/"},
       {"./a/../b", "./a/../b"},
       {std::string("/a/b\0c", 6), "/a/b"},
   };
   for (const Case& c : cases)
   {
      FilePath path(c.text);
      // absolutePath, absolutePathNative and stream output must all give the same stored text, so
      // none of them resolves against the current directory.
      EXPECT_EQ(c.stored, path.absolutePath());
      EXPECT_EQ(c.stored, path.absolutePathNative());
      EXPECT_FALSE(path.empty());
      std::ostringstream os;
      os << path;
      EXPECT_EQ(c.stored, os.str());
   }
}

TEST(FilePathTests, NamePartsComeFromTheTextAlone)
{
   // Name parts work like element iteration. A trailing slash yields a final "." element: "/a/b/"
   // has filename "." and parent "/a/b". A leading-dot name such as ".Rprofile" counts entirely as
   // extension, with an empty stem. "/" has an empty parent. isHidden is true exactly when the
   // filename begins with '.', which includes "." and "..".
   struct Case
   {
      const char* text;
      const char* filename;
      const char* extension;
      const char* stem;
      const char* parent;
      bool hidden;
   } cases[] = {
       {"", "", "", "", "", false},
       {"/a/b", "b", "", "b", "/a", false},
       {"/a/b/", ".", "", ".", "/a/b", true},
       {"/a//b", "b", "", "b", "/a", false},
       {"/a", "a", "", "a", "/", false},
       {"/", "/", "", "/", "", false},
       {"plain", "plain", "", "plain", "", false},
       {"dir/archive.tar.gz", "archive.tar.gz", ".gz", "archive.tar", "dir", false},
       {"/home/u/.Rprofile", ".Rprofile", ".Rprofile", "", "/home/u", true},
       {"x.", "x.", ".", "x", "", false},
       {"a/..", "..", "", "..", "a", true},
       {"a/.", ".", "", ".", "a", true},
       {"/a.b/c", "c", "", "c", "/a.b", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.text);
      FilePath path(c.text);
      EXPECT_EQ(c.filename, path.filename());
      EXPECT_EQ(c.extension, path.extension());
      EXPECT_EQ(c.stem, path.stem());
      EXPECT_EQ(c.parent, path.parent().absolutePath());
      EXPECT_EQ(c.hidden, path.isHidden());
      // None of these text-only paths, including the empty one, is reported as a junction.
      EXPECT_FALSE(path.isJunction());
   }
}

TEST(FilePathTests, ExtensionMatchingIsExactOrAgainstTheLoweredExtension)
{
   // hasExtension compares the argument with extension() exactly, dot included, so "txt" fails.
   // hasExtensionLowerCase compares it with the lowered extension, so an upper-case argument like
   // ".TXT" never matches. Only the last part is the extension, so ".tar.gz" never matches. A path
   // with no extension matches the empty argument.
   struct Case
   {
      const char* text;
      const char* argument;
      bool hasExtension;
      bool hasExtensionLowerCase;
   } cases[] = {
       {"a.txt", ".txt", true, true},         {"a.txt", "txt", false, false},
       {"a.TXT", ".txt", false, true},        {"a.TXT", ".TXT", true, false},
       {"a.tar.gz", ".tar.gz", false, false}, {"a", "", true, true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.text) + " " + c.argument);
      FilePath path(c.text);
      EXPECT_EQ(c.hasExtension, path.hasExtension(c.argument));
      EXPECT_EQ(c.hasExtensionLowerCase, path.hasExtensionLowerCase(c.argument));
   }
   // Lowering touches only letters: '-', '_' and digits pass through unchanged.
   EXPECT_EQ(".tar-gz_1", FilePath("x.TaR-Gz_1").extensionLowerCase());
   // Only A to Z change: bytes above 127 are left alone.
   EXPECT_EQ(".\xc4"
             "b",
             FilePath("x.\xC4"
                      "B")
                 .extensionLowerCase());
}

TEST(FilePathTests, ComparisonsGoElementByElement)
{
   // Comparison works per element, so the empty element in "/a//b" vanishes and it equals "/a/b".
   // A trailing slash adds a "." element, so "/a/b/" sorts after "/a/b". The root element makes
   // "/a/b" sort before "a/b". "/B" precedes "/a" because the comparison is case-sensitive and 'B'
   // < 'a'. For "/a-b" against "/a/b", the element "a" is a prefix of "a-b", so "/a/b" comes
   // first.
   struct Case
   {
      const char* a;
      const char* b;
      bool equal;
      bool aBeforeB;
   } cases[] = {
       {"/a//b", "/a/b", true, false}, {"/a/b/", "/a/b", false, false},
       {"/a/b", "/a/b/", false, true}, {"/a/b", "/a/b/c", false, true},
       {"a/b", "/a/b", false, false},  {"/a/b", "a/b", false, true},
       {"/B", "/a", false, true},      {"/a-b", "/a/b", false, false},
       {"", "", true, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
      FilePath a(c.a);
      FilePath b(c.b);
      EXPECT_EQ(c.equal, a == b);
      EXPECT_EQ(!c.equal, a != b);
      EXPECT_EQ(c.aBeforeB, a < b);
   }
}

TEST(FilePathTests, CaseBlindOrderIsStrict)
{
   struct Case
   {
      const char* a;
      const char* b;
      bool aBeforeB;
   } cases[] = {
       {"/A", "/b", true},
       {"/b", "/A", false},
       {"/a", "/A", false},
       {"/A", "/a", false},
       // Whole texts, not elements: '-' sorts before '/'.
       {"/a-b", "/a/b", true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
      // compareAbsolutePathNoCase is a strict less-than: "/a" and "/A" are each not before the
      // other, and the whole text is compared, so '-' (below '/') puts "/a-b" first.
      EXPECT_EQ(c.aBeforeB, compareAbsolutePathNoCase(FilePath(c.a), FilePath(c.b)));
   }
}

TEST(FilePathTests, ChildPathAndCompleteBelowAnAbsoluteBase)
{
   // complete with an absolute name returns that name alone. childPath refuses such names, which a
   // separate test covers, so the loop checks childPath only for names without a leading slash.
   // Joining "/a/" and "x" gives no doubled slash, an empty name returns the base, and dot
   // elements are kept.
   struct Case
   {
      const char* base;
      const char* name;
      const char* child;
      const char* completed;
   } cases[] = {
       {"/a", "x/y", "/a/x/y", "/a/x/y"},
       {"/a/", "x", "/a/x", "/a/x"},
       {"/a", "", "/a", "/a"},
       {"/a", "../b/./c", "/a/../b/./c", "/a/../b/./c"},
       {"/a", "x/", "/a/x/", "/a/x/"},
       {"/a", "/etc", "", "/etc"},
       {"/", "x", "/x", "/x"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.base) + " + " + c.name);
      FilePath base(c.base);
      EXPECT_EQ(c.completed, base.complete(c.name).absolutePath());
      if (c.name[0] != '/')
      {
         EXPECT_EQ(c.child, base.childPath(c.name).absolutePath());
      }
   }
}

TEST(FilePathTests, ChildPathRefusesANameWithARootAndAnswersAnEmptyPath)
{
   TempDir dir;
   // "//host/share" begins with a slash, so it is treated as rooted just like "/etc".
   for (const char* name : {"/etc", "//host/share"})
   {
      SCOPED_TRACE(name);
      ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
         FilePath child = FilePath("/a").childPath(name);
         return std::vector<std::string>{child.empty() ? "empty" : child.absolutePath()};
      });
      // The single-argument childPath answers an empty path and logs exactly one ENOENT entry
      // naming childPath. That entry carries both the base and the refused name as path
      // properties.
      ASSERT_EQ(0, outcome.status);
      EXPECT_EQ(std::vector<std::string>{"empty"}, outcome.lines);
      ASSERT_EQ(1u, outcome.errorEntries.size());
      EXPECT_TRUE(test::isSystemErrorEntry(outcome.errorEntries[0], ENOENT,
                                           "path=/a, path=" + std::string(name), "childPath"))
          << outcome.errorEntries[0];
   }
}

// The form for names from peers: every failure comes back, empty path and
// all, and nothing reaches the log.
TEST(FilePathTests, ChildPathReturnsItsFailureInsteadOfLoggingIt)
{
   TempDir dir;
   struct Case
   {
      const char* base;
      const char* name;
      const char* expected; // "<child>|<code>|<properties>"
   };
   const Case cases[] = {
       {"/a", "x/y", "/a/x/y|0|"},
       {"/a/", "x", "/a/x|0|"},
       {"/a", "", "/a|0|"},
       {"/a", "/etc", "|2|path=/a path=/etc "},
       {"/a", "//host/share", "|2|path=/a path=//host/share "},
       // Below a relative base whose current directory is gone.
       {"logs", "x", "|2|path=logs path=x "},
       {"logs", "", "logs|0|"},
   };
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Creating a directory, entering it and then removing it leaves the child with a current
      // directory that no longer exists. Resolving a relative base then fails with ENOENT. Doing
      // this inside the child leaves the test process's own directory alone.
      const std::string gone = dir.file("gone");
      if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 ||
          ::rmdir(gone.c_str()) != 0)
         throw std::runtime_error("cannot lose the current directory");
      std::vector<std::string> lines;
      for (const Case& c : cases)
      {
         // Starting from a non-empty value shows that every call overwrites the out-parameter. On
         // failure it is left empty rather than left over.
         FilePath child("left over");
         const Error error = FilePath(c.base).childPath(c.name, &child);
         std::string properties;
         for (const Error::Property& property : error.properties())
            properties += property.first + "=" + property.second + " ";
         // Each line has the form child|code|properties, where code 2 is ENOENT. A relative base
         // with an empty name still succeeds and answers "logs" unresolved, because nothing has to
         // be joined against the missing current directory.
         lines.push_back(child.absolutePath() + "|" + std::to_string(error.code().value()) + "|" +
                         properties);
      }
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(std::size(cases), outcome.lines.size());
   for (std::size_t i = 0; i < outcome.lines.size(); ++i)
      EXPECT_EQ(cases[i].expected, outcome.lines[i]) << cases[i].base << " + " << cases[i].name;
   EXPECT_TRUE(outcome.errorEntries.empty()) << outcome.errorEntries.front();
}

TEST(FilePathTests, RelativeBaseResolvesAgainstTheCurrentDirectory)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Working from the temp directory makes the relative base "logs" resolve below it.
      if (::chdir(dir.path().c_str()) != 0)
         throw std::runtime_error("chdir");
      FilePath logs("logs");
      return std::vector<std::string>{
          logs.childPath("x").absolutePath(),
          logs.complete("").absolutePath(),
          logs.childPath("").absolutePath(),
          FilePath().complete("y").absolutePath(),
      };
   });
   ASSERT_EQ(0, outcome.status);
   // The current directory is reported with every link resolved.
   const std::string cwd = boost::filesystem::canonical(dir.path()).string();
   // childPath("x") and complete("") of a relative base both resolve against the current
   // directory. childPath("") returns the base text unresolved. An empty FilePath completed with
   // "y" yields cwd + "/y".
   std::vector<std::string> expected{cwd + "/logs/x", cwd + "/logs", "logs", cwd + "/y"};
   EXPECT_EQ(expected, outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST(FilePathTests, CompleteOfARelativeBaseWithoutCurrentDirectoryLogsAndAnswersTheBase)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      const std::string gone = dir.file("gone");
      if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 ||
          ::rmdir(gone.c_str()) != 0)
         throw std::runtime_error("cannot lose the current directory");
      return std::vector<std::string>{FilePath("logs").complete("x").absolutePath(),
                                      FilePath("/abs").complete("x").absolutePath()};
   });
   ASSERT_EQ(0, outcome.status);
   // Without a current directory, complete on the relative base logs ENOENT and returns "logs"
   // unchanged. The absolute base "/abs" needs no current directory, so only one entry is logged.
   EXPECT_EQ((std::vector<std::string>{"logs", "/abs/x"}), outcome.lines);
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_TRUE(
       test::isSystemErrorEntry(outcome.errorEntries[0], ENOENT, "path=logs, path=x", "complete"))
       << outcome.errorEntries[0];
}

TEST(FilePathTests, RelativePathAndIsWithin)
{
   // Containment works per element, not by text prefix: "/ab" is not within "/a". A parent with a
   // trailing slash ("/a/") ends in a "." element that "/a/b/c" lacks, so it fails. An empty
   // parent contains any path, which is returned whole. Equal paths are within each other, with
   // relative text "". "/a/b/" relative to "/a" gives "b/." because of its trailing element.
   struct Case
   {
      const char* path;
      const char* parent;
      const char* relative;
      bool within;
   } cases[] = {
       {"/a/b/c", "/a", "b/c", true}, {"/a/b/c", "/a/b/c", "", true}, {"/a/b/c", "/x", "", false},
       {"/a/b/c", "/a/", "", false},  {"/a/b/c", "", "/a/b/c", true}, {"/a/b/", "/a", "b/.", true},
       {"/a//b", "/a", "b", true},    {"/a/b/c", "b/c", "", false},   {"a/b", "a", "b", true},
       {"/ab", "/a", "", false},      {"/a", "/a", "", true},         {"/a", "/a/b", "", false},
       {"", "/a", "", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.path) + " in " + c.parent);
      FilePath path(c.path);
      FilePath parent(c.parent);
      EXPECT_EQ(c.relative, path.relativePath(parent));
      EXPECT_EQ(c.within, path.isWithin(parent));
   }
}

TEST(FilePathTests, IsRootPathMeansBeginsWithASlash)
{
   // Only the first character matters, so "//host" counts as a root path and the empty string does
   // not.
   EXPECT_TRUE(FilePath::isRootPath("/"));
   EXPECT_TRUE(FilePath::isRootPath("/usr"));
   EXPECT_TRUE(FilePath::isRootPath("//host"));
   EXPECT_FALSE(FilePath::isRootPath("usr"));
   EXPECT_FALSE(FilePath::isRootPath("./usr"));
   EXPECT_FALSE(FilePath::isRootPath(""));
}

// One line per path: exists, isDirectory, isSymlink, size, lastWriteTime.
std::string describe(const FilePath& path)
{
   // The three booleans stream as 1 or 0 with no separator. For example, "101" means the path
   // exists, is not a directory and is a symlink.
   std::ostringstream os;
   os << path.exists() << path.isDirectory() << path.isSymlink() << " " << path.size() << " "
      << path.lastWriteTime();
   return os.str();
}

TEST(FilePathTests, QueriesOnRealEntriesLogNothingForMissingOnes)
{
   TempDir dir;
   // A fixed modification time set on both the file and the directory gives lastWriteTime a known
   // value to compare.
   const std::time_t mtime = 1000000000;
   writeFile(dir.file("file"), "12345");
   boost::filesystem::last_write_time(dir.file("file"), mtime);
   boost::filesystem::create_directory(dir.file("sub"));
   boost::filesystem::last_write_time(dir.file("sub"), mtime);
   boost::filesystem::create_symlink(dir.file("file"), dir.file("link-to-file"));
   boost::filesystem::create_symlink(dir.file("sub"), dir.file("link-to-sub"));
   boost::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));

   struct Case
   {
      std::string path;
      std::string description;
   } cases[] = {
       {dir.file("file"), "100 5 1000000000"},
       {dir.file("sub"), "110 0 1000000000"},
       {dir.file("sub/"), "110 0 1000000000"},
       {dir.file("link-to-file"), "101 5 1000000000"},
       {dir.file("link-to-sub"), "111 0 1000000000"},
       {dir.file("dangling"), "000 0 0"},
       {dir.file("missing"), "000 0 0"},
       {dir.file("file/below-a-file"), "000 0 0"},
       {"", "000 0 0"},
   };

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      std::vector<std::string> lines;
      for (const Case& c : cases)
         lines.push_back(describe(FilePath(c.path)) + " " +
                         std::to_string(FilePath::exists(c.path)));
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(std::size(cases), outcome.lines.size());
   for (std::size_t i = 0; i < std::size(cases); ++i)
   {
      // The static exists must agree with the member's exists flag, the first digit of the
      // description.
      const std::string staticExists = cases[i].description[0] == '1' ? " 1" : " 0";
      EXPECT_EQ(cases[i].description + staticExists, outcome.lines[i]) << cases[i].path;
   }
   for (const std::string& entry : outcome.errorEntries)
      ADD_FAILURE() << "unexpected log entry: " << entry;
}

TEST(FilePathTests, QueryFailuresAreLoggedWithTheOperatingSystemCodeAndPath)
{
   TempDir dir;
   // Two links naming each other make every lookup through them fail with ELOOP. The 300-character
   // element is expected to fail with ENAMETOOLONG.
   boost::filesystem::create_symlink(dir.file("loop-b"), dir.file("loop-a"));
   boost::filesystem::create_symlink(dir.file("loop-a"), dir.file("loop-b"));
   const std::string loop = dir.file("loop-a");
   const std::string tooLong = dir.file(std::string(300, 'n'));

   struct Case
   {
      std::string path;
      int code;
   } cases[] = {{loop, ELOOP}, {tooLong, ENAMETOOLONG}};
   for (const Case& c : cases)
   {
      ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
         FilePath path(c.path);
         return std::vector<std::string>{describe(path) + " " +
                                         std::to_string(FilePath::exists(c.path))};
      });
      ASSERT_EQ(0, outcome.status);
      EXPECT_EQ(std::vector<std::string>{"000 0 0 0"}, outcome.lines);
      // Every member query but size() looks first with exists(), which logs
      // once; size() looks once on its own; the static exists logs its own.
      ASSERT_EQ(6u, outcome.errorEntries.size()) << c.path;
      // The six entries are: exists, isDirectory, isSymlink and lastWriteTime each log once
      // through exists (four), size logs once on its own (five), and the static exists logs once
      // (six). Exactly one of them may mention size.
      int fromSize = 0;
      for (const std::string& entry : outcome.errorEntries)
      {
         const bool ofSize = test::isSystemErrorEntry(entry, c.code, "path=" + c.path, "size");
         fromSize += ofSize ? 1 : 0;
         EXPECT_TRUE(ofSize || test::isSystemErrorEntry(entry, c.code, "path=" + c.path, "exists"))
             << entry;
      }
      EXPECT_EQ(1, fromSize);
   }
}

TEST(FilePathTests, PermissionDeniedIsSilentForTheMemberButLoggedForTheStaticExists)
{
   TempDir dir;
   const std::string locked = dir.file("locked");
   const std::string inside = locked + "/x";
   // Mode 0711 on the temp directory lets the unprivileged child search it. Mode 0 on "locked"
   // then makes any lookup of a name inside it fail with EACCES.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0711));
   boost::filesystem::create_directory(locked);
   writeFile(inside, "x");
   ASSERT_EQ(0, ::chmod(locked.c_str(), 0));

   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      // Root passes every permission check, so the child gives root up first.
      if (::geteuid() == 0 && !test::dropToUnprivilegedUser())
         throw std::runtime_error("cannot drop privileges");
      FilePath path(inside);
      std::vector<std::string> lines;
      lines.push_back(describe(path));
      lines.push_back(std::to_string(FilePath(locked).isDirectory()));
      lines.push_back("static " + std::to_string(FilePath::exists(inside)));
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   // Member queries on the entry inside "locked" all read as absent and stay silent. "locked"
   // itself is still a directory because statting it needs only search permission on its parent.
   // Only the static exists logs, giving one EACCES entry; the chmod afterward restores access to
   // "locked".
   EXPECT_EQ((std::vector<std::string>{"000 0 0", "1", "static 0"}), outcome.lines);
   ASSERT_EQ(1u, outcome.errorEntries.size());
   EXPECT_TRUE(test::isSystemErrorEntry(outcome.errorEntries[0], EACCES, "path=" + inside, ""))
       << outcome.errorEntries[0];
   ::chmod(locked.c_str(), 0700);
}

TEST(FilePathTests, EquivalenceFollowsLinksAndNeedsExistingFiles)
{
   TempDir dir;
   writeFile(dir.file("file"), "same");
   writeFile(dir.file("twin"), "same");
   boost::filesystem::create_hard_link(dir.file("file"), dir.file("hard"));
   boost::filesystem::create_symlink(dir.file("file"), dir.file("soft"));

   // Hard links and symlinks to one file are equivalent, and so is "./file". A twin with the same
   // content is not. A missing file is not equivalent even to itself, and neither are two empty
   // paths.
   struct Case
   {
      std::string a;
      std::string b;
      bool equivalent;
   } cases[] = {
       {dir.file("file"), dir.file("hard"), true},
       {dir.file("file"), dir.file("soft"), true},
       {dir.file("file"), dir.file("./file"), true},
       {dir.file("file"), dir.file("twin"), false},
       {dir.file("missing"), dir.file("missing"), false},
       {dir.file("file"), dir.file("missing"), false},
       {"", "", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.a + " vs " + c.b);
      EXPECT_EQ(c.equivalent, FilePath(c.a).isEquivalentTo(FilePath(c.b)));
   }
}

TEST(FilePathTests, ErrorTakesThePathText)
{
   Error error = systemError(EIO, ERROR_LOCATION);
   // addProperty takes a FilePath and stores its text as given: absolute, relative and empty
   // alike.
   error.addProperty("path", FilePath("/var/log/x"));
   error.addProperty("target-path", FilePath("rel/y"));
   error.addProperty("other", FilePath());
   EXPECT_EQ((Error::Properties{{"path", "/var/log/x"}, {"target-path", "rel/y"}, {"other", ""}}),
             error.properties());

   ErrorLocation location = ERROR_LOCATION;
   // fileNotFoundError yields ENOENT in the system category, with one path property, and keeps the
   // location it was given.
   Error notFound = fileNotFoundError(FilePath("/no/such"), location);
   EXPECT_TRUE(notFound);
   EXPECT_EQ(boost::system::error_code(ENOENT, boost::system::system_category()), notFound.code());
   EXPECT_EQ((Error::Properties{{"path", "/no/such"}}), notFound.properties());
   EXPECT_EQ(location, notFound.location());
}

} // anonymous namespace
} // namespace core
} // namespace vexmoor
