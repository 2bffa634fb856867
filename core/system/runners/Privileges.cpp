#include <core/system/runners/Privileges.hpp>

#include <algorithm>
#include <cerrno>

#include <grp.h>
#include <unistd.h>

#include <core/system/Group.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// setresuid and setresgid take -1 for "leave unchanged".
constexpr uid_t kUnchangedUserId = static_cast<uid_t>(-1);
constexpr gid_t kUnchangedGroupId = static_cast<gid_t>(-1);

Error initGroups(const user::User& account)
{
   return posixCall<int>([&] { return ::initgroups(account.username.c_str(), account.groupId); },
                         ERROR_LOCATION);
}

// Both drops begin alike: the account, then its supplementary groups, set
// while the process still may change them.
Error takeAccountGroups(const std::string& username, user::User* pAccount)
{
   errno = 0;
   Error error = user::userFromUsername(username, pAccount);
   if (error)
      return error;
   return initGroups(*pAccount);
}

// A call that reported success but left another identity behind must not
// pass: the caller would go on believing it runs as someone else.
Error identityMismatchError(const ErrorLocation& location)
{
   return systemError(EACCES, location);
}

// The steps below serve user ids (setresuid, getresuid, geteuid) and group
// ids (setresgid, getresgid, getegid) alike.

// Sets the effective id and the saved one (which may be left unchanged), and
// reads the effective one back.
template <typename Id>
Error setEffectiveId(int (*setIds)(Id, Id, Id), Id (*effectiveId)(), Id effective, Id saved,
                     const ErrorLocation& location)
{
   Error error =
       posixCall<int>([&] { return setIds(static_cast<Id>(-1), effective, saved); }, location);
   if (error)
      return error;
   if (effectiveId() != effective)
      return identityMismatchError(location);
   return Success();
}

// Sets the real, effective and saved id alike and reads all three back.
template <typename Id>
Error setEveryId(int (*setIds)(Id, Id, Id), int (*getIds)(Id*, Id*, Id*), Id id,
                 const ErrorLocation& location)
{
   Error error = posixCall<int>([&] { return setIds(id, id, id); }, location);
   if (error)
      return error;
   Id real, effective, saved;
   error = posixCall<int>([&] { return getIds(&real, &effective, &saved); }, location);
   if (error)
      return error;
   if (real != id || effective != id || saved != id)
      return identityMismatchError(location);
   return Success();
}

// The saved id: what a temporary drop kept for the way back.
template <typename Id>
Error savedId(int (*getIds)(Id*, Id*, Id*), Id* pSaved, const ErrorLocation& location)
{
   Id real, effective;
   return posixCall<int>([&] { return getIds(&real, &effective, pSaved); }, location);
}

} // anonymous namespace

bool realUserIsRoot()
{
   return ::getuid() == 0;
}

bool effectiveUserIsRoot()
{
   return ::geteuid() == 0;
}

bool currentUserIsPrivilleged(unsigned int minimumUserId)
{
   return static_cast<unsigned int>(::geteuid()) < minimumUserId;
}

Error temporarilyDropPriv(const std::string& newUsername)
{
   user::User account;
   Error error = takeAccountGroups(newUsername, &account);
   // Each previous effective id, read just before its change, is kept as the
   // saved one.
   if (!error)
      error = setEffectiveId(::setresgid, ::getegid, account.groupId, ::getegid(), ERROR_LOCATION);
   if (!error)
      error = setEffectiveId(::setresuid, ::geteuid, account.userId, ::geteuid(), ERROR_LOCATION);
   return error;
}

Error permanentlyDropPriv(const std::string& newUsername)
{
   user::User account;
   Error error = takeAccountGroups(newUsername, &account);
   if (!error)
      error = setEveryId(::setresgid, ::getresgid, account.groupId, ERROR_LOCATION);
   if (!error)
      error = setEveryId(::setresuid, ::getresuid, account.userId, ERROR_LOCATION);
   return error;
}

Error restorePriv()
{
   errno = 0;
   uid_t savedUserId = 0;
   Error error = savedId(::getresuid, &savedUserId, ERROR_LOCATION);
   // The user id first: it brings back the privilege the group changes need.
   if (!error)
      error = setEffectiveId(::setresuid, ::geteuid, savedUserId, kUnchangedUserId, ERROR_LOCATION);
   if (error)
      return error;

   // The reentrant look-up says plainly when there is no such account; the
   // C library's getpwuid may leave errno at 0 then, which would read as
   // success with the groups left as they were.
   user::User account;
   error = user::userFromId(savedUserId, &account);
   if (!error)
      error = initGroups(account);

   gid_t savedGroupId = 0;
   if (!error)
      error = savedId(::getresgid, &savedGroupId, ERROR_LOCATION);
   if (!error)
      error =
          setEffectiveId(::setresgid, ::getegid, savedGroupId, kUnchangedGroupId, ERROR_LOCATION);
   return error;
}

Error userBelongsToGroup(const user::User& user, const std::string& groupName, bool* pBelongs)
{
   *pBelongs = false;
   group::Group group;
   Error error = group::groupFromName(groupName, &group);
   if (error)
      return error;

   *pBelongs =
       group.groupId == user.groupId ||
       std::find(group.members.begin(), group.members.end(), user.username) != group.members.end();
   return Success();
}

bool isUserNotFoundError(const Error& error)
{
   return error.code() == boost::system::errc::permission_denied;
}

} // namespace system
} // namespace core
} // namespace vexmoor
