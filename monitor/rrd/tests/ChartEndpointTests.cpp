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

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <core/http/AsyncConnection.hpp>
#include <core/http/async/LocalStreamAsyncServer.hpp>
#include <core/json/Json.hpp>

#include "ChartTestData.hpp"

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace rrd {
namespace {

using core::http::AsyncConnection;
namespace json = core::json;

// ---------------------------------------------------------------------------
// The field checks, as tables.

TEST(ChartEndpointTests, DataDefinitionsAreCheckedFieldByField)
{
   const std::string longName(256, 'a');
   const std::string longFile(252, 'a');
   struct Case
   {
      std::string value;
      // Empty when the definition is taken.
      std::string message;
   };
   const Case cases[] = {
       {"DEF,a,system.cpu,value,AVERAGE", ""},
       {"DEF,a,system.cpu,value,AVERAGE,extra", ""},
       {"DEF,cpu-1_X,.a-b_c.9,user_2,LAST", ""},
       {"DEF," + longName.substr(1) + ",system.cpu,value,MIN", ""},
       {"DEF,a," + longFile.substr(1) + ",value,MAX", ""},
       // Too short; nothing else is looked at.
       {"DEF,a,system.cpu,value", "Not enough arguments for DATA"},
       {"", "Not enough arguments for DATA"},
       {"DEF:a=x.rrd:value:AVERAGE", "Not enough arguments for DATA"},
       // The kind.
       {"CDEF,a,system.cpu,value,AVERAGE", "Invalid DATA kind: CDEF"},
       {"def,a,system.cpu,value,AVERAGE", "Invalid DATA kind: def"},
       {"DEF:x,a,system.cpu,value,AVERAGE", "Invalid DATA kind: DEF:x"},
       // The variable name.
       {"DEF,,system.cpu,value,AVERAGE", "Invalid DATA variable name: "},
       {"DEF,a b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a b"},
       {"DEF,a=b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a=b"},
       {"DEF,a:b,system.cpu,value,AVERAGE", "Invalid DATA variable name: a:b"},
       {"DEF," + longName + ",system.cpu,value,AVERAGE", "Invalid DATA variable name: " + longName},
       // The file: it must lie in the RRD directory and read as no option.
       {"DEF,a,../x,value,AVERAGE", "Invalid DATA file name: ../x"},
       {"DEF,a,x..y,value,AVERAGE", "Invalid DATA file name: x..y"},
       {"DEF,a,/etc/passwd,value,AVERAGE", "Invalid DATA file name: /etc/passwd"},
       {"DEF,a,sub/x,value,AVERAGE", "Invalid DATA file name: sub/x"},
       {"DEF,a,-x,value,AVERAGE", "Invalid DATA file name: -x"},
       {"DEF,a,,value,AVERAGE", "Invalid DATA file name: "},
       {"DEF,a,x:y,value,AVERAGE", "Invalid DATA file name: x:y"},
       {"DEF,a,x y,value,AVERAGE", "Invalid DATA file name: x y"},
       {"DEF,a,x\ny,value,AVERAGE", "Invalid DATA file name: x\ny"},
       {"DEF,a," + longFile + ",value,AVERAGE", "Invalid DATA file name: " + longFile},
       // The data source.
       {"DEF,a,system.cpu,value:step=1,AVERAGE", "Invalid DATA data source name: value:step=1"},
       {"DEF,a,system.cpu,,AVERAGE", "Invalid DATA data source name: "},
       {"DEF,a,system.cpu,va-lue,AVERAGE", "Invalid DATA data source name: va-lue"},
       {"DEF,a,system.cpu,abcdefghijklmnopqrst,AVERAGE",
        "Invalid DATA data source name: abcdefghijklmnopqrst"},
       // The consolidation function.
       {"DEF,a,system.cpu,value,average", "Invalid DATA consolidation function: average"},
       {"DEF,a,system.cpu,value,TOTAL", "Invalid DATA consolidation function: TOTAL"},
       {"DEF,a,system.cpu,value,AVERAGE:reduce=MAX",
        "Invalid DATA consolidation function: AVERAGE:reduce=MAX"},
       {"DEF,a,system.cpu,value,", "Invalid DATA consolidation function: "},
   };
   for (const Case& c : cases)
   {
      RRDBaseOptions options;
      std::string message;
      const bool taken = parseRrdGraphDataQueryArg(c.value, &options, &message);
      EXPECT_EQ(c.message.empty(), taken) << c.value;
      EXPECT_EQ(c.message, message) << c.value;
      EXPECT_EQ(taken ? 1u : 0u, options.data.size()) << c.value;
   }

   RRDBaseOptions options;
   std::string message;
   ASSERT_TRUE(
       parseRrdGraphDataQueryArg("DEF,a,system.cpu,value,AVERAGE,extra", &options, &message));
   ASSERT_TRUE(parseRrdGraphDataQueryArg("DEF,b,system.mem,used,MAX", &options, &message));
   ASSERT_EQ(2u, options.data.size());
   EXPECT_EQ("DEF", options.data[0].kind);
   EXPECT_EQ("a", options.data[0].vname);
   EXPECT_EQ("system.cpu", options.data[0].rrdName);
   EXPECT_EQ("value", options.data[0].dsName);
   EXPECT_EQ("AVERAGE", options.data[0].cf);
   EXPECT_EQ("system.mem", options.data[1].rrdName);
}

TEST(ChartEndpointTests, ExportItemsAreChecked)
{
   struct Case
   {
      std::string value;
      std::string message;
      std::string vname;
      std::string legend;
   };
   const Case cases[] = {
       {"a", "", "a", ""},
       {"a,CPU,extra", "", "a", "CPU"},
       {"cpu_1,CPU load (%) of all", "", "cpu_1", "CPU load (%) of all"},
       {"a,", "", "a", ""},
       {"", "Invalid XPORT variable name: ", "", ""},
       {"a:b,CPU", "Invalid XPORT variable name: a:b", "", ""},
       {"a,CPU:x", "Invalid XPORT legend: CPU:x", "", ""},
       {"a,</entry><entry>B", "Invalid XPORT legend: </entry><entry>B", "", ""},
       // rrdtool leaves it as it is and the XML reader decodes it to markup.
       {"a,&lt;script&gt;", "Invalid XPORT legend: &lt;script&gt;", "", ""},
       {"a,CPU & more", "Invalid XPORT legend: CPU & more", "", ""},
       {"a,CPU\nDEF:b=x.rrd:v:AVERAGE", "Invalid XPORT legend: CPU\nDEF:b=x.rrd:v:AVERAGE", "", ""},
       // The reply is JSON text, which must be UTF-8.
       {"a,caf\xC3\xA9 \xE2\x82\xAC", "", "a", "caf\xC3\xA9 \xE2\x82\xAC"},
       {"a,\xFF\xFE", "Invalid XPORT legend: \xFF\xFE", "", ""},
       {"a,caf\xC3", "Invalid XPORT legend: caf\xC3", "", ""},
   };
   for (const Case& c : cases)
   {
      RRDDumpOptions options;
      std::string message;
      const bool taken = parseRrdXportQueryArg(c.value, &options, &message);
      EXPECT_EQ(c.message, message) << c.value;
      ASSERT_EQ(c.message.empty(), taken) << c.value;
      if (!taken)
      {
         EXPECT_TRUE(options.xports.empty());
         continue;
      }
      ASSERT_EQ(1u, options.xports.size());
      EXPECT_EQ(c.vname, options.xports[0].vname);
      EXPECT_EQ(c.legend, options.xports[0].legend);
   }
}

TEST(ChartEndpointTests, TimesMustBeWhatRrdtoolReadsAsATime)
{
   struct Case
   {
      std::string text;
      bool taken;
   };
   const Case cases[] = {
       {"-5min", true},
       {"-1h", true},
       {"now", true},
       {"now-1d", true},
       {"end-2weeks", true},
       {"1700000000", true},
       {"00:00 20231114", true},
       {"noon yesterday +2h", true},
       {"12/31/2023", true},
       {"31.12.2023", true},
       {"Nov 14, 2023", true},
       {std::string(64, '1'), true},
       {std::string(65, '1'), false},
       {std::string(5000, '1'), false},
       {"", false},
       // Would read as an option, not a time.
       {"--imgformat=SVG", false},
       {"-", false},
       {"-x", false},
       {"-h", false},
       // Bytes rrdtool's time syntax has no use for.
       {"$(id)", false},
       {"now;id", false},
       {"now=1", false},
       {"now\n", false},
       {std::string("now\0", 4), false},
       {"now@1", false},
       {"\xc3\xa9", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.taken, isRrdTime(c.text)) << c.text;
}

TEST(ChartEndpointTests, AreasAndLinesAreChecked)
{
   struct Case
   {
      bool line;
      std::string value;
      std::string message;
      // What was added: "<width> <vname> <color> <legend> <stack>".
      std::string item;
   };
   const Case cases[] = {
       {false, "a,00FF00,Mem", "", "0 a #00FF00 Mem 0"},
       {false, "a,#00ff00AA,Mem,STACK", "", "0 a #00ff00AA Mem 1"},
       {false, "a,,Mem", "", "0 a  Mem 0"},
       {false, "a,00FF00,Mem,FOO", "Unknown AREA argument: FOO", ""},
       {false, "a,00FF00", "Not enough arguments for AREA", ""},
       {false, "a,red,Mem", "Invalid AREA color: red", ""},
       {false, "a,#00FF0,Mem", "Invalid AREA color: #00FF0", ""},
       {false, "a:b,00FF00,Mem", "Invalid AREA variable name: a:b", ""},
       {false, "a,00FF00,Mem:x", "Invalid AREA legend: Mem:x", ""},
       {false, "a,00FF00,<Mem>", "", "0 a #00FF00 <Mem> 0"},
       {true, "2,a,FF0000,Load,STACK", "", "2 a #FF0000 Load 1"},
       {true, "x,a,#FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "-3,a,FF0000,Load", "", "-3 a #FF0000 Load 0"},
       {true, "+0003,a,FF0000,Load", "", "3 a #FF0000 Load 0"},
       {true, " 3,a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "2147483648,a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, ",a,FF0000,Load", "", "1 a #FF0000 Load 0"},
       {true, "2,a,FF0000", "Not enough arguments for LINE", ""},
       {true, "2,a,FF0000,Load,BAR", "Unknown LINE argument: BAR", ""},
       {true, "2,a,FF0000:x,Load", "Invalid LINE color: FF0000:x", ""},
       {true, "2,,FF0000,Load", "Invalid LINE variable name: ", ""},
   };
   for (const Case& c : cases)
   {
      RRDGraphOptions options;
      std::string message;
      const bool taken = c.line ? parseRrdGraphLineQueryArg(c.value, &options, &message)
                                : parseRrdGraphAreaQueryArg(c.value, &options, &message);
      EXPECT_EQ(c.message, message) << c.value;
      ASSERT_EQ(c.message.empty(), taken) << c.value;
      std::string item;
      for (const RRDGraphLine& line : options.lines)
         item = std::to_string(line.width) + " " + line.vname + " " + line.color + " " +
                line.legend + " " + (line.stack ? "1" : "0");
      for (const RRDGraphArea& area : options.areas)
         item = "0 " + area.vname + " " + area.color + " " + area.legend + " " +
                (area.stack ? "1" : "0");
      EXPECT_EQ(c.item, item) << c.value;
      EXPECT_EQ(taken ? 1u : 0u, options.lines.size() + options.areas.size()) << c.value;
   }
}

// Each item kind holds at most its bound; the next one is refused and adds
// nothing, whatever it holds.
TEST(ChartEndpointTests, ItemsOfOneRequestAreBounded)
{
   EXPECT_EQ(64u, kMaxChartSeries);
   EXPECT_EQ(64u, kMaxChartDataDefinitions);
   struct Case
   {
      const char* what;
      std::size_t bound;
      // Reads one valid item into the options; the count they then hold.
      std::function<bool(RRDGraphOptions&, RRDDumpOptions&, std::string*)> add;
      std::function<std::size_t(const RRDGraphOptions&, const RRDDumpOptions&)> count;
   };
   const Case cases[] = {
       {"data[]", kMaxChartDataDefinitions,
        [](RRDGraphOptions&, RRDDumpOptions& dump, std::string* pMessage) {
           return parseRrdGraphDataQueryArg("DEF,a,system.cpu,value,AVERAGE", &dump, pMessage);
        },
        [](const RRDGraphOptions&, const RRDDumpOptions& dump) {
           return dump.data.size();
        }},
       {"xport[]", kMaxChartSeries,
        [](RRDGraphOptions&, RRDDumpOptions& dump, std::string* pMessage) {
           return parseRrdXportQueryArg("a,CPU", &dump, pMessage);
        },
        [](const RRDGraphOptions&, const RRDDumpOptions& dump) {
           return dump.xports.size();
        }},
       // Lines and areas share their bound.
       {"line[] and area[]", kMaxChartSeries,
        [](RRDGraphOptions& graph, RRDDumpOptions&, std::string* pMessage) {
           return (graph.lines.size() + graph.areas.size()) % 2 == 0
                      ? parseRrdGraphLineQueryArg("1,a,FF0000,Load", &graph, pMessage)
                      : parseRrdGraphAreaQueryArg("a,00FF00,Mem", &graph, pMessage);
        },
        [](const RRDGraphOptions& graph, const RRDDumpOptions&) {
           return graph.lines.size() + graph.areas.size();
        }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.what);
      RRDGraphOptions graph;
      RRDDumpOptions dump;
      std::string message;
      for (std::size_t i = 0; i < c.bound; ++i)
         ASSERT_TRUE(c.add(graph, dump, &message)) << i << ": " << message;
      EXPECT_FALSE(c.add(graph, dump, &message));
      EXPECT_EQ("Too many " + std::string(c.what) + " values (at most " + std::to_string(c.bound) +
                    ")",
                message);
      EXPECT_EQ(c.bound, c.count(graph, dump));
   }
}

// ---------------------------------------------------------------------------
// The routes, served over a real socket with real rrdtool children.

struct Reply
{
   int status = -1;
   std::string head;
   std::string body;

   std::string header(const std::string& name) const
   {
      const std::string key = "\r\n" + name + ": ";
      const std::size_t start = head.find(key);
      if (start == std::string::npos)
         return std::string();
      const std::size_t valueStart = start + key.size();
      return head.substr(valueStart, head.find("\r\n", valueStart) - valueStart);
   }
};

Reply parseReply(const std::string& text)
{
   Reply reply;
   const std::size_t end = text.find("\r\n\r\n");
   if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
      return reply;
   reply.status = std::stoi(text.substr(9, 3));
   reply.head = text.substr(0, end);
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
      server_.stop();
      if (thread_.joinable())
         thread_.join();
   }

   bool ready() const { return !initError_; }

   Reply get(const std::string& uri, const std::string& extraHeaders = std::string())
   {
      return PendingRequest(socketPath_, uri, extraHeaders).reply();
   }

private:
   std::string socketPath_;
   core::http::LocalStreamAsyncServer server_;
   RRDGraph graph_;
   core::Error initError_;
   std::thread thread_;
};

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
   return "start=" + chart_test::knownStart() + "&end=" + chart_test::knownEnd();
}

json::Array parseArray(const std::string& body)
{
   json::Value value;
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
      ASSERT_FALSE(chart_test::rrdtoolPath().empty()) << "rrdtool is not installed";
      ASSERT_EQ("", chart_test::createKnownRrdFile(dir_.path()));
   }

   std::string socketPath() const { return dir_.file("monitor.socket"); }

   // Lines of the file the fake rrdtool notes its starts in.
   int startsNoted() const
   {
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
      chart_test::writeFakeRrdtool(path, "echo started >> '" + dir_.file("starts") + "'\n" + body);
      return path;
   }

   test::TempDir dir_;
};

TEST_F(ChartEndpointServerTests, FlotExportAnswersTheValuesWritten)
{
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   const auto rows = chart_test::knownRows();

   // "json" changes nothing: the reply is this JSON whatever rrdtool could print.
   for (const std::string& extra : {std::string(), std::string("&json=1&preserveNan=true")})
   {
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
      EXPECT_DOUBLE_EQ(static_cast<double>(rows[i].time), point.at("x").get_real());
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

   const Reply second = server.get(uri, "If-None-Match: " + eTag + "\r\n");
   EXPECT_EQ(304, second.status);
   EXPECT_EQ("", second.body);
   EXPECT_EQ("", second.header("Content-Type"));
}

TEST_F(ChartEndpointServerTests, RefusedQueriesStartNoChild)
{
   ChartServer server(socketPath(), fakeRrdtool(std::string("echo '") + kFixedExport + "'"),
                      dir_.path());
   ASSERT_TRUE(server.ready());
   struct Case
   {
      std::string uri;
      std::string message;
   };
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
   EXPECT_EQ(0, startsNoted());

   // The same server starts the fake for a query that passes, at the bounds too.
   const Reply accepted = server.get("/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a");
   EXPECT_EQ(200, accepted.status);
   EXPECT_EQ(1, startsNoted());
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
   EXPECT_NE(std::string::npos, missing.body.find("ERROR: opening &#x27;missing.rrd&#x27;"))
       << missing.body;
}

TEST_F(ChartEndpointServerTests, ImagesComeFromRrdtoolGraph)
{
   ChartServer server(socketPath(), "rrdtool", dir_.path());
   ASSERT_TRUE(server.ready());
   const Reply image = server.get("/rrd_graph?" + knownRange() + "&title=CPU&height=abc&" +
                                  kCpuData + "&line[]=2,a,FF0000,Load&area[]=a,00FF0080,Area");
   ASSERT_EQ(200, image.status) << image.body;
   EXPECT_EQ("image/png", image.header("Content-Type"));
   EXPECT_EQ(0u, image.body.compare(0, 4, "\x89PNG"));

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
      ASSERT_TRUE(test::pollUntil([&] { return pending.back()->taken(); })) << i;
   }
   const Reply refused = server.get("/rrd_graph?" + query);
   EXPECT_EQ(503, refused.status);
   EXPECT_NE(std::string::npos, refused.head.find("503 Service Unavailable"));
   EXPECT_EQ(kChartExportBusyMessage, refused.body);
   // An export is refused before its query is read, whatever it asks.
   const Reply refusedUnread = server.get("/rrd_export_flot?data[]=DEF");
   EXPECT_EQ(503, refusedUnread.status);
   EXPECT_EQ(kChartExportBusyMessage, refusedUnread.body);
   EXPECT_EQ(4, startsNoted());

   std::ofstream(gate).close();
   for (const auto& pRequest : pending)
      EXPECT_EQ(200, pRequest->reply().status);
   EXPECT_EQ(36, startsNoted());
   // The slots are free again.
   EXPECT_EQ(200, server.get("/rrd_export_flot?" + query).status);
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
          for (const Reply& waited : {waiting.reply(), server.get(uri)})
          {
             failures.check(waited.status == 503 && waited.body == kChartExportWaitedMessage,
                            "waited: " + waited.body);
          }
          std::ofstream(gate).close();
          failures.check(running.reply().status == 200, "the running one");
          failures.check(startsNoted() == 1, "started " + std::to_string(startsNoted()));
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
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
   ChartServer server(socketPath(), fakeRrdtool("exec sleep 600"), dir_.path(), limits);
   ASSERT_TRUE(server.ready());

   const Reply reply = server.get("/rrd_export_flot?" + std::string(kCpuData) + "&xport[]=a");
   EXPECT_EQ(500, reply.status);
   EXPECT_EQ("rrdtool ran longer than 200 milliseconds and was stopped", reply.body);
}

// ---------------------------------------------------------------------------
// The reply, byte for byte: the bytes below are those that the reply writer of
// the JSON value tree gave for the same rrdtool output, and any other writer
// must give them too.

// rrdtool's XML for an export: the meta data, one legend per column and the
// rows of value texts, laid out as rrdtool 1.7 lays them out.
std::string exportXml(const std::string& start, const std::string& step,
                      const std::vector<std::string>& legends,
                      const std::vector<std::vector<std::string>>& rows)
{
   std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n  <meta>\n"
                     "    <start>" +
                     start + "</start>\n    <end>" + start + "</end>\n    <step>" + step +
                     "</step>\n    <rows>" + std::to_string(rows.size()) +
                     "</rows>\n    <columns>" + std::to_string(legends.size()) +
                     "</columns>\n    <legend>\n";
   for (const std::string& legend : legends)
      xml += "      <entry>" + legend + "</entry>\n";
   xml += "    </legend>\n  </meta>\n  <data>\n";
   for (const std::vector<std::string>& row : rows)
   {
      xml += "    <row>";
      for (const std::string& value : row)
         xml += "<v>" + value + "</v>";
      xml += "</row>\n";
   }
   return xml + "  </data>\n</xport>\n";
}

// The day of 16 series that the benchmark exports (289 rows of five
// minutes), with values of every magnitude from 1e-21 to 1e+20, of both
// signs, as rrdtool prints them, and a NaN now and then.
std::string dayOfSixteenSeries()
{
   std::vector<std::string> legends;
   for (int k = 0; k < 16; ++k)
      legends.push_back("series " + std::to_string(k));
   std::vector<std::vector<std::string>> rows(289);
   for (std::size_t i = 0; i < rows.size(); ++i)
   {
      for (int k = 0; k < 16; ++k)
      {
         if ((i * 16 + static_cast<std::size_t>(k)) % 37 == 0)
         {
            rows[i].push_back("NaN");
            continue;
         }
         const double value = static_cast<double>((i + 1) * static_cast<std::size_t>(k + 3)) / 7.0 *
                              std::pow(10.0, static_cast<double>((i * 7 + k * 3) % 41) - 21);
         char text[32];
         std::snprintf(text, sizeof text, "%.10e", (i + k) % 2 == 0 ? value : -value);
         rows[i].push_back(text);
      }
   }
   return exportXml("1797309000", "300", legends, rows);
}

// What rrdtool printed for the known file: "CPU" and an unnamed column.
const char* const kRecordedExport =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n  <meta>\n"
    "    <start>1700000100</start>\n    <end>1700000280</end>\n    <step>60</step>\n"
    "    <rows>4</rows>\n    <columns>2</columns>\n    <legend>\n      <entry>CPU</entry>\n"
    "      <entry></entry>\n    </legend>\n  </meta>\n  <data>\n"
    "    <row><v>1.0000000000e+00</v><v>1.0000000000e+01</v></row>\n"
    "    <row><v>2.5000000000e+00</v><v>2.0000000000e+01</v></row>\n"
    "    <row><v>NaN</v><v>3.0000000000e+01</v></row>\n"
    "    <row><v>4.0000000000e+00</v><v>4.0000000000e+01</v></row>\n  </data>\n</xport>\n";

// The Flot reply to kRecordedExport, with its NaN point written as 0.
const char* const kRecordedFlotReply = R"json([
    {
        "data" : [
            [
                1700000100000.000,
                1.000000000000000
            ],
            [
                1700000160000.000,
                2.500000000000000
            ],
            [
                1700000220000.000,
                0
            ],
            [
                1700000280000.000,
                4.000000000000000
            ]
        ],
        "label" : "CPU"
    },
    {
        "data" : [
            [
                1700000100000.000,
                10.00000000000000
            ],
            [
                1700000160000.000,
                20.00000000000000
            ],
            [
                1700000220000.000,
                30.00000000000000
            ],
            [
                1700000280000.000,
                40.00000000000000
            ]
        ],
        "label" : ""
    }
])json";

// The reply with its one NaN point (written as 0) written as nanText.
std::string withNanPoint(std::string reply, const std::string& nanText)
{
   const std::string zero = "\n                0\n";
   return reply.replace(reply.find(zero), zero.size(), "\n                " + nanText + "\n");
}

// The reply with its series' names under the key given.
std::string withLabelKey(std::string reply, const std::string& key)
{
   boost::algorithm::replace_all(reply, "\"label\" : ", "\"" + key + "\" : ");
   return reply;
}

TEST_F(ChartEndpointServerTests, RepliesKeepTheirBytes)
{
   const std::string xmlFile = dir_.file("export.xml");
   ChartServer server(socketPath(), fakeRrdtool("cat '" + xmlFile + "'"), dir_.path());
   ASSERT_TRUE(server.ready());
   const std::string query = std::string(kCpuData) + "&xport[]=a";

   struct Case
   {
      const char* name;
      std::string route;
      std::string xml;
      // The whole body, or for a long one its length.
      std::string body;
      std::size_t length;
      std::string eTag;
   };
   const Case cases[] = {
       {"flot", "/rrd_export_flot?", kRecordedExport, kRecordedFlotReply, 0, "267106081"},
       {"flot, NaN kept", "/rrd_export_flot?preserveNan=1&", kRecordedExport,
        withNanPoint(kRecordedFlotReply, "\"NaN\""), 0, "188436268"},
       {"rickshaw", "/rrd_export_rickshaw?", kRecordedExport,
        R"json([
    {
        "data" : [
            {
                "x" : 1700000100.000000,
                "y" : 1.000000000000000
            },
            {
                "x" : 1700000160.000000,
                "y" : 2.500000000000000
            },
            {
                "x" : 1700000220.000000,
                "y" : 0
            },
            {
                "x" : 1700000280.000000,
                "y" : 4.000000000000000
            }
        ],
        "name" : "CPU"
    },
    {
        "data" : [
            {
                "x" : 1700000100.000000,
                "y" : 10.00000000000000
            },
            {
                "x" : 1700000160.000000,
                "y" : 20.00000000000000
            },
            {
                "x" : 1700000220.000000,
                "y" : 30.00000000000000
            },
            {
                "x" : 1700000280.000000,
                "y" : 40.00000000000000
            }
        ],
        "name" : ""
    }
])json",
        0, "349547676"},
       {"rickshaw, NaN kept", "/rrd_export_rickshaw?preserveNan=1&", kRecordedExport,
        withLabelKey(withNanPoint(kRecordedFlotReply, "\"NaN\""), "name"), 0, "2775359336"},
       {"legends escaped and decoded", "/rrd_export_flot?",
        exportXml("600", "60", {"say \"hi\" \\ a/b", "caf\xc3\xa9\t\x01", "A &amp; B &lt;C&gt;"},
                  {{"1", "2", "3"}}),

        "[\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                1.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"say \\\"hi\\\" \\\\ a/b\"\n"
        "    },\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                2.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"caf\xc3"
        "\xa9"
        "\\t\\u0001\"\n"
        "    },\n"
        "    {\n"
        "        \"data\" : [\n"
        "            [\n"
        "                600000.0000000000,\n"
        "                3.000000000000000\n"
        "            ]\n"
        "        ],\n"
        "        \"label\" : \"A & B <C>\"\n"
        "    }\n"
        "]",
        0, "4174482560"},
       {"series without points", "/rrd_export_flot?", exportXml("600", "60", {"A", "B"}, {}),
        R"json([
    {
        "data" : [
        ],
        "label" : "A"
    },
    {
        "data" : [
        ],
        "label" : "B"
    }
])json",
        0, "2399698915"},
       {"no series", "/rrd_export_rickshaw?", exportXml("600", "60", {}, {}),
        R"json([
])json",
        0, "1889394048"},
       {"reals of every form", "/rrd_export_rickshaw?",
        exportXml("0", "1", {"x"},
                  {{"0"},
                   {"-0"},
                   {"1.5e+01"},
                   {"+3.25"},
                   {"12"},
                   {"1e-5"},
                   {"0.0001"},
                   {"1e-4"},
                   {"123456789012345678"},
                   {"1234567890123456"},
                   {"999999999999999.9"},
                   {"9999999999999999"},
                   {"9.9999999999999995e15"},
                   {"1e15"},
                   {"1e16"},
                   {"-2.5e-300"},
                   {"4.9e-324"},
                   {"1.7976931348623157e308"},
                   {"inf"},
                   {"-Infinity"},
                   {"nan"},
                   {"0.1"},
                   {"1e-400"},
                   {".5"},
                   {"5."}}),

        R"json([
    {
        "data" : [
            {
                "x" : 0.000000000000000,
                "y" : 0.000000000000000
            },
            {
                "x" : 1.000000000000000,
                "y" : -0.000000000000000
            },
            {
                "x" : 2.000000000000000,
                "y" : 15.00000000000000
            },
            {
                "x" : 3.000000000000000,
                "y" : 3.250000000000000
            },
            {
                "x" : 4.000000000000000,
                "y" : 12.00000000000000
            },
            {
                "x" : 5.000000000000000,
                "y" : 1.000000000000000e-05
            },
            {
                "x" : 6.000000000000000,
                "y" : 0.0001000000000000000
            },
            {
                "x" : 7.000000000000000,
                "y" : 0.0001000000000000000
            },
            {
                "x" : 8.000000000000000,
                "y" : 1.234567890123457e+17
            },
            {
                "x" : 9.000000000000000,
                "y" : 1234567890123456.
            },
            {
                "x" : 10.00000000000000,
                "y" : 999999999999999.9
            },
            {
                "x" : 11.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 12.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 13.00000000000000,
                "y" : 1000000000000000.
            },
            {
                "x" : 14.00000000000000,
                "y" : 1.000000000000000e+16
            },
            {
                "x" : 15.00000000000000,
                "y" : -2.500000000000000e-300
            },
            {
                "x" : 16.00000000000000,
                "y" : 4.940656458412465e-324
            },
            {
                "x" : 17.00000000000000,
                "y" : 1.797693134862316e+308
            },
            {
                "x" : 18.00000000000000,
                "y" : null
            },
            {
                "x" : 19.00000000000000,
                "y" : null
            },
            {
                "x" : 20.00000000000000,
                "y" : 0
            },
            {
                "x" : 21.00000000000000,
                "y" : 0.1000000000000000
            },
            {
                "x" : 22.00000000000000,
                "y" : 0.000000000000000
            },
            {
                "x" : 23.00000000000000,
                "y" : 0.5000000000000000
            },
            {
                "x" : 24.00000000000000,
                "y" : 5.000000000000000
            }
        ],
        "name" : "x"
    }
])json",
        0, "1605351240"},
       {"times of odd starts", "/rrd_export_flot?",
        exportXml("1999999999", "7", {"t"}, {{"1"}, {"2"}, {"NaN"}}),
        R"json([
    {
        "data" : [
            [
                1999999999000.000,
                1.000000000000000
            ],
            [
                2000000006000.000,
                2.000000000000000
            ],
            [
                2000000013000.000,
                0
            ]
        ],
        "label" : "t"
    }
])json",
        0, "1477047913"},
       {"times out of range", "/rrd_export_rickshaw?",
        exportXml("99999999999999", "1", {"t"}, {{"1"}}),
        R"json([
    {
        "data" : [
            {
                "x" : 9223372036854.775,
                "y" : 1.000000000000000
            }
        ],
        "name" : "t"
    }
])json",
        0, "4276337536"},
       {"a day of 16 series", "/rrd_export_flot?", dayOfSixteenSeries(), "", 464864, "4196641586"},
       {"a day of 16 series, NaN kept", "/rrd_export_flot?preserveNan=1&", dayOfSixteenSeries(), "",
        465364, "4032325543"},
       {"a day of 16 series, rickshaw", "/rrd_export_rickshaw?", dayOfSixteenSeries(), "", 520336,
        "1779330658"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::ofstream(xmlFile, std::ios::binary) << c.xml;
      const Reply reply = server.get(c.route + query);
      ASSERT_EQ(200, reply.status) << reply.body;
      EXPECT_EQ("application/json", reply.header("Content-Type"));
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
      EXPECT_EQ(c.eTag, unchanged.header("ETag"));
   }
}

} // namespace
} // namespace rrd
} // namespace monitor
} // namespace vexmoor
