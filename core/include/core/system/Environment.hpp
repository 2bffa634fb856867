// Environment lists: the name/value pairs that a child process is given as its
// environment, built by the caller before the child starts, and search lists
// of the kind "PATH" holds. A list is a plain value owned by its holder; the
// functions that read or change the process's own environment share it with
// every thread without a lock.
#ifndef VEXMOOR_CORE_SYSTEM_ENVIRONMENT_HPP
#define VEXMOOR_CORE_SYSTEM_ENVIRONMENT_HPP

#include <string>
#include <utility>
#include <vector>

#include <core/ProcessEnvironment.hpp>

namespace vexmoor {
namespace core {

class FilePath;

namespace system {

// Entries keep the order in which they were added. Names compare byte for
// byte and may repeat: look-ups and changes act on the first entry of a name,
// removal on all of them. A missing name and an empty value both read "".
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

namespace impl {

bool optionIsNamed(const std::pair<std::string, std::string>& pair, const std::string& name);

} // namespace impl

// Splits "name=value" at the first "="; further ones belong to the value.
// False, with the pair untouched, when the text holds no "=".
bool parseEnvVar(std::string envVar, std::pair<std::string, std::string>* pEnvVar);

// Appends the process's environment after whatever the list already holds.
void environment(EnvironmentList* pEnvironment);

std::string getenv(const EnvironmentList& environment, const std::string& name);
void setenv(EnvironmentList* pEnvironment, const std::string& name, const std::string& value);
void unsetenv(EnvironmentList* pEnvironment, const std::string& name);

// Appends the process's environment to pResult, then applies each change in
// order with setenv. Callers pass an empty result list.
void getModifiedEnv(const EnvironmentList& changes, EnvironmentList* pResult);

// Add a directory to a ":"-separated search list, in front or at the end. The
// separator goes only between two non-empty parts; a directory already listed
// is listed again.
void addToPath(std::string* pPath, const std::string& path, bool prepend);
void addToPath(EnvironmentList* pEnvironment, const std::string& path, bool prepend);
void addToSystemPath(const FilePath& path, bool prepend);

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
