// The process's identity: dropping the effective user and group to an account
// for a while and taking them back, dropping every id for good, and questions
// about who the process and a user are. Credentials belong to the whole
// process; change them only where no other thread depends on them.
#ifndef VEXMOOR_CORE_SYSTEM_RUNNERS_PRIVILEGES_HPP
#define VEXMOOR_CORE_SYSTEM_RUNNERS_PRIVILEGES_HPP

#include <string>

#include <core/Error.hpp>
#include <core/system/User.hpp>

namespace vexmoor {
namespace core {
namespace system {

bool realUserIsRoot();
bool effectiveUserIsRoot();
// Whether the effective user id lies below the bound.
bool currentUserIsPrivilleged(unsigned int minimumUserId);

// The account's groups and ids become the effective ones while the saved ids
// keep the previous identity for restorePriv. Needs root. The first failure
// ends the drop and the steps before it stay in effect; an identity that
// reads back different from the one asked for gives EACCES.
Error temporarilyDropPriv(const std::string& newUsername);
// Real, effective and saved ids all become the account's: there is no way back.
Error permanentlyDropPriv(const std::string& newUsername);
// The saved user id, then that account's groups and the saved group id,
// become effective again. An account that cannot be found for the restored
// user id is a failure (its groups could not be restored), never a success.
Error restorePriv();

// By the primary group or by the group's member list. *pBelongs is false on
// failure (such as an unknown group).
Error userBelongsToGroup(const user::User& user, const std::string& groupName, bool* pBelongs);

// The way the account look-ups report an account that does not exist:
// equivalent to permission denied (EACCES).
bool isUserNotFoundError(const Error& error);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
