// Test data for the chart export: an RRD file filled with known values by
// the real rrdtool, and fake rrdtool scripts for what the real one never
// does. Shared by the runner, reader and endpoint tests.
#ifndef VEXMOOR_MONITOR_RRD_TESTS_CHART_TEST_DATA_HPP
#define VEXMOOR_MONITOR_RRD_TESTS_CHART_TEST_DATA_HPP

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <core/FilePath.hpp>
#include <core/system/SearchPath.hpp>
#include <core/system/runners/ProcessSupervisor.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace chart_test {

// A step boundary, so that every update lands on a row of its own.
constexpr std::int64_t kFirstRowStart = 1700000040;
constexpr int kStep = 60;

struct KnownRow
{
   std::int64_t time;
   double value; // data source "value"
   double user;  // data source "user"
};

// The rows that "xport" gives for kFirstRowStart to kFirstRowStart + 240:
// what was written, with the unknown value as NaN.
inline std::vector<KnownRow> knownRows()
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   return {{kFirstRowStart + 60, 1.0, 10.0},
           {kFirstRowStart + 120, 2.5, 20.0},
           {kFirstRowStart + 180, nan, 30.0},
           {kFirstRowStart + 240, 4.0, 40.0}};
}

inline std::string rrdtoolPath()
{
   core::FilePath path;
   core::Error error = core::system::resolveProgramPath("rrdtool", &path);
   return error ? std::string() : path.absolutePath();
}

// Empty on success, else what went wrong.
inline std::string runRrdtool(const std::vector<std::string>& args)
{
   core::system::ProcessResult result;
   core::Error error = core::system::runProgram(rrdtoolPath(), args, std::string(), {}, &result);
   if (error)
      return error.summary();
   return result.exitStatus == 0 ? std::string() : result.stdErr;
}

// Creates <directory>/system.cpu.rrd with the data sources "value" and
// "user" and fills it with knownRows(). Empty on success.
inline std::string createKnownRrdFile(const std::string& directory)
{
   const std::string file = directory + "/system.cpu.rrd";
   std::string failure =
       runRrdtool({"create", file, "--start", std::to_string(kFirstRowStart), "--step",
                   std::to_string(kStep), "DS:value:GAUGE:120:U:U", "DS:user:GAUGE:120:U:U",
                   "RRA:AVERAGE:0.5:1:100", "RRA:MAX:0.5:1:100"});
   if (!failure.empty())
      return failure;
   std::vector<std::string> update = {"update", file};
   for (const KnownRow& row : knownRows())
   {
      const std::string value = std::isnan(row.value) ? "U" : std::to_string(row.value);
      update.push_back(std::to_string(row.time) + ":" + value + ":" + std::to_string(row.user));
   }
   return runRrdtool(update);
}

// The export range that gives exactly knownRows().
inline std::string knownStart()
{
   return std::to_string(kFirstRowStart);
}
inline std::string knownEnd()
{
   return std::to_string(kFirstRowStart + 240);
}

// An executable shell script standing in for rrdtool.
inline void writeFakeRrdtool(const std::string& path, const std::string& body)
{
   std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
   ::chmod(path.c_str(), 0755);
}

} // namespace chart_test
} // namespace rrd
} // namespace monitor
} // namespace vexmoor

#endif
