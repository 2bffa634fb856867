/*
 * Tests group lookups by id, by name and through a lookup callable shaped like getgrnam_r. A found
 * group fills the id, the name and the members. An unknown id or name fails with EACCES and a
 * "group-value" property holding the key, and leaves the output Group unchanged. groupFrom retries
 * with a doubled buffer while the lookup answers ERANGE, and it appends members to those already
 * held.
 */
#include <core/system/Group.hpp>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace system {
namespace group {
namespace {

// An id that no group has.
gid_t unusedGroupId()
{
   // Counts down from a high id until getgrgid finds no group, and returns the first such id.
   gid_t id = 4000000000u;
   while (::getgrgid(id))
      --id;
   return id;
}

TEST(GroupTests, LookupsByIdAndName)
{
   // The system's own record for group 0 is the reference for the results below.
   const struct group* pRoot = ::getgrgid(0);
   ASSERT_NE(nullptr, pRoot);

   Group byId;
   ASSERT_FALSE(groupFromId(0, &byId));
   EXPECT_EQ(0u, byId.groupId);
   EXPECT_EQ(std::string(pRoot->gr_name), byId.name);

   Group byName;
   ASSERT_FALSE(groupFromName(byId.name, &byName));
   EXPECT_EQ(0u, byName.groupId);
   // Looking up the name found by id must give the same group with the same members.
   EXPECT_EQ(byId.members, byName.members);
}

TEST(GroupTests, UnknownGroupsGiveAccessDeniedWithTheKey)
{
   Group previous;
   previous.groupId = 21;
   previous.name = "previous";
   previous.members = {"kept"};

   const gid_t unused = unusedGroupId();
   // The lookups start from a filled copy, so any partial write would show.
   Group group = previous;
   Error error = groupFromId(unused, &group);
   EXPECT_EQ(EACCES, error.code().value());
   EXPECT_EQ(std::to_string(unused), error.getProperty("group-value"));

   // Both an empty name and a made-up name must fail.
   for (const std::string& name : {std::string(), std::string("kestrad-no-such-group")})
   {
      error = groupFromName(name, &group);
      EXPECT_EQ(EACCES, error.code().value()) << name;
      EXPECT_EQ(name, error.getProperty("group-value"));
   }
   EXPECT_EQ(previous.groupId, group.groupId);
   EXPECT_EQ(previous.name, group.name);
   EXPECT_EQ(previous.members, group.members);
}

// A look-up in getgrnam_r's shape for a group with many members, too many
// for the first buffer; it records the buffer sizes it was offered.
struct LargeGroupLookup
{
   std::vector<std::string> members;
   std::vector<std::size_t>* pSizes;

   int operator()(const char* name, struct group* pRecord, char* pBuffer, std::size_t size,
                  struct group** ppResult) const
   {
      pSizes->push_back(size);
      // The buffer must hold a pointer array with one extra null slot, then every string with its
      // terminator. For the 3000 members and "crowd" with 8-byte pointers this is 24008 + 34890 +
      // 6 = 58904 bytes.
      std::size_t needed = (members.size() + 1) * sizeof(char*) + std::strlen(name) + 1;
      for (const std::string& member : members)
         needed += member.size() + 1;
      // Like getgrnam_r, ERANGE tells the caller to retry with a bigger buffer.
      if (size < needed)
         return ERANGE;

      // Every string the record points to lives inside the caller's buffer and stays valid only as
      // long as that buffer does.
      char** pList = reinterpret_cast<char**>(pBuffer);
      char* pText = pBuffer + (members.size() + 1) * sizeof(char*);
      for (std::size_t i = 0; i < members.size(); ++i)
      {
         pList[i] = pText;
         std::memcpy(pText, members[i].c_str(), members[i].size() + 1);
         pText += members[i].size() + 1;
      }
      pList[members.size()] = nullptr;
      std::memcpy(pText, name, std::strlen(name) + 1);
      pRecord->gr_name = pText;
      // The fixed gid shows that the result came from this lookup.
      pRecord->gr_gid = 5151;
      pRecord->gr_mem = pList;
      *ppResult = pRecord;
      return 0;
   }
};

TEST(GroupTests, LargeGroupIsFoundAfterDoublingAndMembersAreAppended)
{
   std::vector<std::string> members;
   for (int i = 0; i < 3000; ++i)
      members.push_back("member-" + std::to_string(i));
   std::vector<std::size_t> sizes;
   const LargeGroupLookup lookup{members, &sizes};

   Group group;
   group.name = "replaced";
   group.members = {"kept-1", "kept-2"};
   ASSERT_FALSE(groupFrom("crowd", lookup, &group));
   EXPECT_EQ(5151u, group.groupId);
   // The name is replaced, while the members further down are appended.
   EXPECT_EQ("crowd", group.name);

   std::vector<std::string> expected = {"kept-1", "kept-2"};
   expected.insert(expected.end(), members.begin(), members.end());
   EXPECT_EQ(expected, group.members);

   // More than two sizes means at least two retries, and each size is double the one before it.
   ASSERT_GT(sizes.size(), 2u);
   for (std::size_t i = 1; i < sizes.size(); ++i)
      EXPECT_EQ(sizes[i - 1] * 2, sizes[i]);
}

} // namespace
} // namespace group
} // namespace system
} // namespace core
} // namespace vexmoor
