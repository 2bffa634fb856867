/*
 * Resolves a program name to a file the way a shell's PATH lookup does. A name containing a slash
 * is taken as a path. Any other name is looked up in each directory of a colon-separated search
 * path, in order, until an executable regular file is found. resolveProgramPath supplies PATH, or
 * the system default from confstr when PATH is empty. Results are made absolute against the
 * current directory.
 */
#include <core/system/SearchPath.hpp>

#include <unistd.h>

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <core/FilePath.hpp>
#include <core/ProcessEnvironment.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// The child may run in another directory than the one the name was resolved
// in, so a relative result would name another file there.
Error absoluteFrom(const std::string& text, boost::filesystem::path* pAbsolute)
{
   boost::filesystem::path path(text);
   if (path.is_absolute())
   {
      *pAbsolute = path;
      return Success();
   }
   boost::system::error_code ec;
   // Relative names such as "." resolve against the current directory at the time of the call.
   boost::filesystem::path current = boost::filesystem::current_path(ec);
   if (ec)
      return pathError(ec.value(), text, ERROR_LOCATION);
   *pAbsolute = current / path;
   return Success();
}

bool isExecutableFile(const boost::filesystem::path& path)
{
   boost::system::error_code ec;
   // The regular-file test excludes directories, which also carry execute permission; access
   // checks with the real, not effective, IDs.
   return boost::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string defaultSearchPath()
{
   // confstr returns the size needed including the terminating null, or 0 when no value is
   // available.
   const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
   if (size == 0)
      return "/bin:/usr/bin";
   std::vector<char> buffer(size);
   ::confstr(_CS_PATH, buffer.data(), buffer.size());
   return std::string(buffer.data());
}

} // anonymous namespace

Error findProgram(const std::string& program, const std::string& searchPath, FilePath* pPath)
{
   if (program.empty())
      return pathNotFoundError(program, ERROR_LOCATION);

   if (program.find('/') != std::string::npos)
   {
      boost::filesystem::path absolute;
      Error error = absoluteFrom(program, &absolute);
      if (error)
         return error;
      // A path with a slash only has to exist; unlike a search result, it is not checked for being
      // executable.
      if (!FilePath(absolute.string()).exists())
         return pathNotFoundError(program, ERROR_LOCATION);
      *pPath = FilePath(absolute.string());
      return Success();
   }

   std::vector<std::string> directories;
   boost::algorithm::split(directories, searchPath, boost::algorithm::is_any_of(":"));
   for (const std::string& directory : directories)
   {
      // An empty entry, as in "a::b" or a trailing colon, is skipped rather than taken as the
      // current directory as a shell would.
      if (directory.empty())
         continue;
      boost::filesystem::path absolute;
      // A directory whose absolute form cannot be made is skipped, not reported.
      if (absoluteFrom(directory, &absolute))
         continue;
      absolute /= program;
      if (isExecutableFile(absolute))
      {
         *pPath = FilePath(absolute.string());
         return Success();
      }
   }
   return pathNotFoundError(program, ERROR_LOCATION);
}

Error resolveProgramPath(const std::string& program, FilePath* pPath)
{
   std::string searchPath = getenv("PATH");
   // An empty PATH falls back to the system's default search path.
   if (searchPath.empty())
      searchPath = defaultSearchPath();
   return findProgram(program, searchPath, pPath);
}

} // namespace system
} // namespace core
} // namespace vexmoor
