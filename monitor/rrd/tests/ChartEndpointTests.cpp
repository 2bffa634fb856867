/*
 * Tests the three chart routes end to end, over a real Unix socket. ChartServer runs a
 * LocalStreamAsyncServer on one thread of its own, with the routes bound to one RRDGraph.
 * PendingRequest opens a connection for each request, writes a GET, and reads until the server
 * closes; parseReply then splits the status, head and body. Real rrdtool runs check the exported
 * values, the ETag and 304 replies, and rrdtool's own failures. A fake rrdtool script appends a
 * line to a "starts" file on each run, so the tests can count the children that the refusals, the
 * slot limits and the timeouts let start.
 */
#include <monitor/rrd/ChartEndpoint.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <core/http/AsyncConnection.hpp>
#include <core/http/async/LocalStreamAsyncServer.hpp>
#include <core/json/Json.hpp>

#include "ChartReplyCases.hpp"
#include "ChartTestData.hpp"

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::http::AsyncConnection;
namespace json = core::json;

// ---------------------------------------------------------------------------
// The routes, served over a real socket with real rrdtool children.

struct Reply
{
   // Stays -1 when the text is not an HTTP/1.1 reply with a blank line after its head, as when the
   // connection failed, so a bad reply shows up as a wrong status.
   int status = -1;
   std::string head;
   std::string body;

   std::string header(const std::string& name) const
   {
      // The leading CRLF keeps the status line from matching and makes the name start a line. The
      // match is case-sensitive, and the first occurrence wins.
      const std::string key = "\r\n" + name + ": ";
      const std::size_t start = head.find(key);
      if (start == std::string::npos)
         return std::string();
      const std::size_t valueStart = start + key.size();
      // head stops before the final blank line, so the last header has no CRLF after it: find then
      // returns npos, and substr clamps the length to take the rest of the head.
      return head.substr(valueStart, head.find("\r\n", valueStart) - valueStart);
   }
};

Reply parseReply(const std::string& text)
{
   Reply reply;
   const std::size_t end = text.find("\r\n\r\n");
   if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
      return reply;
   // The three characters after "HTTP/1.1 ", so "HTTP/1.1 304 Not Modified" gives 304.
   reply.status = std::stoi(text.substr(9, 3));
   reply.head = text.substr(0, end);
   // Everything after the blank line, with no regard for Content-Length or chunking. The reply is
   // read until the server closes, so these are the raw bytes it sent.
   reply.body = text.substr(end + 4);
   return reply;
}

// A request sent on a connection of its own; the reply is read later.
class PendingRequest
{
public:
   PendingRequest(const std::string& socketPath, const std::string& uri,
                  const std::string& extraHeaders = std::string())
   {
      // fd_ stays -1 when the connection fails. reply() then parses empty text and the status is
      // -1. extraHeaders must end each header with CRLF, since the last CRLF written here ends the
      // head.
      fd_ = test::connectUnixSocket(socketPath);
      if (fd_ >= 0)
         test::sendAll(fd_,
                       "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n");
   }
   ~PendingRequest()
   {
      if (fd_ >= 0)
         ::close(fd_);
   }
   // A copy would close the same descriptor a second time.
   PendingRequest(const PendingRequest&) = delete;
   PendingRequest& operator=(const PendingRequest&) = delete;

   // Everything until the server closes the connection.
   Reply reply() { return parseReply(fd_ >= 0 ? test::receiveAll(fd_) : std::string()); }
   // The server has read the whole request.
   bool taken() const { return fd_ >= 0 && test::takenByPeer(fd_); }

private:
   int fd_ = -1;
};

// The three routes on a server of their own, whose one thread runs the loop
// that serves the requests and the chart children alike.
class ChartServer
{
public:
   // Members are built in declaration order: graph_ takes server_'s io service, so server_ must
   // come before it. The loop thread starts only when init succeeded, which is what ready()
   // reports.
   ChartServer(const std::string& socketPath, const std::string& rrdtool, const std::string& rrdDir,
               const RRDGraphLimits& limits = RRDGraphLimits())
       : socketPath_(socketPath), server_("Chart Test", "", core::system::EveryoneReadWriteMode),
         graph_(rrdtool, rrdDir, server_.ioService(), limits)
   {
      initError_ = server_.init(core::FilePath(socketPath));
      server_.addHandler("/rrd_export_flot", [this](std::shared_ptr<AsyncConnection> pConnection) {
         handleRrdFlotRequest(&graph_, pConnection);
      });
      server_.addHandler("/rrd_export_rickshaw",
                         [this](std::shared_ptr<AsyncConnection> pConnection) {
                            handleRrdRickshawRequest(&graph_, pConnection);
                         });
      server_.addHandler("/rrd_graph", [this](std::shared_ptr<AsyncConnection> pConnection) {
         handleRrdGraphRequest(&graph_, pConnection);
      });
      if (!initError_)
         thread_ = std::thread([this] { (void)server_.runSingleThreaded(); });
   }
   ~ChartServer()
   {
      // The loop thread returns once the server stops. It is joined before graph_ and server_ are
      // destroyed, since it still uses them until then.
      server_.stop();
      if (thread_.joinable())
         thread_.join();
   }

   bool ready() const { return !initError_; }

   Reply get(const std::string& uri, const std::string& extraHeaders = std::string())
   {
      // Each call opens a fresh connection and blocks until the server closes it.
      return PendingRequest(socketPath_, uri, extraHeaders).reply();
   }

private:
   std::string socketPath_;
   core::http::LocalStreamAsyncServer server_;
   RRDGraph graph_;
   core::Error initError_;
   std::thread thread_;
};

// One definition, a, of data source "value" in "system.cpu", averaged. A route resolves a file
// name to a .rrd file in the RRD directory, as the "missing.rrd" in the failure test shows.
const char* const kCpuData = "data[]=DEF,a,system.cpu,value,AVERAGE";

std::string repeated(const std::string& text, std::size_t count)
{
   std::string all;
   for (std::size_t i = 0; i < count; ++i)
      all += text;
   return all;
}

std::string knownRange()
{
   // Limits the export to the span of the file that SetUp makes, so its rows match knownRows.
   return "start=" + chart_test::knownStart() + "&end=" + chart_test::knownEnd();
}

json::Array parseArray(const std::string& body)
{
   json::Value value;
   // Anything that is not a JSON array yields an empty array, so the size assertions fail instead
   // of get_array throwing.
   if (!json::parse(body, &value) || value.type() != json::ArrayType)
      return json::Array();
   return value.get_array();
}

// A fake rrdtool that notes each start in a file and prints a fixed export.
const char* const kFixedExport =
    "<?xml version=\"1.0\"?><xport><meta><start>600</start><end>600</end><step>60</step>"
    "<rows>1</rows><columns>1</columns><legend><entry>A</entry></legend></meta>"
    "<data><row><v>1</v></row></data></xport>";

class ChartEndpointServerTests : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // createKnownRrdFile returns an empty string on success, or its message otherwise.
      ASSERT_FALSE(chart_test::rrdtoolPath().empty()) << "rrdtool is not installed";
      ASSERT_EQ("", chart_test::createKnownRrdFile(dir_.path()));
   }

   std::string socketPath() const { return dir_.file("monitor.socket"); }

   // Lines of the file the fake rrdtool notes its starts in.
   int startsNoted() const
   {
      // A missing file fails the first getline, so no start counts as 0.
      std::ifstream file(dir_.file("starts"));
      int count = 0;
      std::string line;
      while (std::getline(file, line))
         ++count;
      return count;
   }

   std::string fakeRrdtool(const std::string& body)
   {
      const std::string path = dir_.file("fake-rrdtool");
      // Every fake begins by noting its start and then runs body. Each call rewrites the same
      // path, so a server sees only the latest body.
      chart_test::writeFakeRrdtool(path, "echo started >> '" + dir_.file("starts") + "'\n" + body);
      return path;
   }

   test::TempDir dir_;
};

TEST_F(ChartEndpointServerTests, FlotExportAnswersTheValuesWritten)
{
   // "rrdtool" is given by name and resolved on the search path, like a full path.
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   const auto rows = chart_test::knownRows();

   // "json" changes nothing: the reply is this JSON whatever rrdtool could print.
   for (const std::string& extra : {std::string(), std::string("&json=1&preserveNan=true")})
   {
      // "preserveNan=true" leaves NaN points as 0 here, unlike "preserveNan=1" in the next test.
      const Reply reply = server.get("/rrd_export_flot?" + knownRange() + "&" + kCpuData +
                                     "&xport[]=a,CPU" + extra);
      ASSERT_EQ(200, reply.status) << reply.body;
      EXPECT_EQ("application/json", reply.header("Content-Type"));
      const json::Array series = parseArray(reply.body);
      ASSERT_EQ(1u, series.size()) << reply.body;
      const json::Object& object = series[0].get_obj();
      EXPECT_EQ("CPU", object.at("label").get_str());
      const json::Array& points = object.at("data").get_array();
      ASSERT_EQ(rows.size(), points.size());
      for (std::size_t i = 0; i < rows.size(); ++i)
      {
         const json::Array& point = points[i].get_array();
         ASSERT_EQ(2u, point.size());
         EXPECT_EQ(json::RealType, point[0].type());
         // Flot times are milliseconds: a row at 600 seconds becomes the real 600000.
         EXPECT_DOUBLE_EQ(static_cast<double>(rows[i].time) * 1000, point[0].get_real());
         if (std::isnan(rows[i].value))
         {
            EXPECT_EQ(json::IntegerType, point[1].type()) << "NaN is the integer 0";
            EXPECT_EQ(0, point[1].get_int());
         }
         else
         {
            EXPECT_EQ(json::RealType, point[1].type());
            EXPECT_DOUBLE_EQ(rows[i].value, point[1].get_real());
         }
      }
   }
}

TEST_F(ChartEndpointServerTests, NanPointsAndRickshawForm)
{
   ChartServer server(socketPath(), chart_test::rrdtoolPath(), dir_.path());
   ASSERT_TRUE(server.ready());
   const auto rows = chart_test::knownRows();
   const std::string query = knownRange() + "&" + kCpuData + "&xport[]=a,CPU";

   const Reply preserved = server.get("/rrd_export_flot?" + query + "&preserveNan=1");
   ASSERT_EQ(200, preserved.status) << preserved.body;
   const json::Array flot = parseArray(preserved.body);
   ASSERT_EQ(1u, flot.size());
   // The third known row is a NaN: with preserveNan=1 its value comes as the string "NaN".
   const json::Array& nanPoint = flot[0].get_obj().at("data").get_array().at(2).get_array();
   EXPECT_EQ("NaN", nanPoint.at(1).get_str());

   const Reply rickshaw = server.get("/rrd_export_rickshaw?" + query);
   ASSERT_EQ(200, rickshaw.status) << rickshaw.body;
   const json::Array series = parseArray(rickshaw.body);
   ASSERT_EQ(1u, series.size());
   EXPECT_EQ("CPU", series[0].get_obj().at("name").get_str());
   const json::Array& points = series[0].get_obj().at("data").get_array();
   ASSERT_EQ(rows.size(), points.size());
   for (std::size_t i = 0; i < rows.size(); ++i)
   {
      const json::Object& point = points[i].get_obj();
      // Rickshaw times stay in seconds, as reals, unlike Flot's milliseconds.
      EXPECT_DOUBLE_EQ(static_cast<double>(rows[i].time), point.at("x").get_real());
      // Without preserveNan a NaN row is plotted as 0.
      const double expected = std::isnan(rows[i].value) ? 0 : rows[i].value;
      EXPECT_DOUBLE_EQ(expected, point.at("y").get_real());
   }

   // Rickshaw with preserveNan answers Flot points under "name".
   const Reply mixed = server.get("/rrd_export_rickshaw?" + query + "&preserveNan=1");
   const json::Array mixedSeries = parseArray(mixed.body);
   ASSERT_EQ(1u, mixedSeries.size());
   EXPECT_EQ("NaN",
             mixedSeries[0].get_obj().at("data").get_array().at(2).get_array().at(1).get_str());
}

TEST_F(ChartEndpointServerTests, AnUnchangedExportIsAnswered304)
{
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   const std::string uri = "/rrd_export_flot?" + knownRange() + "&" + kCpuData + "&xport[]=a,CPU";
   const Reply first = server.get(uri);
   ASSERT_EQ(200, first.status);
   const std::string eTag = first.header("ETag");
   ASSERT_FALSE(eTag.empty());

   // The tag of the first reply, sent back unchanged, matches the same export.
   const Reply second = server.get(uri, "If-None-Match: " + eTag + "\r\n");
   EXPECT_EQ(304, second.status);
   EXPECT_EQ("", second.body);
   // A 304 carries no body and no Content-Type.
   EXPECT_EQ("", second.header("Content-Type"));
}

TEST_F(ChartEndpointServerTests, RefusedQueriesStartNoChild)
{
   // The fake would answer every query. A refused query must therefore be caught before any child
   // runs, and startsNoted proves that none did.
   ChartServer server(socketPath(), fakeRrdtool(std::string("echo '") + kFixedExport + "'"),
                      dir_.path());
   ASSERT_TRUE(server.ready());
   struct Case
   {
      std::string uri;
      std::string message;
   };
   // Messages are HTML-escaped, so "/" shows as "&#x2F;" and "&lt;" as "&amp;lt;". The bytes
   // \xFF\xFE are echoed unchanged.
   const Case cases[] = {
       // The first failure wins; a valid definition after it does not help.
       {"/rrd_export_flot?data[]=DEF,a,system.cpu,value&" + std::string(kCpuData),
        "Not enough arguments for DATA"},
       {"/rrd_export_flot?data[]=DEF,a,../x,value,AVERAGE", "Invalid DATA file name: ..&#x2F;x"},
       {"/rrd_export_flot?data[]=DEF,a,system.cpu,value:step%3D1,AVERAGE",
        "Invalid DATA data source name: value:step=1"},
       {"/rrd_export_rickshaw?" + std::string(kCpuData) + "&xport[]=a:b",
        "Invalid XPORT variable name: a:b"},
       {"/rrd_graph?" + std::string(kCpuData) + "&area[]=a,00FF00,Mem,FOO",
        "Unknown AREA argument: FOO"},
       {"/rrd_graph?line[]=2,a,FF0000&" + std::string(kCpuData), "Not enough arguments for LINE"},
       {"/rrd_export_flot?start=--imgformat%3DSVG&" + std::string(kCpuData) + "&xport[]=a",
        "Invalid start time: --imgformat=SVG"},
       {"/rrd_export_flot?end=%24(id)&" + std::string(kCpuData) + "&xport[]=a",
        "Invalid end time: $(id)"},
       {"/rrd_graph?start=" + std::string(65, '1') + "&" + std::string(kCpuData),
        "Invalid start time: " + std::string(65, '1')},
       {"/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a,%26lt%3Bb%26gt%3B",
        "Invalid XPORT legend: &amp;lt;b&amp;gt;"},
       {"/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a,%FF%FE",
        "Invalid XPORT legend: \xFF\xFE"},
       // 699 series of one variable: 21 MB of reply from 7 KB of request.
       {"/rrd_export_flot?" + std::string(kCpuData) + repeated("&xport[]=a", 699),
        "Too many xport[] values (at most 64)"},
       {"/rrd_export_flot?" + std::string(kCpuData) + repeated(std::string("&") + kCpuData, 64) +
            "&xport[]=a",
        "Too many data[] values (at most 64)"},
   };
   for (const Case& c : cases)
   {
      const Reply reply = server.get(c.uri);
      EXPECT_EQ(400, reply.status) << c.uri;
      EXPECT_EQ(c.message, reply.body) << c.uri;
   }
   // Thirteen refusals and no start: every check runs before the child is spawned.
   EXPECT_EQ(0, startsNoted());

   // The same server starts the fake for a query that passes, at the bounds too.
   const Reply accepted = server.get("/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a");
   EXPECT_EQ(200, accepted.status);
   EXPECT_EQ(1, startsNoted());
   // One definition plus kMaxChartDataDefinitions - 1 more makes exactly the limit, and so does
   // kMaxChartSeries series. The limits themselves pass; only going beyond them is refused.
   const Reply atBounds =
       server.get("/rrd_export_flot?" + std::string(kCpuData) +
                  repeated(std::string("&") + kCpuData, kMaxChartDataDefinitions - 1) +
                  repeated("&xport[]=a", kMaxChartSeries));
   EXPECT_EQ(200, atBounds.status) << atBounds.body;
   EXPECT_EQ(2, startsNoted());
}

TEST_F(ChartEndpointServerTests, RrdtoolFailuresAre500)
{
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   // rrdtool's own message, HTML-escaped like every error page.
   const Reply missing =
       server.get("/rrd_export_flot?data[]=DEF,a,missing,value,AVERAGE&xport[]=a");
   EXPECT_EQ(500, missing.status);
   // rrdtool's quotes come back escaped as &#x27;.
   EXPECT_NE(std::string::npos, missing.body.find("ERROR: opening &#x27;missing.rrd&#x27;"))
       << missing.body;
}

TEST_F(ChartEndpointServerTests, ImagesComeFromRrdtoolGraph)
{
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   // height=abc does not refuse the request, and the graph still comes out.
   const Reply image = server.get("/rrd_graph?" + knownRange() + "&title=CPU&height=abc&" +
                                  kCpuData + "&line[]=2,a,FF0000,Load&area[]=a,00FF0080,Area");
   ASSERT_EQ(200, image.status) << image.body;
   EXPECT_EQ("image/png", image.header("Content-Type"));
   // Checked by the PNG signature in the first four bytes.
   EXPECT_EQ(0u, image.body.compare(0, 4, "\x89PNG"));

   // The line names b, but only a is defined, so rrdtool itself fails and the route answers 500.
   const Reply failed = server.get("/rrd_graph?" + std::string(kCpuData) + "&line[]=1,b,FF0000,X");
   EXPECT_EQ(500, failed.status);
   EXPECT_NE(std::string::npos, failed.body.find("ERROR")) << failed.body;
}

// What the real rrdtool never does: print no XML, or be missing. Both are
// logged with the files the request read.
TEST_F(ChartEndpointServerTests, UnreadableExportsAndAMissingRrdtoolAreLogged)
{
   // One line of output: the log report keeps an entry per line.
   const std::string badXml = fakeRrdtool("printf 'Warning: something odd <?xml <xport>'");
   const std::string socket = socketPath();
   const std::string rrdDir = dir_.path();
   const std::string missing = dir_.file("no-rrdtool");
   // Each server is destroyed at the end of its block, before the next binds the same socket path.
   // The reply lines go back from the child, along with the error log entries it captured.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir_, [&] {
      std::vector<std::string> lines;
      const std::string uri = "/rrd_export_flot?" + std::string(kCpuData) +
                              "&data[]=DEF,b,system.mem,used,MAX&xport[]=a";
      {
         ChartServer server(socket, badXml, rrdDir);
         const Reply reply = server.get(uri);
         lines.push_back(std::to_string(reply.status) + " " + reply.body);
      }
      {
         ChartServer server(socket, missing, rrdDir);
         const Reply reply = server.get(uri);
         lines.push_back(std::to_string(reply.status) + " " + reply.body);
      }
      return lines;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(2u, outcome.lines.size());
   // Output that is not XML is a protocol error, and a missing program is the system's ENOENT
   // text.
   EXPECT_EQ("500 Protocol error", outcome.lines[0]);
   EXPECT_EQ("500 No such file or directory", outcome.lines[1]);
   ASSERT_EQ(2u, outcome.errorEntries.size());
   EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("Could not parse XML"));
   EXPECT_NE(std::string::npos, outcome.errorEntries[0].find("Warning: something odd"));
   EXPECT_NE(std::string::npos, outcome.errorEntries[1].find("path=" + missing));
   for (const std::string& entry : outcome.errorEntries)
      EXPECT_NE(std::string::npos, entry.find("rrd=system.cpu:system.mem:")) << entry;
}

TEST_F(ChartEndpointServerTests, AtMostFourExportsRunAtOnceAndTheOthersWait)
{
   ASSERT_EQ(4u, RRDGraphLimits::kMaxConcurrentRuns);
   ASSERT_EQ(32u, RRDGraphLimits::kMaxWaitingPerUser);
   const std::string gate = dir_.file("gate");
   // Every request here comes from one user.
   ChartServer server(socketPath(),
                      fakeRrdtool("while [ ! -e '" + gate + "' ]; do sleep 0.05; done\necho '" +
                                  kFixedExport + "'"),
                      dir_.path());
   ASSERT_TRUE(server.ready());
   const std::string query = std::string(kCpuData) + "&xport[]=a";

   std::vector<std::unique_ptr<PendingRequest>> pending;
   // These four fill every run slot.
   for (std::size_t i = 0; i < RRDGraphLimits::kMaxConcurrentRuns; ++i)
      pending.push_back(
          std::make_unique<PendingRequest>(socketPath(), "/rrd_export_flot?" + query));
   // Bounded: the children start within moments.
   for (int i = 0; i < 6000 && startsNoted() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   ASSERT_EQ(4, startsNoted());

   // The user's next ones wait, whichever route they ask, each read before
   // the next is sent; beyond them the next is refused at once.
   for (std::size_t i = 0; i < RRDGraphLimits::kMaxWaitingPerUser; ++i)
   {
      const std::string route = i % 2 == 0 ? "/rrd_export_flot?" : "/rrd_export_rickshaw?";
      pending.push_back(std::make_unique<PendingRequest>(socketPath(), route + query));
      // Each request is confirmed read before the next is sent, so the 32 waiting places fill in
      // order.
      ASSERT_TRUE(test::pollUntil([&] { return pending.back()->taken(); })) << i;
   }
   // The 33rd waiting request from the same user is refused at once with 503, whatever the route.
   const Reply refused = server.get("/rrd_graph?" + query);
   EXPECT_EQ(503, refused.status);
   EXPECT_NE(std::string::npos, refused.head.find("503 Service Unavailable"));
   EXPECT_EQ(kChartExportBusyMessage, refused.body);
   // An export is refused before its query is read, whatever it asks.
   const Reply refusedUnread = server.get("/rrd_export_flot?data[]=DEF");
   EXPECT_EQ(503, refusedUnread.status);
   EXPECT_EQ(kChartExportBusyMessage, refusedUnread.body);
   EXPECT_EQ(4, startsNoted());

   // Releasing the gate lets the four run and then the 32 waiting ones: 4 + 32 = 36 starts.
   std::ofstream(gate).close();
   for (const auto& pRequest : pending)
      EXPECT_EQ(200, pRequest->reply().status);
   EXPECT_EQ(36, startsNoted());
   // The slots are free again.
   EXPECT_EQ(200, server.get("/rrd_export_flot?" + query).status);
   // A 37th start shows that every slot and waiting place was given back.
   EXPECT_EQ(37, startsNoted());
}

// A request that waits its longest for a slot is answered 503 with a message
// of its own, and logged as the server logs its refusals: at most once a
// minute. One refused at once, as its user has its most requests waiting,
// is answered the busy message and not logged.
TEST_F(ChartEndpointServerTests, AnExportThatWaitsTooLongIsAnswered503AndLogged)
{
   EXPECT_EQ(std::chrono::milliseconds(60000), RRDGraphLimits::kMaxWait);
   RRDGraphLimits limits;
   limits.maxConcurrentRuns = 1;
   limits.maxWaitingPerUser = 1;
   // Far longer than the test takes to send the next request once the
   // waiting one has been read, however busy the machine: until then it
   // must still wait.
   limits.maxWait = std::chrono::seconds(3);
   const std::string gate = dir_.file("gate");
   const std::string rrdtool = fakeRrdtool("while [ ! -e '" + gate +
                                           "' ]; do sleep 0.05; done\necho '" + kFixedExport + "'");
   const std::string socket = socketPath();
   const std::string rrdDir = dir_.path();
   const std::string uri = "/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a";

   // One run slot and one waiting place. A third request finds the waiting place taken and gets
   // the busy message at once. The waiting one times out after 3 s with the waited message. That
   // frees the place, so the next request waits its 3 s too, and it times out the same way.
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir_, [&](test::Failures& failures, const test::RecordingLogWriter&) {
          ChartServer server(socket, rrdtool, rrdDir, limits);
          PendingRequest running(socket, uri);
          failures.check(test::pollUntil([this] { return startsNoted() == 1; }), "first start");
          PendingRequest waiting(socket, uri);
          failures.check(test::pollUntil([&] { return waiting.taken(); }), "second taken");
          const Reply busy = server.get(uri);
          failures.check(busy.status == 503 && busy.body == kChartExportBusyMessage,
                         "busy: " + busy.body);
          // The braced list runs its elements in order, so server.get is sent only after the
          // waiting request's reply has been read.
          for (const Reply& waited : {waiting.reply(), server.get(uri)})
          {
             failures.check(waited.status == 503 && waited.body == kChartExportWaitedMessage,
                            "waited: " + waited.body);
          }
          std::ofstream(gate).close();
          failures.check(running.reply().status == 200, "the running one");
          // Neither waiting request started a child; only the first one ran.
          failures.check(startsNoted() == 1, "started " + std::to_string(startsNoted()));
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   // Two requests waited too long, but the log holds one warning, since those refusals are logged
   // at most once a minute. The busy refusal is not logged at all.
   ASSERT_EQ(1u, outcome.warnings.size()) << outcome.warnings.size();
   EXPECT_NE(std::string::npos,
             outcome.warnings[0].find(
                 "Chart request refused with status 503 (Waited too long for a free rrdtool slot) "
                 "for uri: " +
                 uri + " from uid " + std::to_string(::getuid())))
       << outcome.warnings[0];
   EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(ChartEndpointServerTests, AnExportThatHangsIsStoppedAndAnswered500)
{
   EXPECT_EQ(std::chrono::milliseconds(30000), RRDGraphLimits::kRunTimeout);
   RRDGraphLimits limits;
   limits.runTimeout = std::chrono::milliseconds(200);
   // exec makes sleep the child itself, so stopping the child stops the sleep.
   ChartServer server(socketPath(), fakeRrdtool("exec sleep 600"), dir_.path(), limits);
   ASSERT_TRUE(server.ready());

   const Reply reply = server.get("/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a");
   EXPECT_EQ(500, reply.status);
   // The message gives the run timeout in milliseconds, 200 here.
   EXPECT_EQ("rrdtool ran longer than 200 milliseconds and was stopped", reply.body);
}

// The replies, byte for byte, as the server answers them: with their entity
// tags, and 304 for a request that carries one.
TEST_F(ChartEndpointServerTests, RepliesKeepTheirBytes)
{
   const std::string xmlFile = dir_.file("export.xml");
   ChartServer server(socketPath(), fakeRrdtool("cat '" + xmlFile + "'"), dir_.path());
   ASSERT_TRUE(server.ready());
   const std::string query = std::string(kCpuData) + "&xport[]=a";

   for (const chart_test::ReplyCase& c : chart_test::replyCases())
   {
      SCOPED_TRACE(c.name);
      // The fake prints this file. It is rewritten before each case, so every request exports that
      // case's XML.
      std::ofstream(xmlFile, std::ios::binary) << c.xml;
      const Reply reply = server.get(c.route + query);
      ASSERT_EQ(200, reply.status) << reply.body;
      EXPECT_EQ("application/json", reply.header("Content-Type"));
      // A length of 0 means the whole body is compared; otherwise only the size is checked.
      if (c.length == 0)
         EXPECT_EQ(c.body, reply.body);
      else
         EXPECT_EQ(c.length, reply.body.size());
      EXPECT_EQ(c.eTag, reply.header("ETag"));

      // The same export again, with its tag: 304, nothing else.
      const Reply unchanged = server.get(c.route + query, "If-None-Match: " + c.eTag + "\r\n");
      EXPECT_EQ(304, unchanged.status);
      EXPECT_EQ("", unchanged.body);
      EXPECT_EQ("", unchanged.header("Content-Type"));
      // The 304 carries the same tag as the full reply.
      EXPECT_EQ(c.eTag, unchanged.header("ETag"));
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
