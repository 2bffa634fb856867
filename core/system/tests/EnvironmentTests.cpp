/*
 * Checks the environment helpers on EnvironmentList: parsing a "name=value" entry, lookups and
 * changes by exact name, copying the process environment, merging changes into it, and adding a
 * directory to PATH in a list, in a string or in the process. Tests that alter the process
 * environment do so in a forked child.
 */
#include <core/system/Environment.hpp>

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include <core/FilePath.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(EnvironmentTests, ParseEnvVarSplitsAtTheFirstEquals)
{
   struct Case
   {
      std::string text;
      bool parsed;
      Pair expected;
   };
   const Case cases[] = {
       {"A=B=C", true, {"A", "B=C"}},  {"A=", true, {"A", ""}},      {"=x", true, {"", "x"}},
       {"AB", false, {"old", "pair"}}, {"", false, {"old", "pair"}},
   };
   for (const Case& c : cases)
   {
      // Starts as {"old", "pair"} so the failing cases show that parseEnvVar leaves its output
      // untouched.
      Pair pair("old", "pair");
      EXPECT_EQ(c.parsed, parseEnvVar(c.text, &pair)) << c.text;
      EXPECT_EQ(c.expected, pair) << c.text;
   }
}

TEST(EnvironmentTests, LookupsAndChangesActOnTheFirstEntryRemovalOnAll)
{
   EnvironmentList list = {{"A", "a"}, {"X", "1"}, {"B", "b"}, {"X", "2"}};
   // X appears twice; lookup returns the first match, "1".
   EXPECT_EQ("1", getenv(list, "X"));

   // Only the first X changes; the later {"X", "2"} stays.
   setenv(&list, "X", "3");
   EXPECT_EQ((EnvironmentList{{"A", "a"}, {"X", "3"}, {"B", "b"}, {"X", "2"}}), list);

   // unsetenv removes every X, and getenv then gives "", just as for an empty value.
   unsetenv(&list, "X");
   EXPECT_EQ((EnvironmentList{{"A", "a"}, {"B", "b"}}), list);
   EXPECT_EQ("", getenv(list, "X"));

   // With no X left, setenv appends a new entry at the end.
   setenv(&list, "X", "4");
   EXPECT_EQ((EnvironmentList{{"A", "a"}, {"B", "b"}, {"X", "4"}}), list);
}

TEST(EnvironmentTests, NamesCompareExactly)
{
   const EnvironmentList list = {{"PATH", "/bin"}, {"", "empty name"}};
   EXPECT_EQ("", getenv(list, "path"));
   EXPECT_EQ("", getenv(list, "PATH "));
   // An empty name is matched like any other, exactly.
   EXPECT_EQ("empty name", getenv(list, ""));
   EXPECT_TRUE(impl::optionIsNamed(list[0], "PATH"));
   EXPECT_FALSE(impl::optionIsNamed(list[0], "Path"));
}

TEST(EnvironmentTests, EnvironmentAppendsTheProcessEntriesInOrder)
{
   EnvironmentList expected = {{"kept", "first"}};
   // Expected list is built by parsing environ the same way, skipping entries without '='; the
   // prefilled "kept" entry shows environment() appends rather than replaces.
   for (char** entry = environ; *entry; ++entry)
   {
      Pair pair;
      if (parseEnvVar(*entry, &pair))
         expected.push_back(pair);
   }

   EnvironmentList list = {{"kept", "first"}};
   environment(&list);
   EXPECT_EQ(expected, list);
   EXPECT_GT(list.size(), 1u);
}

TEST(EnvironmentTests, ModifiedEnvironmentReplacesInPlaceAndAppendsNewNames)
{
   EnvironmentList expected;
   environment(&expected);
   ASSERT_FALSE(getenv(expected, "PATH").empty());
   // PATH keeps its position with the new value; a name not yet present goes last.
   setenv(&expected, "PATH", "/only/here");
   expected.emplace_back("KESTRAD_TEST_NEW", "value");

   EnvironmentList result;
   // getModifiedEnv takes the process environment and applies each pair, so the result should
   // equal the list built above.
   getModifiedEnv({{"PATH", "/only/here"}, {"KESTRAD_TEST_NEW", "value"}}, &result);
   EXPECT_EQ(expected, result);
}

TEST(EnvironmentTests, AddToPathText)
{
   struct Case
   {
      std::string path;
      std::string directory;
      bool prepend;
      std::string expected;
   };
   // Worked cases: an empty path gives just the directory with no colon; an empty directory leaves
   // the path as it was; a directory already present is added again.
   const Case cases[] = {
       {"/usr/bin", "/opt/x/bin", true, "/opt/x/bin:/usr/bin"},
       {"/usr/bin", "/opt/x/bin", false, "/usr/bin:/opt/x/bin"},
       {"", "/opt/x/bin", true, "/opt/x/bin"},
       {"", "/opt/x/bin", false, "/opt/x/bin"},
       {"/usr/bin", "", true, "/usr/bin"},
       {"/usr/bin", "/usr/bin", false, "/usr/bin:/usr/bin"},
   };
   for (const Case& c : cases)
   {
      std::string path = c.path;
      addToPath(&path, c.directory, c.prepend);
      EXPECT_EQ(c.expected, path) << c.path << " + " << c.directory << " " << c.prepend;
   }
}

TEST(EnvironmentTests, AddToPathList)
{
   EnvironmentList list = {{"A", "a"}};
   // Without a PATH entry, one holding just the directory is appended.
   addToPath(&list, "/opt/x/bin", true);
   EXPECT_EQ((EnvironmentList{{"A", "a"}, {"PATH", "/opt/x/bin"}}), list);

   list = {{"PATH", "/usr/bin"}, {"B", "b"}};
   addToPath(&list, "/opt/x/bin", false);
   EXPECT_EQ((EnvironmentList{{"PATH", "/usr/bin:/opt/x/bin"}, {"B", "b"}}), list);
}

TEST(EnvironmentTests, AddToSystemPathChangesTheProcessPath)
{
   // The process environment is shared state: change it in a child only.
   const int status = test::runInChild([] {
      system::setenv("PATH", "/usr/bin");
      addToSystemPath(FilePath("/opt/x/bin"), true);
      if (system::getenv("PATH") != "/opt/x/bin:/usr/bin")
         return 1;
      addToSystemPath(FilePath("/opt/y/bin"), false);
      if (system::getenv("PATH") != "/opt/x/bin:/usr/bin:/opt/y/bin")
         return 2;
      system::unsetenv("PATH");
      // With PATH unset, appending yields just the directory, no leading colon.
      addToSystemPath(FilePath("/opt/x/bin"), false);
      if (system::getenv("PATH") != "/opt/x/bin")
         return 3;
      return 0;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
