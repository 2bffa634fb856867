// Reading back what the audit writers wrote, for their tests and the
// end-to-end suite: whole files, and gzip logs through the system's gzip.
#ifndef VEXMOOR_MONITOR_AUDIT_TESTS_AUDIT_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_AUDIT_TESTS_AUDIT_TEST_SUPPORT_HPP

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {
namespace test_files {

inline std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Links count, dangling ones included.
inline bool exists(const std::string& path)
{
   return boost::filesystem::exists(boost::filesystem::symlink_status(path));
}

// What the system's gzip reads from the log, or "<gzip failed>".
inline std::string gunzip(const std::string& gzPath)
{
   const std::string outPath = gzPath + ".out";
   if (std::system(("gzip -dc '" + gzPath + "' > '" + outPath + "' 2>/dev/null").c_str()) != 0)
      return "<gzip failed>";
   const std::string data = readFile(outPath);
   boost::filesystem::remove(outPath);
   return data;
}

} // namespace test_files
} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
