/*
 * Tests account look-ups by id and by name, the current user and identity, the existence check,
 * the growth of the look-up buffer, and the peer identity of a socket. Results are compared with
 * getpwuid and the effective ids, and every failed look-up must leave a pre-filled User unchanged.
 * userFrom is driven with look-up functions in getpwnam_r's shape that demand an oversized buffer
 * or fail outright. SecondUserTests share one throwaway account and are skipped where it cannot be
 * made. In them a forked child takes the account's identity, either to change its effective user
 * or to connect to a socket the parent listens on.
 */
#include <core/system/User.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "ThrowawayUser.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace user {
namespace {

using test::TempDir;
using test::unusedUserId;

// Values unlike any real account's, so a failed look-up that wrote any field shows up in
// expectUser.
User filledUser()
{
   User user;
   user.userId = 11;
   user.groupId = 12;
   user.username = "previous";
   user.homeDirectory = "/previous";
   return user;
}

// Compares all four fields, so a partial overwrite is caught as well.
void expectUser(const User& expected, const User& actual)
{
   EXPECT_EQ(expected.userId, actual.userId);
   EXPECT_EQ(expected.groupId, actual.groupId);
   EXPECT_EQ(expected.username, actual.username);
   EXPECT_EQ(expected.homeDirectory, actual.homeDirectory);
}

TEST(UserTests, LookupsByIdAndName)
{
   const struct passwd* pRoot = ::getpwuid(0);
   ASSERT_NE(nullptr, pRoot);
   User root;
   root.username = pRoot->pw_name;
   root.homeDirectory = pRoot->pw_dir;

   User byId = filledUser();
   // A false Error means success.
   ASSERT_FALSE(userFromId(0, &byId));
   expectUser(root, byId);

   User byName = filledUser();
   ASSERT_FALSE(userFromUsername(root.username, &byName));
   expectUser(root, byName);

   const struct passwd* pCurrent = ::getpwuid(::geteuid());
   ASSERT_NE(nullptr, pCurrent);
   User current;
   // The current user follows the effective uid, not the real one.
   ASSERT_FALSE(currentUser(&current));
   EXPECT_EQ(std::string(pCurrent->pw_name), current.username);
   EXPECT_EQ(::geteuid(), current.userId);

   const UserIdentity identity = currentUserIdentity();
   EXPECT_EQ(::geteuid(), identity.userId);
   EXPECT_EQ(::getegid(), identity.groupId);
}

TEST(UserTests, UnknownAccountsGiveAccessDeniedWithTheKey)
{
   // The highest id at or below 4000000000 that getpwuid does not find.
   const uid_t unused = unusedUserId();
   User user = filledUser();
   Error error = userFromId(unused, &user);
   // An unknown account is reported as EACCES, with the key recorded as "user-value" and a numeric
   // id written as decimal text.
   EXPECT_EQ(EACCES, error.code().value());
   EXPECT_EQ(std::to_string(unused), error.getProperty("user-value"));
   expectUser(filledUser(), user);

   // The three names are empty, absent, and root followed by a newline; each must be unknown and
   // not match root.
   const std::vector<std::string> names = {"", "kestrad-no-such-user", "root\n"};
   for (const std::string& name : names)
   {
      error = userFromUsername(name, &user);
      EXPECT_EQ(EACCES, error.code().value()) << name;
      EXPECT_EQ(name, error.getProperty("user-value"));
      expectUser(filledUser(), user);
   }
}

TEST(UserTests, ExistsLogsNothing)
{
   TempDir dir;
   // The body runs in a child whose log is captured. No error entries may appear, so exists
   // reports a missing account without logging it.
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      return std::vector<std::string>{exists("root") ? "yes" : "no", exists("") ? "yes" : "no",
                                      exists("kestrad-no-such-user") ? "yes" : "no"};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{"yes", "no", "no"}), outcome.lines);
   EXPECT_TRUE(outcome.errorEntries.empty());
}

// A look-up in getpwnam_r's shape whose one entry needs entrySize bytes of
// buffer; it records the buffer sizes it was offered.
struct LargeEntryLookup
{
   // Total bytes the entry needs, including both terminating NULs.
   std::size_t entrySize;
   // Shared, so the sizes reach the vector the test reads whether userFrom copies the functor or
   // not.
   std::shared_ptr<std::vector<std::size_t>> pSizes = std::make_shared<std::vector<std::size_t>>();

   int operator()(const char* name, struct passwd* pRecord, char* pBuffer, std::size_t size,
                  struct passwd** ppResult) const
   {
      pSizes->push_back(size);
      // ERANGE is how getpwnam_r says the buffer is too small, which asks the caller to retry with
      // a larger one.
      if (size < entrySize)
         return ERANGE;
      // The home directory fills the rest of the entry.
      const std::size_t nameSize = std::strlen(name) + 1;
      std::memcpy(pBuffer, name, nameSize);
      // Fills the home directory with entrySize - nameSize - 1 bytes of 'h' before its NUL. For
      // "big", nameSize is 4, so an entry of 5*suggested gives a home of 5*suggested - 5
      // characters.
      std::memset(pBuffer + nameSize, 'h', entrySize - nameSize - 1);
      pBuffer[entrySize - 1] = '\0';
      pRecord->pw_name = pBuffer;
      pRecord->pw_dir = pBuffer + nameSize;
      pRecord->pw_uid = 4242;
      pRecord->pw_gid = 4343;
      *ppResult = pRecord;
      return 0;
   }
};

std::size_t suggestedSize(int sysconfName)
{
   const long suggested = ::sysconf(sysconfName);
   // sysconf returns -1 when it has no suggestion. The expected sizes use 4096 in that case.
   return suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
}

// The sizes a look-up is offered: from the suggested size, doubling.
std::vector<std::size_t> doublingSizes(int sysconfName, std::size_t last)
{
   std::vector<std::size_t> sizes = {suggestedSize(sysconfName)};
   while (sizes.back() < last)
      sizes.push_back(std::min(sizes.back() * 2, last));
   return sizes;
}

TEST(UserTests, OversizedEntryIsFoundWithADoubledBuffer)
{
   const std::size_t suggested = suggestedSize(_SC_GETPW_R_SIZE_MAX);
   // The entry needs 5 times the suggested size s, so the offers of s, 2s and 4s fail and 8s
   // succeeds; that is why the expected sizes end at 8s.
   LargeEntryLookup lookup{suggested * 5};

   User user = filledUser();
   ASSERT_FALSE(userFrom("big", lookup, &user));
   EXPECT_EQ(4242u, user.userId);
   EXPECT_EQ(4343u, user.groupId);
   EXPECT_EQ("big", user.username);
   EXPECT_EQ(std::string(suggested * 5 - 5, 'h'), user.homeDirectory);
   EXPECT_EQ(doublingSizes(_SC_GETPW_R_SIZE_MAX, suggested * 8), *lookup.pSizes);
}

TEST(UserTests, BufferGrowthIsBounded)
{
   // One byte over the cap means every offer fails, up to one of exactly kMaxLookupBufferSize.
   // After that the ERANGE is returned and not retried.
   LargeEntryLookup lookup{kMaxLookupBufferSize + 1};
   User user = filledUser();
   Error error = userFrom("huge", lookup, &user);
   EXPECT_EQ(ERANGE, error.code().value());
   EXPECT_EQ("huge", error.getProperty("user-value"));
   expectUser(filledUser(), user);
   EXPECT_EQ(doublingSizes(_SC_GETPW_R_SIZE_MAX, kMaxLookupBufferSize), *lookup.pSizes);
}

TEST(UserTests, DatabaseFailureCodeIsPassedOn)
{
   // Reports a database error the way getpwuid_r does: a null result with the error code returned.
   const auto failing = [](uid_t, struct passwd*, char*, std::size_t, struct passwd** ppResult) {
      *ppResult = nullptr;
      return EIO;
   };
   User user = filledUser();
   // uid_t(77) selects the id overload, whose key appears as "77".
   Error error = userFrom(uid_t(77), failing, &user);
   EXPECT_EQ(EIO, error.code().value());
   EXPECT_EQ("77", error.getProperty("user-value"));
   expectUser(filledUser(), user);
}

TEST(UserTests, PeerIdentityOfASocketPairAndOfAPipe)
{
   int pair[2];
   // Both ends belong to this process, so the peer's ids are this process's effective ids.
   ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
   UserIdentity identity;
   ASSERT_FALSE(socketPeerIdentity(pair[0], &identity));
   EXPECT_EQ(::geteuid(), identity.userId);
   EXPECT_EQ(::getegid(), identity.groupId);
   ::close(pair[0]);
   ::close(pair[1]);

   int pipeFds[2];
   ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
   UserIdentity untouched;
   untouched.userId = 31;
   untouched.groupId = 32;
   // A pipe is not a socket: the call fails with ENOTSOCK and leaves the identity as it was.
   Error error = socketPeerIdentity(pipeFds[0], &untouched);
   EXPECT_EQ(ENOTSOCK, error.code().value());
   EXPECT_EQ(31u, untouched.userId);
   EXPECT_EQ(32u, untouched.groupId);
   ::close(pipeFds[0]);
   ::close(pipeFds[1]);
}

class SecondUserTests : public test::ThrowawayUserTest<>
{};

TEST_F(SecondUserTests, LookupsFindTheNewAccount)
{
   User byName;
   ASSERT_FALSE(userFromUsername(s_pUser->name(), &byName));
   EXPECT_EQ(s_pUser->uid(), byName.userId);
   EXPECT_EQ(s_pUser->gid(), byName.groupId);

   User byId;
   ASSERT_FALSE(userFromId(s_pUser->uid(), &byId));
   EXPECT_EQ(s_pUser->name(), byId.username);
   EXPECT_EQ(byName.homeDirectory, byId.homeDirectory);
   EXPECT_TRUE(exists(s_pUser->name()));
}

TEST_F(SecondUserTests, CurrentUserFollowsTheEffectiveUser)
{
   TempDir dir;
   test::ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      // setegid comes first because once the effective uid is no longer root, changing the group
      // would be refused. The real uid stays 0, which the second line reports.
      if (::setegid(s_pUser->gid()) != 0 || ::seteuid(s_pUser->uid()) != 0)
         return std::vector<std::string>{"seteuid failed"};
      User user;
      Error error = currentUser(&user);
      // An error's summary replaces the name, so a failure shows up in the comparison of lines.
      return std::vector<std::string>{error ? error.summary() : user.username,
                                      std::to_string(::getuid())};
   });
   ASSERT_EQ(0, outcome.status);
   EXPECT_EQ((std::vector<std::string>{s_pUser->name(), "0"}), outcome.lines);
}

TEST_F(SecondUserTests, PeerIdentityIsThatOfTheConnectingProcess)
{
   // An abstract address: no file whose permissions could get in the way.
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   const std::string name = "kestrad-peer-test-" + std::to_string(::getpid());
   // sun_path[0] stays zero from the zeroed struct, which places the name in Linux's abstract
   // namespace. The pid in the name keeps parallel runs apart.
   std::memcpy(address.sun_path + 1, name.data(), name.size());
   // The length covers exactly the leading NUL and the name's bytes. An abstract name has no
   // terminator, so any extra bytes would become part of it.
   const socklen_t length =
       static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());

   const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(listener, 0);
   ASSERT_EQ(0, ::bind(listener, reinterpret_cast<struct sockaddr*>(&address), length));
   ASSERT_EQ(0, ::listen(listener, 1));

   // Ends (hangs up) when the child does, so that a child that could not
   // connect never leaves the parent waiting in accept.
   int lifeline[2];
   ASSERT_EQ(0, ::pipe(lifeline));

   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0)
   {
      ::close(lifeline[0]);
      const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The child becomes the account before it connects, so the peer credentials on the
      // connection are the account's and not root's.
      if (!s_pUser->becomeInChild() ||
          ::connect(connection, reinterpret_cast<struct sockaddr*>(&address), length) != 0)
         ::_exit(1);
      // Stay connected until the parent hangs up.
      char byte = 0;
      (void)::read(connection, &byte, 1);
      ::_exit(0);
   }

   ::close(lifeline[1]);
   struct pollfd events[2] = {{listener, POLLIN, 0}, {lifeline[0], POLLIN, 0}};
   // Retries only on EINTR and waits with no timeout. The wait ends on a pending connection or on
   // the lifeline hanging up.
   while (::poll(events, 2, -1) < 0 && errno == EINTR)
   {}
   // Accepts only when the listener is readable. Otherwise the child ended without connecting.
   const int accepted =
       (events[0].revents & POLLIN) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
   ::close(lifeline[0]);
   UserIdentity identity;
   Error error = accepted >= 0
                     ? socketPeerIdentity(accepted, &identity)
                     : systemError(ECONNREFUSED, "the child did not connect", ERROR_LOCATION);
   // Closing the accepted end makes the child's read return, so the child exits and the waitpid
   // below does not hang.
   if (accepted >= 0)
      ::close(accepted);
   ::close(listener);
   int status = 0;
   // The child is reaped before the error is asserted, so a failed assertion leaves no child
   // running.
   ASSERT_EQ(child, ::waitpid(child, &status, 0));

   ASSERT_FALSE(error) << error.summary();
   EXPECT_EQ(s_pUser->uid(), identity.userId);
   EXPECT_EQ(s_pUser->gid(), identity.groupId);
   // Exit status 0 shows that the child took the account's identity and connected.
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace user
} // namespace system
} // namespace core
} // namespace vexmoor
