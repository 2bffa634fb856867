/*
 * Tests posixCall, which runs a callable, retries it while it fails with EINTR, and returns an
 * Error carrying errno and the location the caller passed. It also tests safePosixCall, which logs
 * a failure rather than returning it.
 */
#include <core/system/PosixCall.hpp>

#include <cerrno>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

TEST(PosixCallTests, RetriesWhileInterrupted)
{
   int calls = 0;
   int result = 0;
   Error error = posixCall<int>(
       [&calls] {
          // The first two calls fail with EINTR, and the third returns 7, so there are exactly
          // three calls.
          if (++calls < 3)
          {
             errno = EINTR;
             return -1;
          }
          return 7;
       },
       ERROR_LOCATION, &result);
   EXPECT_FALSE(error);
   EXPECT_EQ(3, calls);
   EXPECT_EQ(7, result);
}

TEST(PosixCallTests, FailureCarriesErrnoAndTheCallersLocation)
{
   int result = 0;
   const ErrorLocation location("caller", "Caller.cpp", 12);
   // close(-1) fails with EBADF, and its -1 return value is still stored in result.
   Error error = posixCall<int>([] { return ::close(-1); }, location, &result);
   EXPECT_EQ(EBADF, error.code().value());
   EXPECT_EQ(location, error.location());
   EXPECT_EQ(-1, result);
}

TEST(PosixCallTests, SafePosixCallLogsTheFailure)
{
   // The log writer is added in a child, so it never stays on the parent's logger.
   const int status = test::runInChild([] {
      auto pWriter = std::make_shared<test::RecordingLogWriter>();
      addLogWriter(pWriter);
      safePosixCall<int>([] { return ::close(-1); }, ERROR_LOCATION);
      safePosixCall<int>([] { return 0; }, ERROR_LOCATION);
      // Only the failing call logs an error; the call that succeeds logs none.
      return pWriter->messages(LogLevelError).size() == 1 ? 0 : 1;
   });
   EXPECT_EQ(0, status);
}

} // namespace
} // namespace system
} // namespace core
} // namespace vexmoor
