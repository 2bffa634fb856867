/*
 * Handles environments held as ordered lists of name/value pairs, taken from the process's environ
 * or built by callers, and extends colon-separated PATH values. Lookups and updates act on the
 * first entry with a matching name, while unsetenv removes every entry with that name.
 * addToSystemPath changes the live process environment instead of a list.
 */
#include <core/system/Environment.hpp>

#include <algorithm>

#include <unistd.h>

#include <core/FilePath.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace impl {

bool optionIsNamed(const std::pair<std::string, std::string>& pair, const std::string& name)
{
   return pair.first == name;
}

} // namespace impl

namespace {

template <typename List> auto findFirst(List& environment, const std::string& name)
{
   return std::find_if(environment.begin(), environment.end(),
                       [&name](const std::pair<std::string, std::string>& entry) {
                          return impl::optionIsNamed(entry, name);
                       });
}

// Adds a colon only when both sides are non-empty. ("/usr/bin", "/opt/x", true) gives
// "/opt/x:/usr/bin", and an empty current value gives just "/opt/x", so no stray colon appears.
std::string withDirectory(const std::string& current, const std::string& directory, bool prepend)
{
   if (current.empty())
      return directory;
   if (directory.empty())
      return current;
   return prepend ? directory + ":" + current : current + ":" + directory;
}

} // anonymous namespace

bool parseEnvVar(std::string envVar, std::pair<std::string, std::string>* pEnvVar)
{
   // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry without
   // '=' is rejected and leaves *pEnvVar unchanged.
   const std::string::size_type pos = envVar.find('=');
   if (pos == std::string::npos)
      return false;
   pEnvVar->first = envVar.substr(0, pos);
   pEnvVar->second = envVar.substr(pos + 1);
   return true;
}

void environment(EnvironmentList* pEnvironment)
{
   // Pairs are appended, so anything already in *pEnvironment is kept, and entries without '=' are
   // skipped.
   for (char** entry = environ; entry && *entry; ++entry)
   {
      std::pair<std::string, std::string> envVar;
      if (parseEnvVar(*entry, &envVar))
         pEnvironment->push_back(envVar);
   }
}

std::string getenv(const EnvironmentList& environment, const std::string& name)
{
   const auto it = findFirst(environment, name);
   // A missing name and a name set to an empty value both give an empty string.
   return it != environment.end() ? it->second : std::string();
}

void setenv(EnvironmentList* pEnvironment, const std::string& name, const std::string& value)
{
   // Only the first match is replaced, in place, so its position is kept and any later duplicates
   // stay.
   const auto it = findFirst(*pEnvironment, name);
   if (it != pEnvironment->end())
      *it = std::make_pair(name, value);
   else
      pEnvironment->emplace_back(name, value);
}

void unsetenv(EnvironmentList* pEnvironment, const std::string& name)
{
   pEnvironment->erase(std::remove_if(pEnvironment->begin(), pEnvironment->end(),
                                      [&name](const std::pair<std::string, std::string>& entry) {
                                         return impl::optionIsNamed(entry, name);
                                      }),
                       pEnvironment->end());
}

// The changes are applied in order over a copy of the current environment, so the last change to a
// name wins; *pResult is appended to, not cleared.
void getModifiedEnv(const EnvironmentList& changes, EnvironmentList* pResult)
{
   environment(pResult);
   for (const auto& change : changes)
      setenv(pResult, change.first, change.second);
}

void addToPath(std::string* pPath, const std::string& path, bool prepend)
{
   *pPath = withDirectory(*pPath, path, prepend);
}

void addToPath(EnvironmentList* pEnvironment, const std::string& path, bool prepend)
{
   // An unset or empty PATH becomes just the new directory.
   setenv(pEnvironment, "PATH", withDirectory(getenv(*pEnvironment, "PATH"), path, prepend));
}

void addToSystemPath(const FilePath& path, bool prepend)
{
   setenv("PATH", withDirectory(getenv("PATH"), path.absolutePath(), prepend));
}

} // namespace system
} // namespace core
} // namespace vexmoor
