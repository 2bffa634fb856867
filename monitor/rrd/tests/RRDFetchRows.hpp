// The rows that "rrdtool fetch" prints, read alike by the backend's tests and
// by the end-to-end suite (which has no event loop to include).
#ifndef VEXMOOR_MONITOR_RRD_TESTS_RRD_FETCH_ROWS_HPP
#define VEXMOOR_MONITOR_RRD_TESTS_RRD_FETCH_ROWS_HPP

#include <map>
#include <sstream>
#include <string>

namespace vexmoor {
namespace test {

// "<time>" to "<values>" of each "<time>: <values>" row of output.
inline std::map<std::string, std::string> fetchRows(const std::string& output)
{
   std::istringstream lines(output);
   std::map<std::string, std::string> rows;
   std::string line;
   while (std::getline(lines, line))
   {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos)
         rows[line.substr(0, colon)] = line.substr(colon + 2);
   }
   return rows;
}

} // namespace test
} // namespace vexmoor

#endif
