/*
 * Checks the project's error categories for Boost.Thread and Boost.Interprocess exceptions: their
 * names and messages, and how ec_from_exception turns each exception into a
 * boost::system::error_code. It also checks how such a code reads once it is wrapped in an Error.
 * Categories are compared by address, so these tests rely on each category function returning one
 * shared object.
 */
#include <core/BoostErrors.hpp>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace {

TEST(BoostErrorsTests, ThreadCategoryHasOneTextForEveryValue)
{
   const boost::system::error_category& category = boost::thread_error::thread_category();
   EXPECT_STREQ("thread", category.name());
   // The value is not reflected in the text: zero, negative and large values all give the same
   // message.
   for (int value : {0, 1, -5, 1000})
      EXPECT_EQ("Thread resource error", category.message(value)) << value;
}

TEST(BoostErrorsTests, ThreadResourceErrorIsAlwaysValueOne)
{
   boost::thread_resource_error exception(EAGAIN);
   boost::system::error_code code = boost::thread_error::ec_from_exception(exception);
   // The errno given to the exception (EAGAIN here) is not kept; the code is always 1 in the
   // thread category.
   EXPECT_EQ(1, code.value());
   EXPECT_EQ(&boost::thread_error::thread_category(), &code.category());

   Error error(code, ERROR_LOCATION);
   // The summary joins the category name, the value and the message, so changing either the name
   // or the text changes this string.
   EXPECT_EQ("thread error 1 (Thread resource error)", error.summary());
}

TEST(BoostErrorsTests, InterprocessMessages)
{
   const boost::system::error_category& category = boost::interprocess::interprocess_category();
   EXPECT_STREQ("interprocess", category.name());
   struct Case
   {
      int value;
      const char* message;
   } cases[] = {
       {0, "No error"},         {1, "System error"},        {2, "Library generated error"},
       {7, "Not found error"},  {11, "Is directory error"}, {15, "Lock error"},
       {19, "Corrupted error"}, {20, "Unknown error"},      {-1, "Unknown error"},
       {1000, "Unknown error"},
   };
   // Values outside the known kinds, such as 20, 1000 and -1, fall back to "Unknown error" instead
   // of failing.
   for (const Case& c : cases)
      EXPECT_EQ(c.message, category.message(c.value)) << c.value;
}

TEST(BoostErrorsTests, InterprocessSystemErrorKeepsItsErrno)
{
   // ESRCH has no kind of its own in the library, so it stays a system error.
   boost::interprocess::interprocess_exception exception{boost::interprocess::error_info(ESRCH)};
   // Checks the premise first: with any other kind, the checks below would exercise a different
   // path.
   ASSERT_EQ(boost::interprocess::system_error, exception.get_error_code());

   boost::system::error_code code = boost::interprocess::ec_from_exception(exception);
   EXPECT_EQ(ESRCH, code.value());
   // A system_error kind keeps the native errno and moves to the system category, so its message
   // matches strerror.
   EXPECT_EQ(boost::system::system_category(), code.category());
   EXPECT_EQ(std::strerror(ESRCH), code.message());
}

TEST(BoostErrorsTests, InterprocessKindsKeepTheirNumber)
{
   // ENOENT is translated by the library to its not-found kind.
   boost::interprocess::interprocess_exception notFound{boost::interprocess::error_info(ENOENT)};
   boost::system::error_code code = boost::interprocess::ec_from_exception(notFound);
   // Any other kind takes the library's kind number instead of the errno, so ENOENT becomes 7 in
   // the interprocess category.
   EXPECT_EQ(7, code.value());
   EXPECT_EQ(&boost::interprocess::interprocess_category(), &code.category());
   EXPECT_EQ("Not found error", code.message());

   boost::interprocess::interprocess_exception lock{
       boost::interprocess::error_info(boost::interprocess::lock_error)};
   // An error_info built directly from a kind gives that kind's number: 15 for lock_error.
   EXPECT_EQ(15, boost::interprocess::ec_from_exception(lock).value());
}

TEST(BoostErrorsTests, CodesOfSeparateCallsCompareEqual)
{
   EXPECT_EQ(&boost::thread_error::thread_category(), &boost::thread_error::thread_category());
   EXPECT_EQ(&boost::interprocess::interprocess_category(),
             &boost::interprocess::interprocess_category());
   EXPECT_EQ(boost::system::error_code(3, boost::interprocess::interprocess_category()),
             boost::system::error_code(3, boost::interprocess::interprocess_category()));
   // Codes are equal only when both the value and the category match, so the same value 1 differs
   // across the two categories.
   EXPECT_NE(boost::system::error_code(1, boost::thread_error::thread_category()),
             boost::system::error_code(1, boost::interprocess::interprocess_category()));
}

} // anonymous namespace
} // namespace core
} // namespace vexmoor
