#include <core/system/Privileges.hpp>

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

// setresuid and friends take -1 for "leave unchanged".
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
   if (error)
      return error;

   const gid_t previousGroupId = ::getegid();
   error = posixCall<int>(
       [&] { return ::setresgid(kUnchangedGroupId, account.groupId, previousGroupId); },
       ERROR_LOCATION);
   if (error)
      return error;
   if (::getegid() != account.groupId)
      return identityMismatchError(ERROR_LOCATION);

   const uid_t previousUserId = ::geteuid();
   error =
       posixCall<int>([&] { return ::setresuid(kUnchangedUserId, account.userId, previousUserId); },
                      ERROR_LOCATION);
   if (error)
      return error;
   if (::geteuid() != account.userId)
      return identityMismatchError(ERROR_LOCATION);

   return Success();
}

Error permanentlyDropPriv(const std::string& newUsername)
{
   user::User account;
   Error error = takeAccountGroups(newUsername, &account);
   if (error)
      return error;

   error = posixCall<int>(
       [&] { return ::setresgid(account.groupId, account.groupId, account.groupId); },
       ERROR_LOCATION);
   if (error)
      return error;
   gid_t realGroupId, effectiveGroupId, savedGroupId;
   error = posixCall<int>(
       [&] { return ::getresgid(&realGroupId, &effectiveGroupId, &savedGroupId); }, ERROR_LOCATION);
   if (error)
      return error;
   if (realGroupId != account.groupId || effectiveGroupId != account.groupId ||
       savedGroupId != account.groupId)
      return identityMismatchError(ERROR_LOCATION);

   error = posixCall<int>(
       [&] { return ::setresuid(account.userId, account.userId, account.userId); }, ERROR_LOCATION);
   if (error)
      return error;
   uid_t realUserId, effectiveUserId, savedUserId;
   error = posixCall<int>([&] { return ::getresuid(&realUserId, &effectiveUserId, &savedUserId); },
                          ERROR_LOCATION);
   if (error)
      return error;
   if (realUserId != account.userId || effectiveUserId != account.userId ||
       savedUserId != account.userId)
      return identityMismatchError(ERROR_LOCATION);

   return Success();
}

Error restorePriv()
{
   errno = 0;
   uid_t realUserId, effectiveUserId, savedUserId;
   Error error = posixCall<int>(
       [&] { return ::getresuid(&realUserId, &effectiveUserId, &savedUserId); }, ERROR_LOCATION);
   if (error)
      return error;

   // The user id first: it brings back the privilege the group changes need.
   error =
       posixCall<int>([&] { return ::setresuid(kUnchangedUserId, savedUserId, kUnchangedUserId); },
                      ERROR_LOCATION);
   if (error)
      return error;
   if (::geteuid() != savedUserId)
      return identityMismatchError(ERROR_LOCATION);

   // The reentrant look-up says plainly when there is no such account; the
   // C library's getpwuid may leave errno at 0 then, which would read as
   // success with the groups left as they were.
   user::User account;
   error = user::userFromId(savedUserId, &account);
   if (error)
      return error;

   error = initGroups(account);
   if (error)
      return error;

   gid_t realGroupId, effectiveGroupId, savedGroupId;
   error = posixCall<int>(
       [&] { return ::getresgid(&realGroupId, &effectiveGroupId, &savedGroupId); }, ERROR_LOCATION);
   if (error)
      return error;
   error = posixCall<int>(
       [&] { return ::setresgid(kUnchangedGroupId, savedGroupId, kUnchangedGroupId); },
       ERROR_LOCATION);
   if (error)
      return error;
   if (::getegid() != savedGroupId)
      return identityMismatchError(ERROR_LOCATION);

   return Success();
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
