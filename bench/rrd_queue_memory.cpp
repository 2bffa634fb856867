// The memory the RRD backend's queue holds at its bound: the backend, not
// started, is handed metrics of one shape until the queue is full (nothing is
// written without rrdtool), and the heap that glibc counts in use (mallinfo2)
// is read before and after. Each shape runs in a forked child of its own, so
// that none inherits the heap of another. Files that must exist already (so
// that no "create" is queued for them) are made in a temporary directory,
// which is removed at the end.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <core/FilePath.hpp>

#include <monitor/rrd/RRDTool.hpp>

namespace {

using vexmoor::monitor::metrics::Metric;
using vexmoor::monitor::metrics::MetricData;
using vexmoor::monitor::metrics::MultiMetric;
using vexmoor::monitor::rrd::kMaxDataSources;
using vexmoor::monitor::rrd::kMaxFileNameLength;
using vexmoor::monitor::rrd::RRDTool;
using vexmoor::monitor::rrd::RRDToolQueue;

const boost::posix_time::ptime kTime = boost::posix_time::from_time_t(1800000000);

// A name of the given length in bytes, ending in the number.
std::string paddedName(const std::string& prefix, long number, std::size_t length)
{
   const std::string tail = std::to_string(number);
   return prefix + std::string(length - prefix.size() - tail.size(), 'x') + tail;
}

// The scope whose group's file name ("<scope>.rrd") is the longest allowed.
std::string longGroupScope(long number)
{
   return paddedName("s", number, kMaxFileNameLength - 4);
}

// The scope whose metric's file name ("<scope>.n.rrd") is the longest allowed.
std::string longMetricScope(long number)
{
   return paddedName("s", number, kMaxFileNameLength - 6);
}

std::vector<MetricData> items(std::size_t count)
{
   std::vector<MetricData> data;
   for (std::size_t i = 0; i < count; ++i)
      data.push_back({paddedName("v", static_cast<long>(i), 19), 1.5 + i});
   return data;
}

struct Shape
{
   const char* name;
   const char* what;
   // The files that must exist before the metrics come; empty: none.
   std::function<std::string(long)> existingFile;
   // Submits the i-th metric.
   std::function<void(RRDTool&, long)> submit;
   // How many metrics to submit; the queue's bound stops most shapes first.
   long metrics;
};

struct Measured
{
   std::size_t heapBytes = 0;
   std::size_t weight = 0;
   std::size_t commands = 0;
};

Measured measure(const Shape& shape, const std::string& directory)
{
   boost::asio::io_context ioContext;
   RRDTool rrdTool(ioContext, "rrdtool", vexmoor::core::FilePath(directory));
   const std::size_t before = mallinfo2().uordblks;
   for (long i = 0; i < shape.metrics; ++i)
      shape.submit(rrdTool, i);
   Measured measured;
   measured.heapBytes = mallinfo2().uordblks - before;
   measured.commands = rrdTool.session().pendingCommandCount();
   measured.weight = rrdTool.session().queuedWeight();
   return measured;
}

void makeFiles(const Shape& shape, const std::string& directory, long count)
{
   for (long i = 0; i < count; ++i)
   {
      const std::string path = directory + "/" + shape.existingFile(i);
      std::FILE* file = std::fopen(path.c_str(), "w");
      if (file == nullptr || std::fputs("x", file) < 0 || std::fclose(file) != 0)
      {
         std::perror(path.c_str());
         std::exit(1);
      }
   }
}

} // anonymous namespace

int main()
{
   const long bound = static_cast<long>(RRDToolQueue::kMaxValues);
   const std::vector<Shape> shapes = {
       {"metric", "single metrics, short names, files there",
        [](long i) { return "bench.n" + std::to_string(i) + ".rrd"; },
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(Metric("bench", "n" + std::to_string(i), 1.5, "gauge", "", kTime));
        },
        bound},
       {"group64-long", "groups of 64 items, 255-byte file names, files there",
        [](long i) { return longGroupScope(i) + ".rrd"; },
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(
               MultiMetric(longGroupScope(i), items(kMaxDataSources), "gauge", "", kTime));
        },
        bound},
       {"group64-joined", "groups of 64 items, 255-byte file names, 16 values per file",
        [](long i) { return longGroupScope(i) + ".rrd"; },
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(MultiMetric(longGroupScope(i / 16), items(kMaxDataSources), "gauge", "",
                                      kTime + boost::posix_time::minutes(i % 16)));
        },
        bound},
       {"new-metric-long", "single metrics, 255-byte file names, each a new file (create too)",
        nullptr,
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(Metric(longMetricScope(i), "n", 1.5, "counter", "", kTime));
        },
        bound / 3},
       {"new-group64-long", "groups of 64 items, 255-byte file names, each a new file", nullptr,
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(
               MultiMetric(longGroupScope(i), items(kMaxDataSources), "counter", "", kTime));
        },
        bound / 66},
       {"new-metric-flood", "as new-metric-long, three times the bound: updates dropped", nullptr,
        [](RRDTool& rrdTool, long i) {
           rrdTool.submit(Metric(longMetricScope(i), "n", 1.5, "counter", "", kTime));
        },
        bound},
   };

   char pattern[] = "/tmp/kestrad-rrd-queue-memory.XXXXXX";
   if (::mkdtemp(pattern) == nullptr)
   {
      std::perror("mkdtemp");
      return 1;
   }
   const std::string directory = pattern;

   std::printf("%-17s %9s %9s %9s %9s %13s  %s\n", "shape", "metrics", "commands", "weight",
               "heap MB", "bytes/weight", "what");
   for (const Shape& shape : shapes)
   {
      if (shape.existingFile)
         makeFiles(shape, directory, shape.metrics);
      int fds[2];
      if (::pipe(fds) != 0)
         return 1;
      const pid_t pid = ::fork();
      if (pid == 0)
      {
         ::close(fds[0]);
         const Measured measured = measure(shape, directory);
         if (::write(fds[1], &measured, sizeof measured) != sizeof measured)
            ::_exit(1);
         ::_exit(0);
      }
      ::close(fds[1]);
      Measured measured;
      const bool read = ::read(fds[0], &measured, sizeof measured) == sizeof measured;
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!read)
      {
         std::fprintf(stderr, "%s: no result\n", shape.name);
         return 1;
      }
      std::printf("%-17s %9ld %9zu %9zu %9.1f %13.0f  %s\n", shape.name, shape.metrics,
                  measured.commands, measured.weight, measured.heapBytes / 1e6,
                  measured.weight ? double(measured.heapBytes) / measured.weight : 0.0, shape.what);
      boost::system::error_code ec;
      for (boost::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
           it.increment(ec))
         boost::filesystem::remove(it->path(), ec);
   }
   boost::system::error_code ec;
   boost::filesystem::remove_all(directory, ec);
   return 0;
}
