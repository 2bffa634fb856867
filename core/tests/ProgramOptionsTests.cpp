/*
 * Tests the option reader `read` and the error reporting of the core program-options code by
 * running each call in a child whose standard output and error go to files in a temporary
 * directory. `describe` builds option groups that store into a `Values` struct, and `Feature` bits
 * add required, file-only or positional options. `runRead` prepares the child: it changes
 * directory, redirects output, installs a log writer that writes to a file, may drop privileges,
 * builds argv and calls `read`. The child then writes a result file of "status", "value" and
 * "unrecognized" lines, which the parent parses into an `Outcome` together with the log, stdout
 * and stderr. Each test compares that `Outcome` with the exit flag, exit code, help flag, values
 * and exact messages it expects.
 */
#include <core/ProgramOptions.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <gtest/gtest.h>

#include <core/LogRegistry.hpp>
#include <core/LogWriter.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace program_options {
namespace {

namespace po = boost::program_options;

// Option sets that a test adds to the base description.
enum Feature : unsigned
{
   // Each feature is a distinct bit, so tests combine them with |, and describe() tests each bit
   // with &; for example, kRequired | kConfigOnlyKey is 3 and adds both sets.
   kRequired = 1,         // "first" and "second", without defaults, in both groups
   kConfigOnlyKey = 2,    // "key", without default, in the configuration-file group only
   kPositionalTarget = 4, // "target" on the command line, also as the one positional name
};

// Options store into these fields through po::value<T>(&field), so a Values object must outlive
// the parse; runRead prints every field back as text.
struct Values
{
   std::string host;
   int port = 0;
   bool verbose = false;
   int level = 0;
   std::string first;
   std::string second;
   std::string key;
   std::string target;
};

// Lets a test make a caller's notifier fail in each way the reader handles.
void checkLevel(int level)
{
   // Only -1, -2 and -3 throw, so any other level passes, including the default 0; the failure
   // test expects these to be reported as the plain message, as "Unexpected exception: level out
   // of range", and as "Unknown exception".
   if (level == -1)
      throw po::error("level must not be negative");
   if (level == -2)
      throw std::runtime_error("level out of range");
   if (level == -3)
      throw 42;
}

// Every option added here stores through a pointer into v; the features bitmask decides which
// extra options join the base "monitor" group.
void describe(OptionsDescription& description, Values& v, unsigned features)
{
   po::options_description monitor("monitor");
   // clang-format off
   monitor.add_options()
      ("host", po::value<std::string>(&v.host)->default_value("localhost"), "host to watch")
      ("port", po::value<int>(&v.port)->default_value(8080), "port to watch")
      ("verbose", po::value<bool>(&v.verbose)->default_value(false), "log more")
      ("level", po::value<int>(&v.level)->default_value(0)->notifier(checkLevel), "detail level");
   // These have no default, so they stay empty unless given; the required-value check reports only
   // the first one missing in declared order, "first" before "second".
   if (features & kRequired)
      monitor.add_options()
         ("first", po::value<std::string>(&v.first), "first required")
         ("second", po::value<std::string>(&v.second), "second required");
   // clang-format on
   description.commandLineOptions.add(monitor);
   // The same group goes into the file set as well, so host, port, verbose and level are accepted
   // both on the command line and in the file.
   description.configFileOptions.add(monitor);

   // "key" joins only the file set: the help test expects no "--key" line, and a file without it
   // makes the required-value check name the config file.
   if (features & kConfigOnlyKey)
   {
      po::options_description secrets("secrets");
      secrets.add_options()("key", po::value<std::string>(&v.key), "access key");
      description.configFileOptions.add(secrets);
   }
   if (features & kPositionalTarget)
   {
      description.commandLineOptions.add_options()(
          "target", po::value<std::string>(&v.target)->default_value(""), "what to watch");
      // A maximum count of 1 allows one positional argument, so {"a", "b"} fails with "too many
      // positional options"; without this feature, any positional argument gives that error.
      description.positionalOptions.add("target", 1);
   }
}

// Writes every entry it gets as "<level> <message>" to a stream opened by the
// child before it may drop its privileges.
class StreamRecordingWriter : public LogWriter
{
public:
   // Only a reference is kept, so the stream must stay open for as long as anything logs through
   // this writer.
   explicit StreamRecordingWriter(std::ostream& out) : out_(out) {}
   void log(system::LogLevel level, const std::string& message) override
   {
      // The expected lines, such as "0 ERROR bad thing; LOGGED FROM: f a.cpp:10", show the level
      // printed as its number, followed by a message that begins with the level's name; std::endl
      // flushes each entry as it is written.
      out_ << level << " " << message << std::endl;
   }
   // The first string is ignored, so both overloads produce the same line format.
   void log(const std::string&, system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

private:
   std::ostream& out_;
};

// A file that cannot be opened yields an empty string, because the stream fails and the iterator
// range is empty.
std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Line terminators are dropped, and a missing file gives an empty vector.
std::vector<std::string> readLines(const std::string& path)
{
   std::vector<std::string> lines;
   std::ifstream in(path);
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

// Truncates or creates the file as 0600 and duplicates it onto fd; returns false if the open fails
// or dup2 does not land on fd.
bool redirect(int fd, const std::string& path)
{
   int fileFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   return fileFd >= 0 && ::dup2(fileFd, fd) == fd;
}

struct ReadSetup
{
   // Arguments after the program name; "{conf}" and "{dir}" in them are expanded in the child.
   std::vector<std::string> args;
   // Also expanded, so "{dir}/missing.conf" becomes a path inside the temporary directory; empty
   // names no default file.
   std::string defaultConfigFile;
   unsigned features = 0;
   bool collectUnrecognized = false;
   // Drops privileges after the result and log files are opened, so the child can still write
   // them.
   bool unprivileged = false;
};

struct Outcome
{
   // The child's return value: 2 when chdir or a redirect fails, 3 when privileges cannot be
   // dropped, and 0 once the result file is written.
   int childStatus = -1;
   // These keep their -1 and false initial values if the result file has no "status" line.
   bool exit = false;
   int exitCode = -1;
   bool help = false;
   // Keyed by option name, with every value held as text; bools appear as "0" or "1".
   std::map<std::string, std::string> values;
   std::vector<std::string> unrecognized;
   std::vector<std::string> log;
   std::string out;
   std::string err;
};

// read() runs in a child, where it may add a log writer and drop privileges;
// the child hands back what it saw through files in the temporary directory.
class ProgramOptionsTests : public ::testing::Test
{
protected:
   // Replaces "{conf}" with the configuration file's path and "{dir}" with the
   // directory's.
   std::string expand(std::string text) const
   {
      // For example, "--config-file={conf}" becomes "--config-file=" followed by the full path of
      // monitor.conf in the temporary directory.
      boost::algorithm::replace_all(text, "{conf}", conf());
      boost::algorithm::replace_all(text, "{dir}", dir_.path());
      return text;
   }

   // One fixed file name, so each case overwrites it; the looping tests unlink it after each case
   // so that a case with no config leaves no file.
   std::string conf() const { return dir_.file("monitor.conf"); }

   // The temporary stream is flushed and closed at the end of the statement, so the file is
   // complete before runRead starts the child.
   void writeConfig(const std::string& text) const { std::ofstream(conf()) << text; }

   Outcome runRead(const ReadSetup& setup) const
   {
      const std::string outFile = dir_.file("stdout");
      const std::string errFile = dir_.file("stderr");
      const std::string resultFile = dir_.file("result");
      const std::string logFile = dir_.file("log");

      Outcome outcome;
      outcome.childStatus = test::runInChild([&] {
         // Changing to the temporary directory lets relative names resolve there; redirecting
         // first means anything read prints lands in the files.
         if (::chdir(dir_.path().c_str()) != 0 || !redirect(STDOUT_FILENO, outFile) ||
             !redirect(STDERR_FILENO, errFile))
            return 2;
         std::ofstream result(resultFile);
         std::ofstream logStream(logFile);
         // Registered before read runs, so every entry the reader logs in the child reaches
         // logFile.
         system::addLogWriter(std::make_shared<StreamRecordingWriter>(logStream));
         if (setup.unprivileged && !test::dropToUnprivilegedUser())
            return 3;

         Values v;
         OptionsDescription description("kestrad-test", expand(setup.defaultConfigFile));
         describe(description, v, setup.features);

         // argv[0] is the program name; argv points into the strings of args, so args must not
         // change after this loop, and it ends with a null pointer as a C argv does.
         std::vector<std::string> args{"kestrad-test"};
         for (const std::string& arg : setup.args)
            args.push_back(expand(arg));
         std::vector<char*> argv;
         for (std::string& arg : args)
            argv.push_back(&arg[0]);
         argv.push_back(nullptr);

         // Pre-filled with a stale token, and help preset to true, so the tests see whether read
         // clears the list and sets the flag; the empty-argument case expects an empty list, and
         // most cases expect help to be false.
         std::vector<std::string> unrecognized{"left from before"};
         bool help = true;
         ProgramStatus status = read(description, static_cast<int>(args.size()), argv.data(),
                                     setup.collectUnrecognized ? &unrecognized : nullptr, &help);
         // Both the C++ stream and C stdio are flushed, so anything read printed reaches outFile
         // before the child ends.
         std::cout.flush();
         std::fflush(stdout);

         // For example, a reported error writes "status 1 1 0": exit true, code 1, help false.
         result << "status " << status.exit << " " << status.exitCode << " " << help << "\n";
         result << "value host=" << v.host << "\nvalue port=" << v.port
                << "\nvalue verbose=" << v.verbose << "\nvalue level=" << v.level
                << "\nvalue first=" << v.first << "\nvalue second=" << v.second
                << "\nvalue key=" << v.key << "\nvalue target=" << v.target << "\n";
         if (setup.collectUnrecognized)
            for (const std::string& token : unrecognized)
               result << "unrecognized " << token << "\n";
         return 0;
      });

      // Each line's first word selects the kind, and the rest after the whitespace is the payload;
      // "value host=h2" sets values["host"] to "h2", splitting at the first '='.
      for (const std::string& line : readLines(resultFile))
      {
         std::istringstream in(line);
         std::string kind;
         in >> kind;
         std::string rest;
         std::getline(in >> std::ws, rest);
         if (kind == "status")
            std::istringstream(rest) >> outcome.exit >> outcome.exitCode >> outcome.help;
         else if (kind == "value")
            outcome.values[rest.substr(0, rest.find('='))] = rest.substr(rest.find('=') + 1);
         else if (kind == "unrecognized")
            outcome.unrecognized.push_back(rest);
      }
      // Read only after runInChild returns, when the child has finished writing.
      outcome.log = readLines(logFile);
      outcome.out = readFile(outFile);
      outcome.err = readFile(errFile);
      return outcome;
   }

   // Each test gets its own temporary directory, which holds the config, result, log and output
   // files.
   test::TempDir dir_;
};

// The message of a logged ERROR entry from the reader's reporting, and whether
// its location is the one of the named function of core/ProgramOptions.cpp.
void expectErrorEntry(const std::vector<std::string>& log, const std::string& message,
                      const std::string& function)
{
   // ASSERT returns only from this helper, so a wrong entry count skips the checks below, which
   // index log[0].
   ASSERT_EQ(1u, log.size()) << message;
   // The leading "0 " is how the writer prints the ERROR level, followed by the message text and
   // the location marker.
   const std::string prefix = "0 ERROR " + message + "; LOGGED FROM: ";
   EXPECT_EQ(0u, log[0].find(prefix)) << log[0];
   // std::min keeps substr from throwing when the line is shorter than the prefix; a position
   // equal to the size yields an empty string.
   const std::string location = log[0].substr(std::min(prefix.size(), log[0].size()));
   EXPECT_NE(std::string::npos, location.find("program_options::"));
   // Appending "(" matches the name as a function in the location rather than as part of a longer
   // word.
   EXPECT_NE(std::string::npos, location.find(function + "(")) << location;
   EXPECT_NE(std::string::npos, location.find("core/ProgramOptions.cpp:")) << location;
}

TEST_F(ProgramOptionsTests, ValuesFromTheCommandLineAndTheConfigFile)
{
   struct Case
   {
      std::vector<std::string> args;
      const char* config; // null: no file is written
      std::string defaultConfigFile;
      std::map<std::string, std::string> expected;
   };
   // In the third case, the file sets host h2 and port 2, and "on" gives verbose 1, but --port=1
   // from the command line ends as port 1.
   const Case cases[] = {
       {{}, nullptr, "", {{"host", "localhost"}, {"port", "8080"}, {"verbose", "0"}}},
       {{"--host=h1", "--port", "9", "--verbose=yes"},
        nullptr,
        "",
        {{"host", "h1"}, {"port", "9"}, {"verbose", "1"}}},
       // A value from the file replaces a default; the command line wins over the file.
       {{"--config-file={conf}", "--port=1"},
        "# comment\nhost = h2\nport=2\nverbose=on\n",
        "",
        {{"host", "h2"}, {"port", "1"}, {"verbose", "1"}}},
       {{"--config-file", "{conf}"}, "port=2\n", "", {{"host", "localhost"}, {"port", "2"}}},
       // The default file is read when none is named.
       {{}, "host=h3\n", "{conf}", {{"host", "h3"}}},
       // "none" reads no file, whatever the default.
       {{"--config-file=none"}, "host=h4\n", "{conf}", {{"host", "localhost"}}},
       {{"--config-file=none"}, nullptr, "{dir}/missing.conf", {{"host", "localhost"}}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
      // A null config writes nothing, and the unlink at the end of the previous case leaves no
      // file behind.
      if (c.config)
         writeConfig(c.config);
      ReadSetup setup;
      setup.args = c.args;
      setup.defaultConfigFile = c.defaultConfigFile;
      Outcome outcome = runRead(setup);

      ASSERT_EQ(0, outcome.childStatus);
      EXPECT_FALSE(outcome.exit);
      EXPECT_EQ(0, outcome.exitCode);
      EXPECT_FALSE(outcome.help);
      for (const auto& value : c.expected)
         EXPECT_EQ(value.second, outcome.values[value.first]) << value.first;
      // A successful read logs nothing and prints nothing to either stream.
      EXPECT_TRUE(outcome.log.empty());
      EXPECT_EQ("", outcome.out);
      EXPECT_EQ("", outcome.err);
      ::unlink(conf().c_str());
   }
}

TEST_F(ProgramOptionsTests, EveryProblemIsReportedAndEndsWithFailure)
{
   // "%s" becomes "verbose" for a file entry and "--verbose" for the command line, matching how
   // each source names the option.
   const std::string badBool = "the argument ('maybe') for option '%s' is invalid. Valid choices "
                               "are 'on|off', 'yes|no', '1|0' and 'true|false'";
   struct Case
   {
      std::vector<std::string> args;
      const char* config; // null: no file is written
      unsigned features;
      std::string message;
      std::string reportedBy;
   };
   // The function name expectErrorEntry looks for in the logged location, showing which step
   // reported the problem.
   const std::string read = "read";
   const std::string validate = "validateOptionsProvided";
   const Case cases[] = {
       // The configuration file.
       {{"--config-file={dir}/missing.conf"},
        nullptr,
        0,
        "Unable to open config file: {dir}/missing.conf",
        read},
       {{"--config-file=None"}, nullptr, 0, "Unable to open config file: None", read},
       {{"--config-file={conf}"},
        "host=h\ngarbage line\n",
        0,
        "Error reading {conf}: the options configuration file contains an invalid line "
        "'garbage line'",
        read},
       {{"--config-file={conf}"},
        "bogus=1\n",
        0,
        "Error reading {conf}: unrecognised option 'bogus'",
        read},
       {{"--config-file={conf}"},
        "config-file=/etc/other.conf\n",
        0,
        "Error reading {conf}: unrecognised option 'config-file'",
        read},
       {{"--config-file={conf}"},
        "test-config=1\n",
        0,
        "Error reading {conf}: unrecognised option 'test-config'",
        read},
       {{"--config-file={conf}"},
        "verbose=maybe\n",
        0,
        "Error reading {conf}: " + boost::algorithm::replace_all_copy(badBool, "%s", "verbose"),
        read},
       {{"--config-file={conf}"},
        "port=1\nport=2\n",
        0,
        "Error reading {conf}: option 'port' cannot be specified more than once",
        read},
       {{"--config-file={conf}"},
        "level=-1\n",
        0,
        "Error reading {conf}: level must not be negative",
        read},
       // An invalid configuration file wins over help.
       {{"--help", "--config-file={dir}/missing.conf"},
        nullptr,
        0,
        "Unable to open config file: {dir}/missing.conf",
        read},
       {{"--help", "--config-file={conf}"},
        "help=1\n",
        0,
        "Error reading {conf}: unrecognised option 'help'",
        read},
       // The command line.
       {{"--verbose=maybe"},
        nullptr,
        0,
        boost::algorithm::replace_all_copy(badBool, "%s", "--verbose"),
        read},
       {{"--port=x"}, nullptr, 0, "the argument ('x') for option '--port' is invalid", read},
       {{"--extra=1"}, nullptr, 0, "unrecognised option '--extra=1'", read},
       {{"stray"},
        nullptr,
        0,
        "too many positional options have been specified on the command line",
        read},
       {{"a", "b"},
        nullptr,
        kPositionalTarget,
        "too many positional options have been specified on the command line",
        read},
       {{"--port=1", "--port=2"},
        nullptr,
        0,
        "option '--port' cannot be specified more than once",
        read},
       {{"--help=1"}, nullptr, 0, "option '--help' does not take any arguments", read},
       // A caller's notifier: the option library's errors name the file once its
       // path is known; other exceptions are unexpected.
       {{"--level=-1"}, nullptr, 0, "level must not be negative", read},
       {{"--config-file={conf}", "--level=-1"},
        "",
        0,
        "level must not be negative in config file {conf}",
        read},
       {{"--level=-2"}, nullptr, 0, "Unexpected exception: level out of range", read},
       {{"--level=-3"}, nullptr, 0, "Unknown exception", read},
       // Missing values: only the first, in declared order, is reported.
       {{}, nullptr, kRequired, "Required option first not specified", validate},
       {{"--first=1"}, nullptr, kRequired, "Required option second not specified", validate},
       {{"--test-config"}, nullptr, kRequired, "Required option first not specified", validate},
       {{"--config-file={conf}"},
        "first=1\n",
        kRequired,
        "Required option second not specified",
        validate},
       {{"--config-file={conf}"},
        "",
        kConfigOnlyKey,
        "Required option key not specified in config file {conf}",
        validate},
   };
   for (const Case& c : cases)
   {
      // Messages contain "{conf}" and "{dir}", so they are expanded in the same way as the
      // arguments before comparing.
      const std::string message = expand(c.message);
      SCOPED_TRACE(message);
      if (c.config)
         writeConfig(c.config);
      ReadSetup setup;
      setup.args = c.args;
      setup.features = c.features;
      Outcome outcome = runRead(setup);

      ASSERT_EQ(0, outcome.childStatus);
      // Every case, including those that also pass --help, must end with exit true, code 1 and
      // help false.
      EXPECT_TRUE(outcome.exit);
      EXPECT_EQ(1, outcome.exitCode);
      EXPECT_FALSE(outcome.help);
      expectErrorEntry(outcome.log, message, c.reportedBy);
      EXPECT_EQ("", outcome.out);
      // Standard error is no terminal here, and gets the problem all the same.
      EXPECT_EQ(message + "\n", outcome.err);
      ::unlink(conf().c_str());
   }
}

TEST_F(ProgramOptionsTests, ConfigFileWithoutReadPermissionCannotBeOpened)
{
   writeConfig("host=h\n");
   // The directory stays searchable by others, but the file is readable only by its owner, so
   // after the child drops privileges, opening the file fails.
   ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
   ASSERT_EQ(0, ::chmod(conf().c_str(), 0600));
   ReadSetup setup;
   setup.args = {"--config-file={conf}"};
   setup.unprivileged = true;
   Outcome outcome = runRead(setup);

   ASSERT_EQ(0, outcome.childStatus);
   EXPECT_TRUE(outcome.exit);
   EXPECT_EQ(1, outcome.exitCode);
   expectErrorEntry(outcome.log, "Unable to open config file: " + conf(), "read");
}

TEST_F(ProgramOptionsTests, HelpPrintsTheCommandLineOptionsWithoutCheckingValues)
{
   ReadSetup setup;
   setup.args = {"--help"};
   setup.defaultConfigFile = "{dir}/missing.conf";
   // Required and file-only options are declared, yet neither the empty file nor the missing
   // values are reported, because help returns before values are checked.
   setup.features = kRequired | kConfigOnlyKey;
   // An empty file, so "--config-file={conf}" opens and parses without error.
   writeConfig("");
   for (const char* configArg : {"--config-file=none", "--config-file={conf}"})
   {
      SCOPED_TRACE(configArg);
      setup.args = {"--help", configArg};
      Outcome outcome = runRead(setup);

      ASSERT_EQ(0, outcome.childStatus);
      EXPECT_TRUE(outcome.exit);
      EXPECT_EQ(0, outcome.exitCode);
      EXPECT_TRUE(outcome.help);
      EXPECT_TRUE(outcome.log.empty());
      EXPECT_EQ("", outcome.err);

      // The caller's groups first, the general group last; the file-only
      // option is not a command-line option.
      const std::string& out = outcome.out;
      // The caption must be at offset 0, and "monitor:" and "general:" follow it in that order.
      const std::size_t caption = out.find("command-line options:\n");
      const std::size_t monitor = out.find("monitor:\n");
      const std::size_t general = out.find("general:\n");
      EXPECT_EQ(0u, caption) << out;
      EXPECT_LT(caption, monitor);
      EXPECT_LT(monitor, general);
      EXPECT_NE(std::string::npos, out.find("--port arg (=8080)"));
      EXPECT_NE(std::string::npos, out.find("--first arg"));
      EXPECT_EQ(std::string::npos, out.find("--key"));
      for (const char* line : {"--help ", "print help message\n", "--test-config ",
                               "test to ensure the config file is valid\n", "configuration file\n"})
         EXPECT_LT(general, out.find(line)) << line;
      // The help text shows the default config path, expanded, as the default of --config-file.
      EXPECT_LT(general, out.find("--config-file arg (=" + expand("{dir}/missing.conf") + ")"));
   }
}

TEST_F(ProgramOptionsTests, TestConfigEndsWithSuccessWhenEveryOptionHasAValue)
{
   // Every required and file-only value is present, so the test-config run ends with exit true and
   // code 0 instead of failing validation.
   writeConfig("first=1\nsecond=2\nkey=k\n");
   ReadSetup setup;
   setup.args = {"--test-config", "--config-file={conf}"};
   setup.features = kRequired | kConfigOnlyKey;
   Outcome outcome = runRead(setup);

   ASSERT_EQ(0, outcome.childStatus);
   EXPECT_TRUE(outcome.exit);
   EXPECT_EQ(0, outcome.exitCode);
   EXPECT_FALSE(outcome.help);
   EXPECT_EQ("k", outcome.values["key"]);
   EXPECT_TRUE(outcome.log.empty());
   EXPECT_EQ("", outcome.out);
   EXPECT_EQ("", outcome.err);
}

TEST_F(ProgramOptionsTests, UnrecognizedArgumentsAreHandedBackWhenAsked)
{
   struct Case
   {
      std::vector<std::string> args;
      unsigned features;
      std::vector<std::string> expected;
      std::string target;
   };
   // In the second case, "--port=9" is recognised and so is not handed back; in the third, "t1"
   // fills target and is still handed back.
   const Case cases[] = {
       {{}, 0, {}, ""},
       {{"--extra=1", "--port=9", "--other"}, 0, {"--extra=1", "--other"}, ""},
       // Positional arguments are still matched to the declared names, and handed back.
       {{"--extra=1", "t1"}, kPositionalTarget, {"--extra=1", "t1"}, "t1"},
   };
   for (const Case& c : cases)
   {
      ReadSetup setup;
      setup.args = c.args;
      setup.features = c.features;
      setup.collectUnrecognized = true;
      Outcome outcome = runRead(setup);

      ASSERT_EQ(0, outcome.childStatus);
      EXPECT_FALSE(outcome.exit);
      EXPECT_EQ(0, outcome.exitCode);
      EXPECT_EQ(c.expected, outcome.unrecognized);
      EXPECT_EQ(c.target, outcome.values["target"]);
      EXPECT_TRUE(outcome.log.empty());
   }

   // More positional arguments than names are still an error.
   ReadSetup setup;
   // Without a positional target declared, "stray" fails even when unrecognised arguments are
   // collected.
   setup.args = {"--extra=1", "stray"};
   setup.collectUnrecognized = true;
   Outcome outcome = runRead(setup);
   EXPECT_EQ(1, outcome.exitCode);
   expectErrorEntry(outcome.log,
                    "too many positional options have been specified on the command line", "read");
}

// A service manager, a pipe or a script reads standard error, and a
// container may have no system log: both get the report.
TEST_F(ProgramOptionsTests, ReportsGoToStandardErrorAndTheLogWhenStandardErrorIsNoTerminal)
{
   const std::string logFile = dir_.file("log");
   const std::string errFile = dir_.file("stderr");
   int status = test::runInChild([&] {
      if (!redirect(STDERR_FILENO, errFile))
         return 2;
      std::ofstream logStream(logFile);
      system::addLogWriter(std::make_shared<StreamRecordingWriter>(logStream));
      // Called directly, not through read, so the log and stderr formats are checked without
      // option parsing.
      reportError("bad thing", ErrorLocation("f", "a.cpp", 10));
      reportWarnings("careful", ErrorLocation("g", "b.cpp", 20));
      return 0;
   });
   ASSERT_EQ(0, status);
   const std::vector<std::string> expected = {"0 ERROR bad thing; LOGGED FROM: f a.cpp:10",
                                              "1 WARNING careful; LOGGED FROM: g b.cpp:20"};
   EXPECT_EQ(expected, readLines(logFile));
   // The error goes to stderr as its bare message, and the warning carries a "WARNINGS: " prefix.
   EXPECT_EQ("bad thing\nWARNINGS: careful\n", readFile(errFile));
}

TEST_F(ProgramOptionsTests, ReportsGoToStandardErrorWhenItIsATerminal)
{
   const std::string logFile = dir_.file("log");
   const std::string ttyFile = dir_.file("tty");
   int status = test::runInChild([&] {
      std::ofstream logStream(logFile);
      system::addLogWriter(std::make_shared<StreamRecordingWriter>(logStream));

      // A pseudo-terminal pair: the slave becomes stderr, so stderr is a terminal, and the master
      // reads back what was written to it.
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
         return 2;
      int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      termios raw{};
      if (slave < 0 || ::tcgetattr(slave, &raw) != 0)
         return 3;
      ::cfmakeraw(&raw); // no "\r" added to line feeds
      // Standard error is now a terminal, so the reports below go to the terminal and, as the
      // final check expects, not to the log.
      if (::tcsetattr(slave, TCSANOW, &raw) != 0 || ::dup2(slave, STDERR_FILENO) != STDERR_FILENO)
         return 4;
      ::close(slave);

      reportError("bad thing", ErrorLocation("f", "a.cpp", 10));
      reportWarnings("careful", ErrorLocation("g", "b.cpp", 20));
      Values v;
      OptionsDescription description("kestrad-test", "");
      // kRequired with no arguments makes read fail with "Required option first not specified".
      describe(description, v, kRequired);
      char program[] = "kestrad-test";
      char* argv[] = {program, nullptr};
      bool help = false;
      ProgramStatus result = read(description, 1, argv, nullptr, &help);

      // With the last slave closed the master reads what is left, then fails.
      ::close(STDERR_FILENO);
      std::ofstream tty(ttyFile);
      char buffer[256];
      // The loop ends when read returns 0 or fails, once the data left in the pseudo-terminal has
      // been drained.
      for (ssize_t n; (n = ::read(master, buffer, sizeof(buffer))) > 0;)
         tty.write(buffer, n);
      // The child's status carries read's result: 0 only when it asked to exit with code 1.
      return result.exit && result.exitCode == 1 ? 0 : 5;
   });
   ASSERT_EQ(0, status);
   EXPECT_EQ("bad thing\nWARNINGS: careful\nRequired option first not specified\n",
             readFile(ttyFile));
   // The empty log shows that reports go only to the terminal in this case.
   EXPECT_EQ("", readFile(logFile));
}

} // namespace
} // namespace program_options
} // namespace core
} // namespace vexmoor
