// Reading a program's configuration: its command line and, when one is named,
// a configuration file, with the general options "help", "test-config" and
// "config-file" added. The caller owns the descriptions and the variables its
// options are bound to; read() runs once, on the main thread, at start-up.
#ifndef VEXMOOR_CORE_PROGRAM_OPTIONS_HPP
#define VEXMOOR_CORE_PROGRAM_OPTIONS_HPP

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

// Whether the program goes on after reading its options, or ends now with
// exitCode.
struct ProgramStatus
{
   static ProgramStatus runOn() { return ProgramStatus{false, 0}; }
   static ProgramStatus endSuccess() { return ProgramStatus{true, 0}; }
   static ProgramStatus endFailure() { return ProgramStatus{true, 1}; }

   bool exit;
   int exitCode;
};

namespace program_options {

// The caller's option definitions. Each option is bound to a variable of the
// caller (with, as a rule, a default value); read() writes the values there.
struct OptionsDescription
{
   OptionsDescription(const std::string& programName, const std::string& defaultConfigFile);

   std::string programName;
   // Read when no file is named on the command line; empty: no file.
   std::string defaultConfigFile;
   boost::program_options::options_description commandLineOptions;
   boost::program_options::positional_options_description positionalOptions;
   boost::program_options::options_description configFileOptions;
};

// Every problem is reported (reportError; an unexpected exception is always
// logged, and written to standard error too) and gives endFailure(); nothing
// is thrown. With pUnrecognized null an undeclared command-line option is an
// error; otherwise it is accepted and the vector receives, as typed, the
// tokens of undeclared options and positional arguments. *pHelp tells
// whether the help text was printed.
ProgramStatus read(const OptionsDescription& description, int argc, char* const* argv,
                   std::vector<std::string>* pUnrecognized, bool* pHelp);

// The message goes to standard error as it is, and when that is no terminal
// it is also logged with the location.
void reportError(const std::string& message, const ErrorLocation& location);
void reportWarnings(const std::string& message, const ErrorLocation& location);

} // namespace program_options
} // namespace core
} // namespace vexmoor

#endif
