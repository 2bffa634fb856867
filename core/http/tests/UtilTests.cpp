/*
 * Tests the HTTP helpers: percent-encoding and decoding, query strings and delimited field lists,
 * field lookup, multipart form bodies, and HTTP and Atom dates. Most tests are tables of cases run
 * in a loop, and each failure message names the input text. Several pair a writer with its reader
 * to check round trips: urlEncode then urlDecode, buildQueryString then parseQueryString, httpDate
 * then parseHttpDate. Output arguments start with content ("stale", a "kept" field) to show which
 * functions replace their output and which append to it.
 */
#include <core/http/Util.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace http {
namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Letters, digits and !'()*-._~ pass unchanged, and every other byte becomes %XX with upper-case
// hex digits. The flag chooses "+" or "%20" for a space. The two-byte UTF-8 text "\xC3\xA9" is
// escaped one byte at a time.
TEST(UtilTests, UrlEncode)
{
   struct Case
   {
      std::string text;
      bool spaceAsPlus;
      std::string expected;
   };
   // The row built with std::string(..., 3) keeps its leading NUL, where a plain literal would
   // end. It shows that NUL, 0x7F and 0xFF are all escaped.
   const Case cases[] = {
       {"a b/\xC3\xA9", true, "a+b%2F%C3%A9"},
       {"a b/\xC3\xA9", false, "a%20b%2F%C3%A9"},
       {"AZaz09!'()*-._~", false, "AZaz09!'()*-._~"},
       {"&=+?#%", true, "%26%3D%2B%3F%23%25"},
       {std::string("\0\x7F\xFF", 3), false, "%00%7F%FF"},
       {"", true, ""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, util::urlEncode(c.text, c.spaceAsPlus)) << c.text;
}

TEST(UtilTests, UrlDecode)
{
   struct Case
   {
      std::string text;
      bool plusAsSpace;
      std::string expected;
   };
   // Worked examples for the hex reading: in "%4G" the read stops at 'G', so only 4 is taken; in
   // "% 5" the leading blank is skipped; "-1" is read as a negative number and ends up as byte
   // 0xFF. Hex digits may be in either case, as "%c3" shows.
   const Case cases[] = {
       {"a+b%41", true, "a bA"},
       {"a+b%41", false, "a+bA"},
       {"%c3%A9", false, "\xC3\xA9"},
       {"%00x", false, std::string("\0x", 2)},
       // Malformed escapes give back the whole input, even what came before.
       {"a%41%", false, "a%41%"},
       {"50%", false, "50%"},
       {"50%4", false, "50%4"},
       {"%G1x", false, "%G1x"},
       {"%+", false, "%+"},
       // The two bytes are read the way a stream reads a hexadecimal number.
       {"%4G", false, "\x04"},
       {"% 5", false, "\x05"},
       {"%-1", false, "\xFF"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, util::urlDecode(c.text, c.plusAsSpace)) << c.text;
}

// Any byte string, NUL and literal '+' and '%' included, must survive encoding and then decoding,
// as long as both calls use the same flag.
TEST(UtilTests, EncodeDecodeRoundTrip)
{
   std::string everyByte;
   // All 256 byte values, so every byte must survive the round trip.
   for (int i = 0; i < 256; ++i)
      everyByte.push_back(static_cast<char>(i));
   const std::string texts[] = {"", "plain", "a b+c&d=e", "50% off", everyByte};
   for (const std::string& text : texts)
   {
      EXPECT_EQ(text, util::urlDecode(util::urlEncode(text, true), true));
      EXPECT_EQ(text, util::urlDecode(util::urlEncode(text, false), false));
   }
}

// Keys and values are encoded with a space as "+" ("b c" becomes "b+c", "&" becomes "%26"). Pairs
// are joined by "&", duplicate keys stay in their order, and an empty value still writes "=".
TEST(UtilTests, BuildQueryString)
{
   struct Case
   {
      Fields fields;
      std::string expected;
   };
   const Case cases[] = {
       {{}, ""},
       {{{"a", ""}}, "a="},
       {{{"a", "1"}, {"b c", "x&y"}, {"a", "2"}}, "a=1&b+c=x%26y&a=2"},
   };
   for (const Case& c : cases)
   {
      // The preset text shows that buildQueryString replaces its output rather than appending: an
      // empty field list leaves "".
      std::string queryString = "stale";
      util::buildQueryString(c.fields, &queryString);
      EXPECT_EQ(c.expected, queryString);

      Fields parsed;
      // Parsing the built text must give back the original fields in their original order.
      util::parseQueryString(queryString, &parsed);
      Fields expectedParsed;
      for (const Field& field : c.fields)
         expectedParsed.push_back(field);
      EXPECT_EQ(expectedParsed, parsed) << queryString;
   }
}

TEST(UtilTests, ParseFields)
{
   struct Case
   {
      std::string text;
      const char* listDelimiters;
      const char* pairDelimiters;
      util::FieldDecodeType decode;
      Fields expected;
   };
   // Trace of the first row: the empty piece between "&&" gives nothing, "=z" gives key "z" with
   // an empty value, and "c" without a pair delimiter gives an empty value. In "k=v=w" everything
   // after the second "=" is dropped. KeepPlus decodes escapes but leaves "+", and None decodes
   // nothing.
   const Case cases[] = {
       {"a=1&&b=x+y&=z&c",
        "&",
        "=",
        util::FieldDecodePlusAsSpace,
        {{"a", "1"}, {"b", "x y"}, {"z", ""}, {"c", ""}}},
       {"k=v=w", "&", "=", util::FieldDecodePlusAsSpace, {{"k", "v"}}},
       {"b=x+y%21", "&", "=", util::FieldDecodeKeepPlus, {{"b", "x+y!"}}},
       {"b=x+y%21", "&", "=", util::FieldDecodeNone, {{"b", "x+y%21"}}},
       // A piece of only pair delimiters gives no pair; a bad escape is
       // kept as written.
       {"%=1&===&n=%", "&", "=", util::FieldDecodeKeepPlus, {{"%", "1"}, {"n", "%"}}},
       {"%00=1", "&", "=", util::FieldDecodeKeepPlus, {{std::string(1, '\0'), "1"}}},
       // Cookie headers: blanks are delimiters, nothing is decoded. A blank
       // is a list delimiter too, so "a = b" is two names without values.
       {"sid=abc; theme=dark,lang=en%20GB;a = b",
        ";, ",
        "= ",
        util::FieldDecodeNone,
        {{"sid", "abc"}, {"theme", "dark"}, {"lang", "en%20GB"}, {"a", ""}, {"b", ""}}},
   };
   for (const Case& c : cases)
   {
      // The field already in the list must stay first, so parseFields appends rather than
      // replacing.
      Fields fields = {{"kept", "first"}};
      util::parseFields(c.text, c.listDelimiters, c.pairDelimiters, &fields, c.decode);
      Fields expected = {{"kept", "first"}};
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      EXPECT_EQ(expected, fields) << c.text;
   }

   Fields form;
   // parseForm leaves a literal "+" as it is and decodes "%2B" to "+", the same as
   // FieldDecodeKeepPlus.
   util::parseForm("b=x+y&c=%2B", &form);
   EXPECT_EQ((Fields{{"b", "x+y"}, {"c", "+"}}), form);
}

// Names are matched case-sensitively, and the first match wins, so "name" finds index 1, not
// "Name" or the later "second". The typed form returns the default when the name is missing or
// when its value does not convert ("first" as int gives -1).
TEST(UtilTests, FieldLookup)
{
   const Fields fields = {{"Name", "upper"}, {"name", "first"}, {"name", "second"}, {"n", "42"}};

   EXPECT_EQ(fields.begin() + 1, util::findField(fields, "name"));
   EXPECT_EQ(fields.end(), util::findField(fields, "NAME"));
   EXPECT_EQ("first", util::fieldValue(fields, "name"));
   EXPECT_EQ("", util::fieldValue(fields, "missing"));

   EXPECT_EQ("first", util::fieldValue<std::string>(fields, "name", "default"));
   EXPECT_EQ("default", util::fieldValue<std::string>(fields, "missing", "default"));
   EXPECT_EQ(42, util::fieldValue<int>(fields, "n", -1));
   EXPECT_EQ(-1, util::fieldValue<int>(fields, "name", -1));
   EXPECT_EQ(-1, util::fieldValue<int>(fields, "missing", -1));
}

TEST(UtilTests, MultipartForm)
{
   const std::string contentType = "multipart/form-data; boundary=XyZ";
   // The body covers each rule: the preamble and epilogue are ignored; a plain field is trimmed of
   // blanks; file contents are not trimmed; a header name in lower case still matches; a repeated
   // file name keeps the first file; a part with an extra parameter, with "FORM-DATA" in capitals,
   // or with no disposition is skipped; and parsing carries on to "last".
   const std::string body =
       "preamble\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"title\"\r\n"
       "\r\n"
       "  A title \r\n\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
       "\r\n"
       "  raw\r\nbytes \r\n\r\n"
       "--XyZ\r\n"
       "content-disposition: form-data; name=\"img\"; filename=\"a.png\"\r\n"
       "Content-Type: image/png\r\n"
       "\r\n"
       "\x89PNG\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"second.txt\"\r\n"
       "\r\n"
       "dropped\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"extra\"; size=3\r\n"
       "\r\n"
       "skipped\r\n"
       "--XyZ\r\n"
       "Content-Disposition: FORM-DATA; name=\"caps\"\r\n"
       "\r\n"
       "skipped\r\n"
       "--XyZ\r\n"
       "\r\n"
       "no disposition\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"last\"\r\n"
       "\r\n"
       "value\r\n"
       "--XyZ--\r\n"
       "epilogue";
   Fields fields = {{"kept", "first"}};
   Files files;
   util::parseMultipartForm(contentType, body, &fields, &files);

   // Fields are appended after the existing entry. A file part adds nothing to fields, and "A
   // title" has lost its surrounding blanks.
   EXPECT_EQ((Fields{{"kept", "first"}, {"title", "A title"}, {"last", "value"}}), fields);
   ASSERT_EQ(2u, files.size());
   EXPECT_EQ("x.txt", files["f"].name);
   EXPECT_EQ("application/octet-stream", files["f"].contentType);
   // Only the CRLF that comes right before the delimiter is removed; the inner CRLF, the blanks
   // and one trailing CRLF stay.
   EXPECT_EQ("  raw\r\nbytes \r\n", files["f"].contents);
   EXPECT_EQ("a.png", files["img"].name);
   EXPECT_EQ("image/png", files["img"].contentType);
   EXPECT_EQ("\x89PNG", files["img"].contents);
}

TEST(UtilTests, MultipartFormWithoutParts)
{
   const std::string part = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
   struct Case
   {
      std::string contentType;
      std::string body;
   };
   // Each row must give no fields and no files: a missing boundary parameter, a part with no
   // closing delimiter, a body with no delimiter at all, or a quoted boundary whose quotes become
   // part of the text searched for.
   const Case cases[] = {
       {"multipart/form-data", part + "--B--\r\n"},
       {"multipart/form-data; boundary=B", part},               // no second delimiter
       {"multipart/form-data; boundary=B", "nothing"},          // no delimiter at all
       {"multipart/form-data; boundary=\"B\"", part + "--B--"}, // quotes are kept
   };
   for (const Case& c : cases)
   {
      Fields fields;
      Files files;
      util::parseMultipartForm(c.contentType, c.body, &fields, &files);
      EXPECT_TRUE(fields.empty()) << c.contentType;
      EXPECT_TRUE(files.empty()) << c.contentType;
   }

   // A boundary with trailing blanks in the content type still finds the part.
   Fields fields;
   Files files;
   // Trailing blanks after the boundary value are dropped, so "B  " still matches "--B".
   util::parseMultipartForm("multipart/form-data; boundary=B  ", part + "--B--", &fields, &files);
   EXPECT_EQ((Fields{{"a", "1"}}), fields);
}

TEST(UtilTests, ParseDates)
{
   const ptime notADateTime(boost::date_time::not_a_date_time);
   const ptime rfcExample(date(1994, 11, 6), hours(8) + minutes(49) + seconds(37));
   const ptime atomExample(date(2012, 5, 1), hours(10) + minutes(20) + seconds(30));

   struct Case
   {
      std::string text;
      ptime http;
      ptime atom;
   };
   // parseHttpDate takes only the full form with seconds, so a missing seconds field or 31
   // February gives not-a-date-time. parseAtomDate keeps the ".5" as 500 ms and accepts a missing
   // zone. The expected values show "+02:00" giving the same time point as "Z".
   const Case cases[] = {
       {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample, notADateTime},
       {"yesterday", notADateTime, notADateTime},
       {"", notADateTime, notADateTime},
       {"Sun, 06 Nov 1994 08:49 GMT", notADateTime, notADateTime},
       {"Tue, 31 Feb 1994 08:49:37 GMT", notADateTime, notADateTime},
       {"2012-05-01T10:20:30.5Z", notADateTime, atomExample + milliseconds(500)},
       {"2012-05-01T10:20:30.5+02:00", notADateTime, atomExample + milliseconds(500)},
       {"2012-05-01T10:20:30", notADateTime, atomExample},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.http, util::parseHttpDate(c.text)) << c.text;
      EXPECT_EQ(c.atom, util::parseAtomDate(c.text)) << c.text;
   }
}

TEST(UtilTests, HttpDate)
{
   struct Case
   {
      ptime time;
      std::string expected;
   };
   // The rows cover weekday and month names, zero padding, the date limits 1400 and 9999, and
   // dropped milliseconds (23:59:59.999 is written as 23:59:59).
   const Case cases[] = {
       {ptime(date(1994, 11, 6), hours(8) + minutes(49) + seconds(37)),
        "Sun, 06 Nov 1994 08:49:37 GMT"},
       {ptime(date(1990, 1, 1)), "Mon, 01 Jan 1990 00:00:00 GMT"},
       {ptime(date(2024, 2, 29), hours(23) + minutes(59) + seconds(59) + milliseconds(999)),
        "Thu, 29 Feb 2024 23:59:59 GMT"},
       {ptime(date(2000, 12, 31), hours(9) + minutes(5) + seconds(7)),
        "Sun, 31 Dec 2000 09:05:07 GMT"},
       {ptime(date(1400, 1, 1)), "Wed, 01 Jan 1400 00:00:00 GMT"},
       {ptime(date(9999, 12, 31), hours(23) + minutes(59) + seconds(59)),
        "Fri, 31 Dec 9999 23:59:59 GMT"},
       {ptime(boost::posix_time::not_a_date_time), "not-a-date-time"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.expected, util::httpDate(c.time));
      // formatHttpDate is exercised only for ordinary time points; special values are checked
      // through httpDate alone.
      if (c.time.is_special())
         continue;
      // The buffer is exactly kHttpDateBytes and holds no terminator, so the text is read back
      // with an explicit length.
      char written[util::kHttpDateBytes];
      util::formatHttpDate(c.time, written);
      EXPECT_EQ(c.expected, std::string(written, sizeof(written)));
      // The round trip loses the fraction of a second, so the expected time keeps only whole
      // seconds: 23:59:59.999 comes back as 23:59:59.
      EXPECT_EQ(ptime(c.time.date(), seconds(c.time.time_of_day().total_seconds())),
                util::parseHttpDate(util::httpDate(c.time)));
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace vexmoor
