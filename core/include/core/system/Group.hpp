// Group records of the system's group database by id and by name, for tests
// of group membership. Nothing is cached and nothing logs; any thread may call.
#ifndef VEXMOOR_CORE_SYSTEM_GROUP_HPP
#define VEXMOOR_CORE_SYSTEM_GROUP_HPP

#include <grp.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/ReentrantLookup.hpp>

namespace vexmoor {
namespace core {
namespace system {
namespace group {

struct Group
{
   gid_t groupId = 0;
   std::string name;
   // The names the database lists, in its order. Users whose primary group
   // this is appear only when the database lists them too.
   std::vector<std::string> members;
};

// A missing group gives 13 (EACCES); any other code is the C library's. The
// key is in the property "group-value". On success the group's members are
// appended to those *pGroup already holds; on failure *pGroup is unchanged.
Error groupFromId(gid_t groupId, Group* pGroup);
Error groupFromName(const std::string& name, Group* pGroup);

// The group look-up behind the operations above, with the C library's
// reentrant function (getgrgid_r, getgrnam_r or one of that shape) passed in:
// lookup(key, record, buffer, size, result) returns an error number.
template <typename Key, typename LookupFunction>
Error groupFrom(const Key& key, const LookupFunction& lookup, Group* pGroup)
{
   struct group record = {};
   struct group* pResult = nullptr;
   std::vector<char> buffer;
   const int result =
       callWithGrowingBuffer(_SC_GETGR_R_SIZE_MAX, &buffer, [&](char* pBuffer, std::size_t size) {
          pResult = nullptr;
          return lookup(key, &record, pBuffer, size, &pResult);
       });

   if (pResult)
   {
      pGroup->groupId = pResult->gr_gid;
      pGroup->name = pResult->gr_name ? pResult->gr_name : "";
      for (char** pMember = pResult->gr_mem; pMember && *pMember; ++pMember)
         pGroup->members.emplace_back(*pMember);
      return Success();
   }

   Error error = systemError(result != 0 ? result : EACCES, ERROR_LOCATION);
   error.addProperty("group-value", safe_convert::numberToString(key));
   return error;
}

} // namespace group
} // namespace system
} // namespace core
} // namespace vexmoor

#endif
