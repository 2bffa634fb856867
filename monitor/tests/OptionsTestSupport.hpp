// The options as the entry point reads them, from a command line given as a
// list (the program name goes first by itself). Reading takes the shared
// secret out of the process environment: tests read in a forked child.
#ifndef VEXMOOR_MONITOR_TESTS_OPTIONS_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_TESTS_OPTIONS_TEST_SUPPORT_HPP

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <core/ProgramOptions.hpp>
#include <monitor/Options.hpp>

namespace vexmoor {
namespace test {

inline core::ProgramStatus readOptions(const std::vector<std::string>& args,
                                       monitor::Options* pOptions)
{
   std::vector<std::string> argvText = {"kestrad-monitor"};
   argvText.insert(argvText.end(), args.begin(), args.end());
   std::vector<char*> argv;
   for (std::string& arg : argvText)
      argv.push_back(&arg[0]);
   argv.push_back(nullptr);
   return pOptions->read(static_cast<int>(argvText.size()), argv.data());
}

// The options of a service that serves on socketPath with its data below
// dataPath, given secret in the environment, as the entry point reads them;
// further arguments follow. In a forked child only, which ends with 97 when
// reading says the program would exit.
inline void readServiceOptions(const std::string& secret, const std::string& socketPath,
                               const std::string& dataPath, const std::vector<std::string>& more,
                               monitor::Options* pOptions)
{
   ::setenv(monitor::kSharedSecretEnvVar, secret.c_str(), 1);
   std::vector<std::string> args = {"--config-file=none", "--monitor-domain-socket=" + socketPath,
                                    "--monitor-data-path=" + dataPath};
   args.insert(args.end(), more.begin(), more.end());
   if (readOptions(args, pOptions).exit)
      ::_exit(97);
}

} // namespace test
} // namespace vexmoor

#endif
