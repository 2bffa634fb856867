#include <core/ProgramOptions.hpp>

#include <exception>
#include <iostream>
#include <istream>
#include <memory>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/Terminal.hpp>

namespace po = boost::program_options;

namespace vexmoor {
namespace core {
namespace program_options {

namespace {

// The path is empty for the command-line group and names the file for the
// configuration-file group. Only the first missing option is reported.
bool validateOptionsProvided(const po::variables_map& vm,
                             const po::options_description& optionsDescription,
                             const std::string& configFile)
{
   for (const auto& pOption : optionsDescription.options())
   {
      const std::string& name = pOption->long_name();
      if (vm.count(name) == 0)
      {
         std::string message = "Required option " + name + " not specified";
         if (!configFile.empty())
            message += " in config file " + configFile;
         reportError(message, ERROR_LOCATION);
         return false;
      }
   }
   return true;
}

po::options_description makeGeneralOptions(const std::string& defaultConfigFile,
                                           std::string* pConfigFile)
{
   po::options_description general("general", po::options_description::m_default_line_length,
                                   po::options_description::m_default_line_length / 2);
   // clang-format off
   general.add_options()
      ("help", "print help message")
      ("test-config", "test to ensure the config file is valid")
      ("config-file",
         po::value<std::string>(pConfigFile)->default_value(defaultConfigFile),
         "configuration file");
   // clang-format on
   return general;
}

} // anonymous namespace

OptionsDescription::OptionsDescription(const std::string& programName,
                                       const std::string& defaultConfigFile)
    : programName(programName), defaultConfigFile(defaultConfigFile),
      commandLineOptions("command-line options", po::options_description::m_default_line_length,
                         po::options_description::m_default_line_length / 2),
      configFileOptions("config-file options", po::options_description::m_default_line_length,
                        po::options_description::m_default_line_length / 2)
{}

ProgramStatus read(const OptionsDescription& description, int argc, char* const* argv,
                   std::vector<std::string>* pUnrecognized, bool* pHelp)
{
   *pHelp = false;
   std::string configFile;

   try
   {
      // The general options go on a copy so that the caller's group, which the
      // required-option check below uses, never holds them.
      po::options_description commandLineOptions(description.commandLineOptions);
      commandLineOptions.add(makeGeneralOptions(description.defaultConfigFile, &configFile));

      po::command_line_parser parser(argc, argv);
      parser.options(commandLineOptions).positional(description.positionalOptions);
      if (pUnrecognized)
         parser.allow_unregistered();
      po::parsed_options parsed = parser.run();

      po::variables_map vm;
      po::store(parsed, vm);
      po::notify(vm);

      if (pUnrecognized)
         *pUnrecognized = po::collect_unrecognized(parsed.options, po::include_positional);

      if (configFile == "none")
         configFile.clear();

      if (!configFile.empty())
      {
         std::shared_ptr<std::istream> pStream;
         Error error = FilePath(configFile).open_r(&pStream);
         if (error)
         {
            reportError("Unable to open config file: " + configFile, ERROR_LOCATION);
            return ProgramStatus::endFailure();
         }

         try
         {
            // Stored after the command line, so a value given there wins.
            po::store(po::parse_config_file(*pStream, description.configFileOptions, false), vm);
            po::notify(vm);
         }
         catch (const std::exception& e)
         {
            reportError("Error reading " + configFile + ": " + e.what(), ERROR_LOCATION);
            return ProgramStatus::endFailure();
         }
      }

      // Looked at only now: a broken configuration file must fail even with help.
      if (vm.count("help"))
      {
         *pHelp = true;
         std::cout << commandLineOptions;
         return ProgramStatus::endSuccess();
      }

      if (!validateOptionsProvided(vm, description.commandLineOptions, ""))
         return ProgramStatus::endFailure();

      if (!configFile.empty() &&
          !validateOptionsProvided(vm, description.configFileOptions, configFile))
         return ProgramStatus::endFailure();

      if (vm.count("test-config"))
         return ProgramStatus::endSuccess();

      return ProgramStatus::runOn();
   }
   catch (const po::error& e)
   {
      std::string message = e.what();
      if (!configFile.empty())
         message += " in config file " + configFile;
      reportError(message, ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessageAlsoToStderr(std::string("Unexpected exception: ") + e.what(),
                                       ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessageAlsoToStderr("Unknown exception", ERROR_LOCATION);
   }
   return ProgramStatus::endFailure();
}

// A service manager, a pipe or a script reads standard error, and many
// machines (containers) have no system log: a problem with the options is
// written there in any case, and logged as well when no one is watching.
void reportError(const std::string& message, const ErrorLocation& location)
{
   std::cerr << message << std::endl;
   if (!system::stderrIsTerminal())
      log::logErrorMessage(message, location);
}

void reportWarnings(const std::string& message, const ErrorLocation& location)
{
   std::cerr << "WARNINGS: " << message << std::endl;
   if (!system::stderrIsTerminal())
      log::logWarningMessage(message, location);
}

} // namespace program_options
} // namespace core
} // namespace vexmoor
