/*
 * Tests the privilege helpers: the root queries, temporary and permanent drops with restorePriv,
 * the user-not-found test and group membership. userIds and groupIds render the real, effective
 * and saved ids as text, so a test can compare the process state before and after a call. Any test
 * that changes ids does so in a forked child through runInChild or runInChildCapturingLog, and the
 * runner's own ids stay as they were. The child hands back an exit status or a list of lines for
 * the parent to compare. Root-only tests skip otherwise, and the fixture's throwaway account is
 * reached through s_pUser.
 */
#include <core/system/runners/Privileges.hpp>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/Group.hpp>
#include <core/system/User.hpp>

#include "../../tests/ThrowawayUser.hpp"
#include "TestSupport.hpp"

namespace vexmoor {
namespace core {
namespace system {
namespace {

using test::ChildOutcome;
using test::TempDir;
using test::unusedUserId;

// Gives "real effective saved", for example "0 1000 0" while root has temporarily become uid 1000.
// The result of getresuid is not checked.
std::string userIds()
{
   uid_t real, effective, saved;
   ::getresuid(&real, &effective, &saved);
   return std::to_string(real) + " " + std::to_string(effective) + " " + std::to_string(saved);
}

// Same form as userIds, for the group ids; TemporaryDropAndRestore expects "0 gid 0" here after a
// temporary drop.
std::string groupIds()
{
   gid_t real, effective, saved;
   ::getresgid(&real, &effective, &saved);
   return std::to_string(real) + " " + std::to_string(effective) + " " + std::to_string(saved);
}

// The first getgroups call only counts the groups. The second fills the vector, and resize trims
// it to the number actually written. Sorting lets the result be compared with an expected vector
// whatever order the kernel uses.
std::vector<gid_t> supplementaryGroups()
{
   std::vector<gid_t> groups(::getgroups(0, nullptr));
   groups.resize(::getgroups(static_cast<int>(groups.size()), groups.data()));
   std::sort(groups.begin(), groups.end());
   return groups;
}

// An Error converts to true when it holds a failure, so success becomes the fixed word "success"
// and outcomes compare as plain strings.
std::string summaryOf(const Error& error)
{
   return error ? error.summary() : "success";
}

// currentUserIsPrivilleged(bound) is checked from both sides of the effective uid: euid+1 must
// count as privileged and euid itself must not, so the bound is exclusive.
TEST(PrivilegesTests, RootQueriesFollowTheIds)
{
   EXPECT_EQ(::getuid() == 0, realUserIsRoot());
   EXPECT_EQ(::geteuid() == 0, effectiveUserIsRoot());
   EXPECT_TRUE(currentUserIsPrivilleged(static_cast<unsigned int>(::geteuid()) + 1));
   EXPECT_FALSE(currentUserIsPrivilleged(static_cast<unsigned int>(::geteuid())));
}

TEST(PrivilegesTests, PrivilegedMeansBelowTheBound)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to take other effective user ids";

   struct Case
   {
      uid_t effectiveUserId;
      bool privileged;
   } cases[] = {{0, true}, {999, true}, {1000, false}, {1001, false}, {65534, false}};
   for (const Case& c : cases)
   {
      // seteuid changes the whole process, so each case runs in its own child. Status 2 marks a
      // failed seteuid, which matches neither expected status (0 or 1), so a failed setup fails
      // the expectation.
      int status = test::runInChild([&] {
         if (::seteuid(c.effectiveUserId) != 0)
            return 2;
         return currentUserIsPrivilleged(1000) ? 0 : 1;
      });
      EXPECT_EQ(c.privileged ? 0 : 1, status) << c.effectiveUserId;
   }
}

TEST(PrivilegesTests, UnknownAccountChangesNothing)
{
   // Snapshot of every id, compared after each drop to show that a failed lookup leaves the
   // process untouched.
   const std::string ids = userIds() + " / " + groupIds();
   for (auto drop : {&temporarilyDropPriv, &permanentlyDropPriv})
   {
      // An unknown account reports EACCES rather than ENOENT, carries the name in the "user-value"
      // property and is recognised by isUserNotFoundError.
      Error error = drop("kestrad-no-such-user");
      EXPECT_EQ(EACCES, error.code().value());
      EXPECT_EQ("kestrad-no-such-user", error.getProperty("user-value"));
      EXPECT_TRUE(isUserNotFoundError(error));
      EXPECT_EQ(ids, userIds() + " / " + groupIds());
   }
}

TEST(PrivilegesTests, UnprivilegedDropsFailInInitgroups)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      // As root the child first becomes an unprivileged user, so that dropping to "root" has to
      // fail on permissions. Without root it is unprivileged already. Both drops must fail with
      // EPERM and leave every id unchanged.
      if (::geteuid() == 0 && !test::dropToUnprivilegedUser())
         return std::vector<std::string>{"could not drop root"};
      const std::string ids = userIds() + " / " + groupIds();
      std::vector<std::string> lines;
      for (auto drop : {&temporarilyDropPriv, &permanentlyDropPriv})
      {
         Error error = drop("root");
         lines.push_back(std::to_string(error.code().value()));
         lines.push_back(ids == userIds() + " / " + groupIds() ? "unchanged" : "changed");
      }
      return lines;
   });
   EXPECT_EQ(0, outcome.status);
   const std::string eperm = std::to_string(EPERM);
   EXPECT_EQ((std::vector<std::string>{eperm, "unchanged", eperm, "unchanged"}), outcome.lines);
}

TEST(PrivilegesTests, NotFoundTestReadsPermissionDenied)
{
   // isUserNotFoundError is keyed on EACCES, not ENOENT, and it is false for success.
   // userFromUsername on a missing name yields exactly such an error.
   EXPECT_FALSE(isUserNotFoundError(Success()));
   EXPECT_FALSE(isUserNotFoundError(systemError(ENOENT, ERROR_LOCATION)));
   EXPECT_TRUE(isUserNotFoundError(systemError(EACCES, ERROR_LOCATION)));

   user::User user;
   EXPECT_TRUE(isUserNotFoundError(user::userFromUsername("kestrad-no-such-user", &user)));
}

TEST(PrivilegesTests, GroupMembershipByMemberList)
{
   // Any group that lists a member will do; minimal systems may have none.
   std::string groupName, memberName;
   ::setgrent();
   // setgrent and endgrent bracket the walk over the group database. The first group with a
   // non-empty member list is taken.
   while (const struct group* pGroup = ::getgrent())
   {
      if (pGroup->gr_mem && pGroup->gr_mem[0])
      {
         groupName = pGroup->gr_name;
         memberName = pGroup->gr_mem[0];
         break;
      }
   }
   ::endgrent();
   if (groupName.empty())
      GTEST_SKIP() << "no group of this system lists a member";

   user::User member;
   member.username = memberName;
   // An unused id as the primary group means membership can only come from the group's member
   // list.
   member.groupId = static_cast<gid_t>(unusedUserId());
   bool belongs = false;
   // userBelongsToGroup returns an Error, and a false one means success.
   ASSERT_FALSE(userBelongsToGroup(member, groupName, &belongs));
   EXPECT_TRUE(belongs) << memberName << " in " << groupName;
}

TEST(PrivilegesTests, GroupMembershipRefusals)
{
   user::User stranger;
   stranger.username = "kestrad-no-such-user";
   stranger.groupId = static_cast<gid_t>(unusedUserId());

   // belongs starts true to show that the call writes false instead of leaving the old value.
   bool belongs = true;
   ASSERT_FALSE(userBelongsToGroup(stranger, "root", &belongs));
   EXPECT_FALSE(belongs);

   belongs = true;
   // An unknown group is an EACCES error carrying the group name in "group-value", and belongs is
   // still set to false.
   Error error = userBelongsToGroup(stranger, "kestrad-no-such-group", &belongs);
   EXPECT_EQ(EACCES, error.code().value());
   EXPECT_EQ("kestrad-no-such-group", error.getProperty("group-value"));
   EXPECT_FALSE(belongs);
}

TEST(PrivilegesTests, RestoreWithoutAnAccountIsAnError)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run under a user id without an account";

   // setgroups(0) clears the supplementary groups, and setresuid sets real, effective and saved to
   // the uid without an account. restorePriv must then fail as "not found", naming that uid as
   // text in "user-value".
   const uid_t orphan = unusedUserId();
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [&] {
      if (::setgroups(0, nullptr) != 0 || ::setresuid(orphan, orphan, orphan) != 0)
         return std::vector<std::string>{"setup failed"};
      Error error = restorePriv();
      return std::vector<std::string>{std::to_string(error.code().value()),
                                      error.getProperty("user-value"),
                                      isUserNotFoundError(error) ? "not found" : "other"};
   });
   EXPECT_EQ(0, outcome.status);
   EXPECT_EQ(
       (std::vector<std::string>{std::to_string(EACCES), std::to_string(orphan), "not found"}),
       outcome.lines);
}

class PrivilegesAsRootTests : public test::ThrowawayUserTest<>
{
protected:
   // The same id three times: after a permanent drop, real, effective and saved all hold the
   // account's id.
   static std::string ids(uid_t uid)
   {
      return std::to_string(uid) + " " + std::to_string(uid) + " " + std::to_string(uid);
   }
};

TEST_F(PrivilegesAsRootTests, TemporaryDropAndRestore)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      // What the group database gives root, not what the test runner had.
      std::vector<gid_t> rootGroups(256);
      int count = static_cast<int>(rootGroups.size());
      ::getgrouplist("root", 0, rootGroups.data(), &count);
      rootGroups.resize(static_cast<std::size_t>(std::max(count, 0)));
      std::sort(rootGroups.begin(), rootGroups.end());
      std::vector<std::string> lines;
      // A temporary drop changes only the effective ids ("0 uid 0", "0 gid 0"), so root stays in
      // the real and saved ids for restorePriv to return to. The supplementary groups become
      // exactly the account's primary group.
      lines.push_back(summaryOf(temporarilyDropPriv(s_pUser->name())));
      lines.push_back(realUserIsRoot() ? "real root" : "real other");
      lines.push_back(effectiveUserIsRoot() ? "effective root" : "effective other");
      lines.push_back(userIds());
      lines.push_back(groupIds());
      lines.push_back(supplementaryGroups() == std::vector<gid_t>{s_pUser->gid()} ? "own groups"
                                                                                  : "other groups");

      // After restore all ids are 0 and the groups are root's groups from the database, not the
      // set the runner started with.
      lines.push_back(summaryOf(restorePriv()));
      lines.push_back(effectiveUserIsRoot() ? "effective root" : "effective other");
      lines.push_back(groupIds());
      lines.push_back(supplementaryGroups() == rootGroups ? "root's groups" : "other groups");
      return lines;
   });
   EXPECT_EQ(0, outcome.status);
   const std::string uid = std::to_string(s_pUser->uid());
   const std::string gid = std::to_string(s_pUser->gid());
   EXPECT_EQ((std::vector<std::string>{"success", "real root", "effective other", "0 " + uid + " 0",
                                       "0 " + gid + " 0", "own groups", "success", "effective root",
                                       "0 0 0", "root's groups"}),
             outcome.lines);
   // Neither the drop nor the restore may log an error entry.
   EXPECT_TRUE(outcome.errorEntries.empty());
}

TEST_F(PrivilegesAsRootTests, PermanentDropCannotBeRestored)
{
   TempDir dir;
   ChildOutcome outcome = test::runInChildCapturingLog(dir, [] {
      std::vector<std::string> lines;
      // A permanent drop sets all three ids, so restorePriv then fails with EPERM and the
      // effective uid stays the account's.
      lines.push_back(summaryOf(permanentlyDropPriv(s_pUser->name())));
      lines.push_back(userIds());
      lines.push_back(groupIds());
      Error error = restorePriv();
      lines.push_back(std::to_string(error.code().value()));
      lines.push_back(std::to_string(::geteuid()));
      return lines;
   });
   EXPECT_EQ(0, outcome.status);
   const std::string uid = std::to_string(s_pUser->uid());
   EXPECT_EQ((std::vector<std::string>{"success", ids(s_pUser->uid()), ids(s_pUser->gid()),
                                       std::to_string(EPERM), uid}),
             outcome.lines);
}

TEST_F(PrivilegesAsRootTests, PrimaryGroupCountsWithoutBeingListed)
{
   user::User account;
   // Precondition: the account's primary group does not list the account as a member, so a true
   // result can only come from the primary group id.
   ASSERT_FALSE(user::userFromUsername(s_pUser->name(), &account));
   group::Group own;
   ASSERT_FALSE(group::groupFromId(account.groupId, &own));
   ASSERT_EQ(own.members.end(),
             std::find(own.members.begin(), own.members.end(), account.username));

   bool belongs = false;
   ASSERT_FALSE(userBelongsToGroup(account, own.name, &belongs));
   EXPECT_TRUE(belongs);

   // belongs still holds true from the call before, so the false result shows it was written.
   ASSERT_FALSE(userBelongsToGroup(account, "root", &belongs));
   EXPECT_FALSE(belongs);
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace vexmoor
