/*
 * Tests the Error value type. Its truth value is true only for a real error. Properties form an
 * ordered list that may hold duplicate names, and the expected flag is read from that list. The
 * file also covers summaries, the factory functions for common errno cases, and the text and
 * equality of ErrorLocation. Copies share their records until one of them adds a property.
 */
#include <core/Error.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

ErrorLocation locationA()
{
   return ErrorLocation("void f()", "a.cpp", 10);
}

TEST(ErrorTests, SuccessValuesTestFalse)
{
   Error defaultError;
   Success success;
   // A zero code counts as success whatever its location, yet the location is still kept.
   Error zeroCode(boost::system::error_code(0, boost::system::system_category()), locationA());

   EXPECT_FALSE(defaultError);
   EXPECT_FALSE(success);
   EXPECT_FALSE(zeroCode);
   EXPECT_TRUE(!zeroCode);
   EXPECT_EQ(locationA(), zeroCode.location());
   EXPECT_TRUE(systemError(EIO, locationA()));
}

TEST(ErrorTests, AddingPropertyToSuccessKeepsItSuccess)
{
   Error error;
   // Properties can be added to a success, which stays a success and keeps them.
   error.addProperty("name", "value");
   EXPECT_FALSE(error);
   ASSERT_EQ(1u, error.properties().size());
   EXPECT_EQ("value", error.getProperty("name"));
}

TEST(ErrorTests, CopiesShareUntilOneChanges)
{
   Error cause = systemError(EIO, locationA());
   Error original = systemError(ENOENT, cause, locationA());
   Error copy;
   copy = original;
   // Adding a property gives the copy its own record, so the original does not change.
   copy.addProperty("path", "/tmp/x");

   EXPECT_TRUE(original.properties().empty());
   EXPECT_EQ("/tmp/x", copy.getProperty("path"));
   EXPECT_EQ(original.code(), copy.code());
   // The cause and location records stay shared rather than copied.
   EXPECT_EQ(&original.cause().code(), &copy.cause().code());
   EXPECT_EQ(&original.location().function(), &copy.location().function());

   copy = copy; // self-assignment keeps the record
   EXPECT_EQ("/tmp/x", copy.getProperty("path"));
}

TEST(ErrorTests, PropertiesKeepOrderAndLookupTakesTheFirst)
{
   Error error = systemError(ENOENT, locationA());
   error.addProperty("path", "/first");
   error.addProperty("count", -42);
   error.addProperty("path", "/second");

   // Duplicate names are kept in the order added, and a number is stored as its decimal text.
   const Error::Properties expected = {{"path", "/first"}, {"count", "-42"}, {"path", "/second"}};
   EXPECT_EQ(expected, error.properties());
   EXPECT_EQ("/first", error.getProperty("path"));
   // A name that is not present gives an empty string.
   EXPECT_EQ("", error.getProperty("missing"));
}

TEST(ErrorTests, ExpectedLooksAtTheFirstExpectedProperty)
{
   Error none = systemError(EIO, locationA());
   EXPECT_FALSE(none.expected());

   Error yes = systemError(EIO, locationA());
   yes.setExpected();
   EXPECT_TRUE(yes.expected());

   Error noThenYes = systemError(EIO, locationA());
   noThenYes.addProperty("expected", "no");
   // setExpected appends a property, so the earlier "no" is found first and decides the result.
   noThenYes.setExpected();
   EXPECT_FALSE(noThenYes.expected());
}

TEST(ErrorTests, Summary)
{
   // A summary reads as the category name, "error", the value and the message in parentheses.
   EXPECT_EQ(std::string("system error 2 (") + std::strerror(ENOENT) + ")",
             systemError(ENOENT, locationA()).summary());
   // Even a success has a summary, built from a zero system code.
   EXPECT_EQ(std::string("system error 0 (") + boost::system::system_category().message(0) + ")",
             Success().summary());
}

TEST(ErrorTests, Factories)
{
   struct Case
   {
      Error error;
      int code;
      Error::Properties properties;
   };
   // Each factory makes a system-category code. The text form of systemError adds a "description"
   // property and the path forms add a "path"; none of them sets a cause.
   const Case cases[] = {
       {systemError(EIO, locationA()), EIO, {}},
       {systemError(EIO, "disk gone", locationA()), EIO, {{"description", "disk gone"}}},
       {pathNotFoundError(locationA()), ENOENT, {}},
       {pathNotFoundError("/p", locationA()), ENOENT, {{"path", "/p"}}},
       {fileNotFoundError(locationA()), ENOENT, {}},
       {fileNotFoundError("/f", locationA()), ENOENT, {{"path", "/f"}}},
       {fileExistsError(locationA()), EEXIST, {}},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.code, c.error.code().value());
      EXPECT_EQ(std::string("system"), c.error.code().category().name());
      EXPECT_EQ(c.properties, c.error.properties());
      EXPECT_FALSE(c.error.cause());
      EXPECT_EQ(locationA(), c.error.location());
   }

   Error cause = systemError(EIO, locationA());
   // Passing an Error before the location makes it the cause of the new error.
   Error withCause = systemError(EACCES, cause, locationA());
   EXPECT_EQ(EIO, withCause.cause().code().value());
}

TEST(ErrorTests, IsPathNotFoundError)
{
   EXPECT_TRUE(isPathNotFoundError(fileNotFoundError(locationA())));
   EXPECT_TRUE(isPathNotFoundError(pathNotFoundError("/x", locationA())));
   EXPECT_TRUE(isPathNotFoundError(
       Error(boost::system::error_code(ENOENT, boost::system::generic_category()), locationA())));
   EXPECT_FALSE(isPathNotFoundError(fileExistsError(locationA())));
   EXPECT_FALSE(isPathNotFoundError(Success()));
}

TEST(ErrorLocationTests, TextAndEquality)
{
   ErrorLocation none;
   std::ostringstream os;
   os << none;
   EXPECT_EQ(" :0", os.str());
   EXPECT_FALSE(none.hasLocation());
   // A negative line counts as no location, just as the default does.
   EXPECT_FALSE(ErrorLocation("f", "a.cpp", -3).hasLocation());

   ErrorLocation here("void g(int)", "b.cpp", 20);
   EXPECT_TRUE(here.hasLocation());
   // Text form: the function, a space, then file:line.
   EXPECT_EQ("void g(int) b.cpp:20", here.asString());
   EXPECT_EQ(here, ErrorLocation("void g(int)", "b.cpp", 20));
   EXPECT_NE(here, ErrorLocation("void g(int)", "b.cpp", 21));

   ErrorLocation macro = ERROR_LOCATION;
   // The macro records the enclosing function, which in gtest is the generated TestBody.
   EXPECT_NE(std::string::npos, macro.function().find("TestBody"));
   // Relative to the source tree, wherever the tree was built.
   EXPECT_EQ("core/tests/ErrorTests.cpp", macro.file());
}

} // namespace
} // namespace core
} // namespace vexmoor
