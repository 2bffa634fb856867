/*
 * Tests the HTTP handlers that turn posted JSON bodies into metrics, multi-metrics and log
 * entries. Each metric test builds a Request, runs logMetricsHandler or logMultiMetricsHandler
 * against a test::CallingStream that records what is handed on, and reduces the Response to its
 * status and body. The checks hold the handlers to all-or-nothing. A body with any fault answers
 * 400 with kInvalidJsonParameterMessage and hands nothing on, while a throwing backend answers 500
 * and is logged with the count already handed on. LogMessageTests posts to logHandler through a
 * MonitorLogWriter in a temporary directory and reads back vexmoor-server.log to see which entries
 * were written, escaped and bounded.
 */
#include <monitor/http/MetricEndpoints.hpp>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <core/FileLogWriter.hpp>
#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/PeerText.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>
#include <monitor/http/ErrorReply.hpp>
#include <monitor/http/MonitorLogWriter.hpp>

#include "TestSupport.hpp"
#include "monitor/metrics/tests/CallingStream.hpp"

namespace vexmoor {
namespace monitor {
namespace http {
namespace {

using core::http::Request;
using core::http::Response;
using metrics::Metric;
using metrics::MultiMetric;
namespace json = core::json;

// Well-formed single metrics with whole-second ts; kMetricB below has a fractional ts and an empty
// unit, and kMetricWithoutValue lacks its value field, so any body holding it must be refused.
const char* const kMetricA =
    R"({"scope":"app","type":"gauge","unit":"ms","ts":1700000000,"name":"a","value":1.5})";
const char* const kMetricB =
    R"({"scope":"app","type":"counter","unit":"","ts":1700000001.75,"name":"b","value":2})";
const char* const kMetricWithoutValue =
    R"({"scope":"app","type":"gauge","unit":"ms","ts":1700000000,"name":"c"})";
// Carries a data array in place of name and value, so only the multi-metric handler accepts it;
// the single-metric handler must refuse it.
const char* const kMultiMetric = R"({"scope":"sys","type":"gauge","unit":"","ts":1700000000,)"
                                 R"("data":[{"name":"x","value":1},{"name":"y","value":2.5}]})";

// What a peer would see of a response.
struct Reply
{
   int status = 0;
   std::string body;
};

// Only status and body are kept, so comparisons ignore headers.
Reply replyOf(const Response& response)
{
   Reply reply;
   reply.status = response.statusCode();
   reply.body = response.body();
   return reply;
}

// Everything one post produced: the reply and, in arrival order, each item the stream was handed.
struct Posted
{
   Reply response;
   std::vector<Metric> metrics;
   std::vector<MultiMetric> multiMetrics;
};

// The callback appends each metric the handler hands on, so posted.metrics is exactly what reached
// the stream, in order.
Posted postMetrics(const std::string& body)
{
   Posted posted;
   Request request;
   request.setBody(body);
   Response response;
   test::CallingStream stream(
       [&posted](const Metric& metric) { posted.metrics.push_back(metric); });
   logMetricsHandler(request, &response, stream.stream());
   posted.response = replyOf(response);
   return posted;
}

Posted postMultiMetrics(const std::string& body)
{
   Posted posted;
   Request request;
   request.setBody(body);
   Response response;
   // Only the multi-metric callback is given, so this stream records multi-metrics alone.
   test::CallingStream stream(
       nullptr, [&posted](const MultiMetric& metric) { posted.multiMetrics.push_back(metric); });
   logMultiMetricsHandler(request, &response, stream.stream());
   posted.response = replyOf(response);
   return posted;
}

// The one refusal every malformed body gets: status 400 and the fixed invalid-JSON message as the
// whole body.
void expectRefused(const Reply& reply)
{
   EXPECT_EQ(400, reply.status);
   EXPECT_EQ(kInvalidJsonParameterMessage, reply.body);
}

TEST(MetricEndpointsTests, OneMetricObjectIsDelivered)
{
   Posted posted = postMetrics(kMetricA);
   EXPECT_EQ(200, posted.response.status);
   EXPECT_EQ("", posted.response.body);
   ASSERT_EQ(1u, posted.metrics.size());
   EXPECT_EQ("app", posted.metrics[0].scope);
   EXPECT_EQ("a", posted.metrics[0].name);
   EXPECT_EQ(1.5, posted.metrics[0].value);
   // A whole-second ts must map to exactly that time_t instant.
   EXPECT_EQ(boost::posix_time::from_time_t(1700000000), posted.metrics[0].ts);
}

TEST(MetricEndpointsTests, ArrayIsDeliveredInBodyOrder)
{
   // b is placed before a, so order must follow the body, not the names.
   Posted posted = postMetrics(std::string("[") + kMetricB + "," + kMetricA + "]");
   EXPECT_EQ(200, posted.response.status);
   ASSERT_EQ(2u, posted.metrics.size());
   EXPECT_EQ("b", posted.metrics[0].name);
   EXPECT_EQ("a", posted.metrics[1].name);

   // An empty array is accepted with 200 and nothing handed on.
   Posted empty = postMetrics("[]");
   EXPECT_EQ(200, empty.response.status);
   EXPECT_TRUE(empty.metrics.empty());
}

TEST(MetricEndpointsTests, AnyFaultRefusesTheWholeBody)
{
   const std::string metricA(kMetricA);
   // Every case has at least one fault. In the array cases the fault comes after valid metrics
   // (the third lacks a value, or an element is 42 or null), so those leading metrics must be held
   // back too.
   const std::string cases[] = {
       "",
       "not json",
       "{\"scope\":",
       "\"text\"",
       "null",
       "42",
       "true",
       "[" + metricA + "," + metricA + "," + kMetricWithoutValue + "]",
       "[" + metricA + ",42]",
       "[" + metricA + ",null]",
       "[[" + metricA + "]]",
       kMultiMetric,
       R"({"scope":"app","type":"gauge","unit":"ms","ts":"1700000000","name":"a","value":1})",
       R"({"scope":"app","type":"gauge","unit":"ms","ts":1700000000,"name":"a","value":"1"})",
       R"({"scope":7,"type":"gauge","unit":"ms","ts":1700000000,"name":"a","value":1})",
       // Only white space may follow the value: what else follows is not
       // dropped unseen, it fails the body.
       metricA + "\n" + metricA,
       "[" + metricA + "," + metricA + "]GARBAGE",
       "[" + metricA + "][" + metricA + "]",
       metricA + " x",
       metricA + std::string(1, '\0'),
   };
   for (const std::string& body : cases)
   {
      Posted posted = postMetrics(body);
      expectRefused(posted.response);
      // Holds even when the body starts with valid metrics, since checking ends before anything is
      // handed on.
      EXPECT_TRUE(posted.metrics.empty()) << body;
   }
}

// A body of exactly the size given: an array of metrics named m0, m1, ...,
// then the tail, then blanks.
std::string metricsArray(std::size_t size, const std::string& tail)
{
   // Adds metrics while the next one plus the tail still fits in size. Each metric ends with a
   // comma, so the tail must close the array. Say size is 200 and the metric and tail each take 80
   // bytes: one metric fits (1+80+80=161), a second would not (241), and 39 blanks follow.
   std::string body = "[";
   for (std::size_t i = 0;; ++i)
   {
      const std::string metric =
          R"({"scope":"app","type":"gauge","unit":"ms","ts":1700000000,"name":"m)" +
          std::to_string(i) + R"(","value":)" + std::to_string(i) + "},";
      if (body.size() + metric.size() + tail.size() > size)
         break;
      body += metric;
   }
   body += tail;
   // Blanks pad the body to exactly size bytes; trailing white space is allowed after the value.
   body.append(size - body.size(), ' ');
   return body;
}

// A body above kSinglePassBodyBytes is read twice, checked and then handed
// on: the same rules hold, a fault at its very end still keeps every metric
// back, and the metrics arrive in body order.
TEST(MetricEndpointsTests, BodiesBeyondTheSinglePassBoundFollowTheSameRules)
{
   const std::size_t bound = kSinglePassBodyBytes;
   const std::string metricA(kMetricA);
   struct Case
   {
      std::string body;
      int status;
   };
   // Sizes bound and bound+1 straddle the single-pass limit, and 2*bound lies well past it. Each
   // refused case differs only in its tail, so its fault sits after many valid metrics.
   const Case cases[] = {
       {metricsArray(bound, metricA + "]"), 200},
       {metricsArray(bound + 1, metricA + "]"), 200},
       {metricsArray(2 * bound, metricA + "]\r\n\t"), 200},
       {metricsArray(2 * bound, metricA + "] and then some"), 400},
       {metricsArray(bound + 1, metricA + "]" + metricA), 400},
       {metricsArray(bound + 1, metricA + "]\n[" + metricA + "]"), 400},
       {metricsArray(bound + 1, std::string(kMetricWithoutValue) + "]"), 400},
       {metricsArray(2 * bound, "42]"), 400},
       {metricsArray(2 * bound, "[" + metricA + "]]"), 400},
       {metricsArray(2 * bound, metricA), 400},
       {metricsArray(2 * bound, metricA + ",{\"scope\":]"), 400},
   };
   for (const Case& c : cases)
   {
      // The last 80 bytes show the tail, which is where the cases differ.
      SCOPED_TRACE(std::to_string(c.body.size()) + " bytes ending " +
                   c.body.substr(c.body.size() - 80));
      const Posted posted = postMetrics(c.body);
      if (c.status != 200)
      {
         expectRefused(posted.response);
         EXPECT_TRUE(posted.metrics.empty());
         continue;
      }
      EXPECT_EQ(200, posted.response.status);
      // All entries but the last must be the generated m0, m1, ... in order, each with a value
      // equal to its index. The last is the tail's metric a.
      ASSERT_GT(posted.metrics.size(), 1u);
      for (std::size_t i = 0; i + 1 < posted.metrics.size(); ++i)
      {
         ASSERT_EQ("m" + std::to_string(i), posted.metrics[i].name);
         ASSERT_EQ(static_cast<double>(i), posted.metrics[i].value);
      }
      EXPECT_EQ("a", posted.metrics.back().name);
   }

   std::string multiMetrics = "[";
   std::size_t count = 0;
   // Appends multi-metrics until the prefix passes bound, so the final body is surely beyond the
   // single-pass limit; count is how many were appended.
   for (; multiMetrics.size() <= bound; ++count)
      multiMetrics += std::string(kMultiMetric) + ",";
   const Posted multi = postMultiMetrics(multiMetrics + kMultiMetric + "]");
   EXPECT_EQ(200, multi.response.status);
   // The count from the loop plus the one that closes the array.
   EXPECT_EQ(count + 1, multi.multiMetrics.size());
   // Same large prefix, but with a single metric last, so the whole body is refused and none of
   // the earlier ones arrive.
   const Posted refused = postMultiMetrics(multiMetrics + kMetricA + "]");
   expectRefused(refused.response);
   EXPECT_TRUE(refused.multiMetrics.empty());
}

// A backend that throws part-way through a body, read once or twice: the
// peer is answered 500 (not 200, not 400, and not left without an answer),
// and the log says how many of the body's metrics went on before.
TEST(MetricEndpointsTests, AFailureWhileHandingOnIs500AndLoggedWithTheCount)
{
   struct Case
   {
      std::string body;
      std::size_t throwAt; // the metric whose hand-on throws, counted from 0
   };
   const std::string metricA(kMetricA);
   // throwAt 0 means nothing was handed on. 300 on a body above the single-pass bound means the
   // failure comes after many metrics were already delivered.
   const Case cases[] = {
       {"[" + metricA + "," + kMetricB + "," + metricA + "]", 2},
       {metricA, 0},
       {metricsArray(2 * kSinglePassBodyBytes, metricA + "]"), 0},
       {metricsArray(2 * kSinglePassBodyBytes, metricA + "]"), 300},
   };
   test::TempDir dir;
   // The handler runs inside runIsolated; its outcome gives an exit status, the failed checks as
   // text, and the error entries logged meanwhile.
   const test::IsolatedOutcome outcome =
       test::runIsolated(dir, [&cases](test::Failures& failures, const test::RecordingLogWriter&) {
          for (const Case& c : cases)
          {
             std::size_t handedOn = 0;
             Request request;
             request.setBody(c.body);
             Response response;
             // handedOn counts completed hand-ons. At throwAt the callback throws before counting,
             // so afterwards handedOn must equal throwAt.
             test::CallingStream stream([&c, &handedOn](const Metric&) {
                if (handedOn == c.throwAt)
                   throw std::runtime_error("backend failed");
                ++handedOn;
             });
             logMetricsHandler(request, &response, stream.stream());
             failures.check(response.statusCode() == 500,
                            std::to_string(c.throwAt) + ": status " +
                                std::to_string(response.statusCode()));
             failures.check(handedOn == c.throwAt, std::to_string(c.throwAt) + ": handed on");
          }
       });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ("", outcome.failureText());
   // Each case logs exactly two errors, in order: the exception text, then a line with the hand-on
   // count and the body size in bytes.
   ASSERT_EQ(2 * std::size(cases), outcome.errors.size());
   for (std::size_t i = 0; i < std::size(cases); ++i)
   {
      EXPECT_NE(std::string::npos,
                outcome.errors[2 * i].find("Unexpected exception: backend failed"))
          << outcome.errors[2 * i];
      EXPECT_NE(std::string::npos, outcome.errors[2 * i + 1].find(
                                       "metrics-handed-on=" + std::to_string(cases[i].throwAt) +
                                       ", body-bytes=" + std::to_string(cases[i].body.size())))
          << outcome.errors[2 * i + 1];
   }
}

TEST(MetricEndpointsTests, MultiMetricsAreDeliveredAndSingleMetricsRefused)
{
   Posted posted = postMultiMetrics(std::string("[") + kMultiMetric + "," + kMultiMetric + "]");
   EXPECT_EQ(200, posted.response.status);
   ASSERT_EQ(2u, posted.multiMetrics.size());
   ASSERT_EQ(2u, posted.multiMetrics[0].data.size());
   EXPECT_EQ("y", posted.multiMetrics[0].data[1].name);
   EXPECT_EQ(2.5, posted.multiMetrics[0].data[1].value);

   for (const std::string& body :
        {std::string(kMetricA), std::string("[") + kMultiMetric + "," + kMetricA + "]",
         std::string("\"text\"")})
   {
      Posted refused = postMultiMetrics(body);
      expectRefused(refused.response);
      EXPECT_TRUE(refused.multiMetrics.empty()) << body;
   }
}

TEST(MetricEndpointsTests, ParsingLeavesTheListAloneOnError)
{
   // A failed parse must leave the output vector as it was, keeping its one default element.
   std::vector<Metric> metrics(1);
   core::Error error = parseMetrics(std::string("[") + kMetricA + ",1]", &metrics);
   EXPECT_EQ(core::json::errc::ParameterTypeMismatch, error.code().value());
   EXPECT_EQ(core::json::jsonRpcCategory(), error.code().category());
   EXPECT_EQ(1u, metrics.size());

   // Truncated text is InvalidJson, distinct from well-formed JSON of the wrong shape, which is
   // ParameterTypeMismatch.
   error = parseMetrics("{", &metrics);
   EXPECT_EQ(core::json::errc::InvalidJson, error.code().value());
   EXPECT_EQ(core::json::jsonRpcCategory(), error.code().category());
}

TEST(MetricEndpointsTests, ErrorsMapTo400OnlyForMalformedJson)
{
   struct Case
   {
      boost::system::error_code code;
      int status;
      std::string body;
   };
   namespace errc = core::json::errc;
   // Only the three parse faults are the peer's and become 400 with the fixed message. Other codes
   // are 500 with the code's own message.
   const Case cases[] = {
       {errc::InvalidJson, 400, kInvalidJsonParameterMessage},
       {errc::ParameterMissing, 400, kInvalidJsonParameterMessage},
       {errc::ParameterTypeMismatch, 400, kInvalidJsonParameterMessage},
       {errc::ParameterValueInvalid, 500,
        boost::system::error_code(errc::ParameterValueInvalid).message()},
       {errc::InvalidRequest, 500, boost::system::error_code(errc::InvalidRequest).message()},
       // The same number in another category is not a JSON fault.
       {boost::system::error_code(9, boost::system::generic_category()), 500,
        boost::system::error_code(9, boost::system::generic_category()).message()},
   };
   for (const Case& c : cases)
   {
      Response response;
      // ERROR_LOCATION only marks where the error arose; the mapping depends on the code and its
      // category.
      setResponse(core::Error(c.code, ERROR_LOCATION), &response);
      EXPECT_EQ(c.status, response.statusCode()) << c.code.message();
      EXPECT_EQ(c.body, response.body());
   }
}

// ---------------------------------------------------------------------------
// "/log_message"

class LogMessageTests : public testing::Test
{
protected:
   // logDir_ is built from dir_, and writer_ from logDir_. The member declaration order below
   // keeps that sequence, so reordering the members would construct them from unset values.
   LogMessageTests() : logDir_(dir_.path()), writer_(logDir_) {}

   Reply post(const std::string& body)
   {
      Request request;
      request.setBody(body);
      Response response;
      logHandler(request, &response, writer_);
      return replyOf(response);
   }

   // A read error fails the test; callers compare the text before and after a post to see what
   // that post added.
   std::string logText() const
   {
      std::string text;
      EXPECT_FALSE(core::readStringFromFile(logDir_.childPath("vexmoor-server.log"), &text));
      return text;
   }

   test::TempDir dir_;
   core::FilePath logDir_;
   MonitorLogWriter writer_;
};

// Arguments are spliced in as raw JSON text, so callers quote strings themselves and can pass
// wrongly typed values.
std::string messageBody(const std::string& identity, const std::string& level,
                        const std::string& message)
{
   return R"({"program-identity":)" + identity + R"(,"log-level":)" + level + R"(,"message":)" +
          message + "}";
}

TEST_F(LogMessageTests, KeepsErrorWarningAndNegativeLevelsAndDropsTheRest)
{
   struct Case
   {
      const char* level;
      bool kept;
   };
   // Levels 0, 1 and every negative one are written, 2 and above are dropped; the 32-bit int
   // extremes test both ends.
   const Case cases[] = {{"0", true},  {"1", true},  {"-1", true},         {"-2147483648", true},
                         {"2", false}, {"3", false}, {"2147483647", false}};
   for (const Case& c : cases)
   {
      const std::string before = logText();
      Reply response =
          post(messageBody("\"peer\"", c.level, "\"level " + std::string(c.level) + "\""));
      EXPECT_EQ(200, response.status) << c.level;
      EXPECT_EQ("", response.body);
      // The log only grows, so the suffix past the old length is what this post appended.
      const std::string added = logText().substr(before.size());
      if (c.kept)
      {
         EXPECT_NE(std::string::npos, added.find(" [peer] level " + std::string(c.level) + "\n"))
             << added;
         EXPECT_EQ('\n', added.back());
         // The first line feed is the last byte, so exactly one entry was added.
         EXPECT_EQ(added.find('\n'), added.size() - 1) << "one entry";
      }
      else
      {
         EXPECT_EQ("", added) << c.level;
      }
   }
}

TEST_F(LogMessageTests, MalformedBodiesAre400AndWriteNothing)
{
   // Wrongly typed fields (a string or 1.0 level, a level past 32 bits, a numeric identity, a null
   // message), missing fields and trailing text after the object are all refused.
   const std::string cases[] = {
       "",
       "{",
       "null",
       "[]",
       "\"text\"",
       messageBody("\"peer\"", "\"1\"", "\"m\""),
       messageBody("\"peer\"", "1.0", "\"m\""),
       messageBody("\"peer\"", "4294967296", "\"m\""),
       messageBody("7", "1", "\"m\""),
       messageBody("\"peer\"", "1", "null"),
       R"({"program-identity":"peer","log-level":1})",
       R"({"log-level":1,"message":"m"})",
       messageBody("\"peer\"", "1", "\"m\"") + "\n" + messageBody("\"peer\"", "1", "\"n\""),
       messageBody("\"peer\"", "1", "\"m\"") + "x",
   };
   for (const std::string& body : cases)
   {
      expectRefused(post(body));
      EXPECT_EQ("", logText()) << body;
   }
}

// Control bytes would drive the terminal of whoever reads the log, a line
// feed in the identity would start a forged entry, and a huge message would
// make one huge entry.
TEST_F(LogMessageTests, PeerTextIsEscapedAndCutToOneBoundedEntry)
{
   struct Case
   {
      std::string identity; // JSON text
      std::string message;  // JSON text
      std::string entry;    // after the time
   };
   const std::string longIdentity(300, 'i');
   // Control bytes become \xNN escapes, a line feed in the message becomes |||, non-ASCII UTF-8
   // passes through, and a literal backslash stays unchanged. An identity longer than
   // kMaxLoggedBytes is cut, with a count of the dropped bytes.
   const Case cases[] = {
       {R"("pe\ner\r\u001b[31m\u007f\t")", R"("first\nsecond")",
        R"( [pe\x0aer\x0d\x1b[31m\x7f\x09] first|||second)"},
       {R"("peer")", R"("\u001b]0;title\u0007\u001b[2J\rbell\u0007")",
        R"( [peer] \x1b]0;title\x07\x1b[2J\x0dbell\x07)"},
       {R"("peer")", R"("caf\u00e9 \\x41")", " [peer] caf\xc3\xa9 \\x41"},
       {"\"" + longIdentity + "\"", R"("m")",
        " [" + longIdentity.substr(0, core::peer_text::kMaxLoggedBytes) + "[... " +
            std::to_string(300 - core::peer_text::kMaxLoggedBytes) + " more bytes]] m"},
   };
   for (const Case& c : cases)
   {
      const std::string before = logText();
      EXPECT_EQ(200, post(messageBody(c.identity, "0", c.message)).status) << c.message;
      const std::string added = logText().substr(before.size());
      ASSERT_FALSE(added.empty()) << c.message;
      EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
      // Comparing from the first " [" skips the time prefix of the entry.
      EXPECT_EQ(c.entry + "\n", added.substr(added.find(" ["))) << c.message;
   }

   // A 1 MiB message of plain bytes, escape bytes or line feeds. Escaping can grow it, yet each
   // entry must stay between half and all of kMaxPostedLogEntryBytes, be one line, and end with
   // the cut marker.
   for (const char fill : {'x', '\x1b', '\n'})
   {
      const std::string before = logText();
      std::string message(1024 * 1024, fill);
      json::Object body;
      body["program-identity"] = "peer";
      body["log-level"] = 1;
      body["message"] = message;
      EXPECT_EQ(200, post(json::write(body)).status);
      const std::string added = logText().substr(before.size());
      EXPECT_LE(added.size(), kMaxPostedLogEntryBytes) << int(fill);
      EXPECT_GT(added.size(), kMaxPostedLogEntryBytes / 2) << int(fill);
      EXPECT_EQ(added.find('\n'), added.size() - 1) << int(fill);
      EXPECT_NE(std::string::npos, added.find(" more bytes]\n")) << int(fill);
   }
}

// With the disk full (a file size limit in a child), a message is answered
// 200 only when its entry is in the file: every other one gets 500, is
// logged as a failure, and leaves no torn entry behind.
TEST_F(LogMessageTests, AMessageIsAnswered200OnlyWhenItsEntryIsWritten)
{
   constexpr int kMessages = 8;
   // The posts run in a child under a 350-byte file size limit, so only the first few entries fit.
   // The child reports each status as one line of outcome.lines.
   const test::ChildOutcome outcome = test::runInChildCapturingLog(dir_, [this] {
      // Room for a few entries of about 100 bytes.
      if (!test::limitFileSize(350))
         return std::vector<std::string>{"no limit"};
      std::vector<std::string> statuses;
      for (int i = 0; i < kMessages; ++i)
      {
         const std::string message = "message " + std::to_string(i) + " " + std::string(50, 'm');
         statuses.push_back(
             std::to_string(post(messageBody("\"peer\"", "1", "\"" + message + "\"")).status));
      }
      // The report to the test is a file too.
      if (!test::liftFileSizeLimit())
         return std::vector<std::string>{"limit kept"};
      return statuses;
   });
   ASSERT_EQ(0, outcome.status);
   ASSERT_EQ(static_cast<std::size_t>(kMessages), outcome.lines.size());

   const std::string text = logText();
   int written = 0;
   for (int i = 0; i < kMessages; ++i)
   {
      const bool inFile =
          text.find(" [peer] message " + std::to_string(i) + " ") != std::string::npos;
      // A 200 status must mean the entry is in the file, and the entry being there must mean 200.
      EXPECT_EQ(outcome.lines[i] == "200", inFile) << i << ": " << outcome.lines[i];
      EXPECT_TRUE(outcome.lines[i] == "200" || outcome.lines[i] == "500") << outcome.lines[i];
      written += inFile ? 1 : 0;
   }
   EXPECT_GT(written, 0);
   EXPECT_LT(written, kMessages);
   // Each message that was not written logs exactly one error entry.
   EXPECT_EQ(static_cast<std::size_t>(kMessages - written), outcome.errorEntries.size());
   EXPECT_EQ('\n', text.back()) << "no torn entry";
   // Line feeds count complete entries, so equality with written means no partial entry was left.
   EXPECT_EQ(static_cast<std::size_t>(written), std::count(text.begin(), text.end(), '\n'));
}

} // namespace
} // namespace http
} // namespace monitor
} // namespace vexmoor
