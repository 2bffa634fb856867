// Environment, home directory and hidden files, over the C library.
#include <core/ProcessEnvironment.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/split.hpp>

#include <core/FileInfo.hpp>
#include <core/FilePath.hpp>
#include <core/SafeConvert.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// The environment block the kernel laid out at exec: [first, last). It is
// what /proc/<pid>/environ shows for the whole life of the process, whatever
// becomes of the C library's environment.
struct EnvironmentBlock
{
   char* first = nullptr;
   char* last = nullptr;
};

// Fields 50 and 51 of /proc/self/stat (env_start, env_end). The command name
// (field 2) may hold blanks and parentheses, so counting starts after its
// closing parenthesis, with field 3.
EnvironmentBlock initialEnvironmentBlock()
{
   std::ifstream statFile("/proc/self/stat");
   std::string stat;
   std::getline(statFile, stat);

   EnvironmentBlock block;
   std::string::size_type commandEnd = stat.rfind(')');
   if (commandEnd == std::string::npos)
      return block;

   std::istringstream fields(stat.substr(commandEnd + 1));
   std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
   constexpr std::size_t kFirstField = 3;
   constexpr std::size_t kEnvStartField = 50;
   constexpr std::size_t kEnvEndField = 51;
   if (values.size() <= kEnvEndField - kFirstField)
      return block;

   std::uintptr_t first =
       safe_convert::stringTo<std::uintptr_t>(values[kEnvStartField - kFirstField], 0);
   std::uintptr_t last =
       safe_convert::stringTo<std::uintptr_t>(values[kEnvEndField - kFirstField], 0);
   if (first != 0 && first < last)
   {
      block.first = reinterpret_cast<char*>(first);
      block.last = reinterpret_cast<char*>(last);
   }
   return block;
}

// Removing a variable only drops the C library's pointer to it: the bytes it
// was started with stay in the block, readable through /proc/<pid>/environ by
// anyone who may inspect the process. Every entry of that name in the block
// (a variable replaced by setenv keeps its old bytes there too) loses its
// value, which is overwritten with NUL bytes.
void scrubInitialValue(const std::string& name)
{
   if (name.empty() || name.find('=') != std::string::npos)
      return;

   EnvironmentBlock block = initialEnvironmentBlock();
   const std::string prefix = name + "=";
   for (char* entry = block.first; entry < block.last;)
   {
      char* entryEnd = std::find(entry, block.last, '\0');
      if (static_cast<std::size_t>(entryEnd - entry) >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), entry))
         std::fill(entry + prefix.size(), entryEnd, '\0');
      entry = entryEnd + 1;
   }
}

} // anonymous namespace

std::string getenv(const std::string& name)
{
   const char* value = ::getenv(name.c_str());
   return value ? std::string(value) : std::string();
}

void setenv(const std::string& name, const std::string& value)
{
   ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetenv(const std::string& name)
{
   scrubInitialValue(name);
   ::unsetenv(name.c_str());
}

FilePath userHomePath(std::string envOverride)
{
   if (!envOverride.empty())
   {
      std::vector<std::string> names;
      boost::algorithm::split(names, envOverride, [](char c) { return c == '|'; });
      for (const std::string& name : names)
      {
         std::string value = getenv(name);
         if (!value.empty())
         {
            FilePath path(value);
            if (path.exists())
               return path;
         }
      }
   }
   return FilePath(getenv("HOME"));
}

bool isHiddenFile(const FilePath& filePath)
{
   return filePath.isHidden();
}

bool isHiddenFile(const FileInfo& fileInfo)
{
   return isHiddenFile(FilePath(fileInfo.absolutePath()));
}

} // namespace system
} // namespace core
} // namespace vexmoor
