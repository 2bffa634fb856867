#include <core/system/ShellUtils.hpp>

#include <algorithm>

#include <core/SafeConvert.hpp>
#include <core/StringUtils.hpp>

namespace vexmoor {
namespace core {
namespace shell_utils {

namespace {

// Made during static initialisation so that devnull() hands out one object
// for the life of the process.
const FilePath s_devnull("/dev/null");

// Inside double quotes a backslash escapes only these four characters. Before
// any other one it stays in the word (\! reaches the program as a backslash
// and "!"); before a newline it joins the lines and the newline is lost. So
// "!" and newlines go in as they are.
bool isSpecialInDoubleQuotes(char ch)
{
   return ch == '\\' || ch == '$' || ch == '`' || ch == '"';
}

bool isAsciiLetters(const std::string& text)
{
   return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
   });
}

std::string systemPath(const FilePath& path)
{
   return string_utils::utf8ToSystem(path.absolutePath());
}

} // anonymous namespace

std::string escape(const std::string& arg)
{
   std::string quoted;
   quoted.reserve(arg.size() + 2);
   quoted.push_back('"');
   for (char ch : arg)
   {
      if (isSpecialInDoubleQuotes(ch))
         quoted.push_back('\\');
      quoted.push_back(ch);
   }
   quoted.push_back('"');
   return quoted;
}

std::string escape(const FilePath& path)
{
   return escape(systemPath(path));
}

std::string join(const std::string& command1, const std::string& command2)
{
   return command1 + "; " + command2;
}

std::string join_and(const std::string& command1, const std::string& command2)
{
   return command1 + " && " + command2;
}

std::string join_or(const std::string& command1, const std::string& command2)
{
   return "(" + command1 + ") || (" + command2 + ")";
}

std::string pipe(const std::string& command1, const std::string& command2)
{
   return command1 + " | " + command2;
}

std::string sendStdErrToStdOut(const std::string& command)
{
   return "(" + command + ") 2>&1";
}

std::string sendAllOutputToNull(const std::string& command)
{
   return "(" + command + ") > /dev/null 2>&1";
}

std::string sendStdErrToNull(const std::string& command)
{
   return "(" + command + ") 2> /dev/null";
}

std::string sendNullToStdIn(const std::string& command)
{
   return "(" + command + ") < /dev/null";
}

const FilePath& devnull()
{
   return s_devnull;
}

ShellCommand::ShellCommand(const std::string& program)
    : command_(isAsciiLetters(program) ? program : escape(program)), escapeMode_(QuoteAllArguments)
{}

ShellCommand& ShellCommand::operator<<(EscapeMode escapeMode)
{
   escapeMode_ = escapeMode;
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::string& arg)
{
   command_ += " " + maybeEscape(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(int arg)
{
   command_ += " " + safe_convert::numberToString(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(const FilePath& path)
{
   command_ += " " + escape(path);
   return *this;
}

std::string ShellCommand::maybeEscape(const std::string& arg) const
{
   return escapeMode_ == QuotePathsOnly ? arg : escape(arg);
}

ShellArgs& ShellArgs::operator<<(const std::string& arg)
{
   args_.push_back(arg);
   return *this;
}

ShellArgs& ShellArgs::operator<<(int arg)
{
   args_.push_back(safe_convert::numberToString(arg));
   return *this;
}

ShellArgs& ShellArgs::operator<<(const FilePath& path)
{
   args_.push_back(systemPath(path));
   return *this;
}

} // namespace shell_utils
} // namespace core
} // namespace vexmoor
