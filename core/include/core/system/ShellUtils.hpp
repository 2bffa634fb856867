// Command lines for the POSIX shell /bin/sh composed as plain text: quoting
// one argument so that the shell takes it as one literal word, joining and
// redirecting commands, and two builders. Nothing here runs anything; the
// values are plain and owned by their holder, any thread may use them.
#ifndef VEXMOOR_CORE_SYSTEM_SHELL_UTILS_HPP
#define VEXMOOR_CORE_SYSTEM_SHELL_UTILS_HPP

#include <string>
#include <vector>

#include <core/FilePath.hpp>

namespace vexmoor {
namespace core {
namespace shell_utils {

enum EscapeMode
{
   QuoteAllArguments = 0,
   // Text arguments go in as they are (the caller wants the shell to expand
   // them); file paths are still quoted.
   QuotePathsOnly = 1
};

// The text between double quotes, with a backslash before each character
// that keeps a special meaning there: backslash, "$", backquote and the
// double quote itself. Nothing else is touched: bytes pass through undecoded.
std::string escape(const std::string& arg);
std::string escape(const FilePath& path);

// a; b
std::string join(const std::string& command1, const std::string& command2);
// a && b
std::string join_and(const std::string& command1, const std::string& command2);
// (a) || (b)
std::string join_or(const std::string& command1, const std::string& command2);
// a | b
std::string pipe(const std::string& command1, const std::string& command2);

// Each wraps the whole command in parentheses, so applying two nests them.
std::string sendStdErrToStdOut(const std::string& command);
std::string sendAllOutputToNull(const std::string& command);
std::string sendStdErrToNull(const std::string& command);
std::string sendNullToStdIn(const std::string& command);

// The one process-wide path of /dev/null, made before main runs.
const FilePath& devnull();

// Grows a command line argument by argument, each one separated from the
// text before it by one blank and quoted according to the current mode.
class ShellCommand
{
public:
   // A program name made of ASCII letters alone goes in bare, anything
   // else (a path, a digit, the empty text) quoted.
   explicit ShellCommand(const std::string& program);

   // Affects only the arguments appended afterwards.
   ShellCommand& operator<<(EscapeMode escapeMode);
   ShellCommand& operator<<(const std::string& arg);
   // Never quoted: a number is a single word to the shell.
   ShellCommand& operator<<(int arg);
   // Quoted in both modes.
   ShellCommand& operator<<(const FilePath& path);
   // Each in turn, texts or paths.
   template <typename T> ShellCommand& operator<<(const std::vector<T>& items)
   {
      for (const T& item : items)
         *this << item;
      return *this;
   }

   std::string maybeEscape(const std::string& arg) const;
   const std::string& string() const { return command_; }

private:
   std::string command_;
   EscapeMode escapeMode_;
};

// An argument list for a program started without a shell: nothing is quoted.
class ShellArgs
{
public:
   ShellArgs& operator<<(const std::string& arg);
   ShellArgs& operator<<(int arg);
   ShellArgs& operator<<(const FilePath& path);
   template <typename T> ShellArgs& operator<<(const std::vector<T>& items)
   {
      for (const T& item : items)
         *this << item;
      return *this;
   }

   const std::vector<std::string>& args() const { return args_; }

private:
   std::vector<std::string> args_;
};

} // namespace shell_utils
} // namespace core
} // namespace vexmoor

#endif
