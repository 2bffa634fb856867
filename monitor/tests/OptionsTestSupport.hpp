// The options as the entry point reads them, from a command line given as a
// list (the program name goes first by itself). Reading takes the shared
// secret out of the process environment: tests read in a forked child.
#ifndef VEXMOOR_MONITOR_TESTS_OPTIONS_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_TESTS_OPTIONS_TEST_SUPPORT_HPP

#include <string>
#include <vector>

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

} // namespace test
} // namespace vexmoor

#endif
