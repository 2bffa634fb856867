// Reading back what the audit writers wrote, for their tests and the
// end-to-end suite: whole files, and gzip logs through the system's gzip;
// and a lock file as another writer holds it, or leaves it to age.
#ifndef VEXMOOR_MONITOR_AUDIT_TESTS_AUDIT_TEST_SUPPORT_HPP
#define VEXMOOR_MONITOR_AUDIT_TESTS_AUDIT_TEST_SUPPORT_HPP

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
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

// What the system's gzip makes of the file: its exit status and output.
struct Gunzipped
{
   int status = -1;
   std::string data;
};

inline Gunzipped gunzipWithStatus(const std::string& gzPath)
{
   const std::string outPath = gzPath + ".out";
   Gunzipped result;
   result.status =
       std::system(("gzip -dc '" + gzPath + "' > '" + outPath + "' 2>/dev/null").c_str());
   result.data = readFile(outPath);
   boost::filesystem::remove(outPath);
   return result;
}

// What the system's gzip reads from the log, or "<gzip failed>".
inline std::string gunzip(const std::string& gzPath)
{
   Gunzipped result = gunzipWithStatus(gzPath);
   return result.status == 0 ? std::move(result.data) : "<gzip failed>";
}

// Sets the file's times (a link's own, not its target's); false when it
// cannot.
inline bool setModificationTime(const std::string& path, std::time_t time)
{
   struct timeval times[2] = {{time, 0}, {time, 0}};
   return ::lutimes(path.c_str(), times) == 0;
}

// A lock that another writer holds and keeps refreshing. Dated an hour
// ahead, it stays fresh however long a busy machine takes to reach the
// test's next step, until the test ages it with setModificationTime.
inline bool holdLockOfAnotherWriter(const std::string& path)
{
   std::ofstream(path).close();
   return setModificationTime(path, std::time(nullptr) + 3600);
}

} // namespace test_files
} // namespace audit
} // namespace monitor
} // namespace vexmoor

#endif
