/*
 * Tests the shell quoting helpers in two ways: by running their output through /bin/sh with popen
 * and checking that printf receives the original bytes, and by comparing the strings they build
 * with expected text. hostileArguments supplies the inputs for the round-trip tests, and
 * shellOutput runs one command line and collects its standard output and exit status. The string
 * tests fix escape's double-quoted form and when ShellCommand leaves a program name bare. They
 * also cover how a quoting mode set with the stream operator applies to later text arguments, and
 * the exact shape of the join and redirection helpers.
 */
#include <core/system/ShellUtils.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace vexmoor {
namespace core {
namespace shell_utils {
namespace {

// Arguments that a careless quoting lets the shell expand, split, continue
// or decorate with a backslash.
const std::vector<std::string>& hostileArguments()
{
   // Built once on the first call and shared by both round-trip tests. The empty string is
   // included because an unquoted empty word would vanish from the command line.
   static const std::vector<std::string> s_args = {
       "",
       "plain",
       "a!b",
       "!",
       "\\!",
       "!!",
       "line1\nline2",
       "\n",
       "trailing newline\n",
       "\\",
       "trailing\\",
       "\\n",
       "\\\\",
       "\\\n",
       "\"",
       "\"quoted\"",
       "'",
       "it's",
       "$HOME",
       "${PATH}",
       "$(echo injected)",
       "`echo injected`",
       "\\$HOME",
       "$",
       "a  b\tc",
       " ",
       "*",
       "?[a-z]",
       "~",
       "~root",
       "; echo injected | cat > /dev/null & (x) <y",
       "#comment",
       "-n",
       "--",
       "ünïcødé ✓ 日本",
       "\xff\xfe invalid utf-8",
       "\x01\x1b[0m\x7f",
   };
   return s_args;
}

// What /bin/sh hands the program: the bytes printf writes for each argument.
std::string shellOutput(const std::string& command, int* pExitStatus)
{
   // popen runs the command through /bin/sh -c, and mode "r" reads the shell's standard output. On
   // failure the returned text matches no argument, so the test fails instead of crashing. The
   // exit status is left untouched, which is why callers preset it to -1.
   FILE* pipe = ::popen(command.c_str(), "r");
   if (!pipe)
      return "popen failed";
   std::string output;
   char buffer[512];
   std::size_t count;
   // Reads until fread returns 0 and appends by count, so trailing newlines survive; command
   // substitution would strip them.
   while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      output.append(buffer, count);
   // pclose waits for the shell and returns its wait status. A shell ended by a signal is reported
   // as -1.
   const int status = ::pclose(pipe);
   *pExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return output;
}

TEST(ShellUtilsTests, EscapedArgumentsReachTheProgramUnchanged)
{
   for (const std::string& arg : hostileArguments())
   {
      int exitStatus = -1;
      // printf %s writes its argument with no newline and no escape processing, so the output must
      // equal the argument byte for byte. The failure message shows the escaped form.
      const std::string output = shellOutput("printf %s " + escape(arg), &exitStatus);
      EXPECT_EQ(0, exitStatus) << escape(arg);
      EXPECT_EQ(arg, output) << escape(arg);
   }
}

TEST(ShellUtilsTests, ShellCommandArgumentsReachTheProgramAsSeparateWords)
{
   // Each argument framed by "<" and ">": a split or merged word shows.
   ShellCommand command("printf");
   // The format goes first. printf reuses it for each remaining argument, so every argument yields
   // "<arg>", and an empty one yields "<>".
   command << "<%s>";
   std::string expected;
   for (const std::string& arg : hostileArguments())
   {
      command << arg;
      expected += "<" + arg + ">";
   }
   // A FilePath must stay one word without $x being expanded, and an int arrives as its decimal
   // text.
   command << FilePath("/tmp/a b/$x") << -12;
   expected += "</tmp/a b/$x><-12>";

   int exitStatus = -1;
   EXPECT_EQ(expected, shellOutput(command.string(), &exitStatus));
   EXPECT_EQ(0, exitStatus);
}

TEST(ShellUtilsTests, EscapeMarksOnlyTheFourCharactersSpecialInDoubleQuotes)
{
   // Only the double quote, dollar, backquote and backslash gain a backslash. The exclamation
   // mark, newline, semicolon and pipe stay as they are inside the quotes.
   const std::pair<std::string, std::string> cases[] = {
       {"", "\"\""},
       {"plain text", "\"plain text\""},
       {"a\"b$c`d", "\"a\\\"b\\$c\\`d\""},
       {"back\\slash", "\"back\\\\slash\""},
       {"a!b\nc", "\"a!b\nc\""},
       {"it's; x > y | z &", "\"it's; x > y | z &\""},
       {"ünïcødé", "\"ünïcødé\""},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, escape(c.first)) << c.first;

   // The FilePath overload quotes the path string the same way.
   EXPECT_EQ("\"/tmp/a \\$b\"", escape(FilePath("/tmp/a $b")));
}

TEST(ShellUtilsTests, ProgramGoesInBareOnlyWhenMadeOfLetters)
{
   // Digits, a slash, a dash or an empty name all force quotes. The empty name becomes "" so that
   // the command still has a word.
   const std::pair<std::string, std::string> cases[] = {
       {"rrdtool", "rrdtool"},
       {"RRDtool", "RRDtool"},
       {"/usr/bin/rrdtool", "\"/usr/bin/rrdtool\""},
       {"rrdtool2", "\"rrdtool2\""},
       {"rrd-tool", "\"rrd-tool\""},
       {"", "\"\""},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, ShellCommand(c.first).string()) << c.first;
}

TEST(ShellUtilsTests, EscapeModeAppliesToTheTextArgumentsAfterIt)
{
   ShellCommand command("cmd");
   // The default quotes "a b". After QuotePathsOnly, "$x *" goes in raw and the shell would expand
   // it, while the FilePath is still quoted. After QuoteAllArguments, "c" and "-" are quoted
   // again. The numbers -5 and 42 stay bare in both modes.
   command << "a b" << QuotePathsOnly << "$x *" << FilePath("/p q") << QuoteAllArguments << "c"
           << "-" << -5 << 42;
   EXPECT_EQ("cmd \"a b\" $x * \"/p q\" \"c\" \"-\" -5 42", command.string());

   // maybeEscape follows whichever mode is current, so the same text gives a different result
   // before and after the switch.
   EXPECT_EQ("\"x\"", command.maybeEscape("x"));
   command << QuotePathsOnly;
   EXPECT_EQ("x", command.maybeEscape("x"));
}

TEST(ShellUtilsTests, ListsAppendEachElement)
{
   ShellCommand command("ls");
   // Each element of a string or FilePath vector becomes its own argument, quoted as a single one
   // would be.
   command << std::vector<std::string>{"a", "b c"}
           << std::vector<FilePath>{FilePath("/x"), FilePath("/y z")};
   EXPECT_EQ("ls \"a\" \"b c\" \"/x\" \"/y z\"", command.string());

   // The copy is independent: appending to it leaves the original's string unchanged.
   ShellCommand copy = command;
   copy << "more";
   EXPECT_EQ("ls \"a\" \"b c\" \"/x\" \"/y z\"", command.string());
}

TEST(ShellUtilsTests, JoinsAndRedirections)
{
   // join, join_and and pipe place their operands as given. join_or and the redirections wrap
   // theirs in parentheses, so a compound operand such as "a; b" is redirected as a whole,
   // including when the helpers are nested.
   const std::pair<std::string, std::string> cases[] = {
       {join("a", "b"), "a; b"},
       {join_and("a", "b"), "a && b"},
       {join_or("a", "b"), "(a) || (b)"},
       {pipe("a", "b"), "a | b"},
       {sendStdErrToStdOut("a"), "(a) 2>&1"},
       {sendAllOutputToNull("a"), "(a) > /dev/null 2>&1"},
       {sendStdErrToNull("a"), "(a) 2> /dev/null"},
       {sendNullToStdIn("a"), "(a) < /dev/null"},
       {sendNullToStdIn(sendStdErrToNull("a; b")), "((a; b) 2> /dev/null) < /dev/null"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, c.first);
}

TEST(ShellUtilsTests, DevNullIsOneObject)
{
   // Equal addresses across calls show that devnull returns a reference to a single object.
   EXPECT_EQ(&devnull(), &devnull());
   EXPECT_EQ("/dev/null", devnull().absolutePath());
}

TEST(ShellUtilsTests, ShellArgsKeepsArgumentsUnquoted)
{
   ShellArgs args;
   // The words are kept for an argument vector rather than a command line, so nothing is quoted.
   // Ints become decimal text, and the empty string keeps its own element.
   args << "a b" << 42 << -1 << FilePath("/x $y") << std::vector<std::string>{"\"", ""}
        << std::vector<FilePath>{FilePath("/p")};
   EXPECT_EQ((std::vector<std::string>{"a b", "42", "-1", "/x $y", "\"", "", "/p"}), args.args());
}

} // namespace
} // namespace shell_utils
} // namespace core
} // namespace vexmoor
