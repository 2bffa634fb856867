// The process's current directory, and paths written relative to the user's
// home directory with "~" as a shell writes them.
#include <core/FilePath.hpp>

#include <cerrno>

#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <core/Log.hpp>
#include <core/ProcessEnvironment.hpp>

namespace vexmoor {
namespace core {

Error FilePath::makeCurrentPath(bool autoCreate) const
{
   if (autoCreate)
   {
      Error error = ensureDirectory();
      if (error)
         return error;
   }

   if (::chdir(absolutePathNative().c_str()) != 0)
      return pathError(errno, *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::makeCurrent(const std::string& path)
{
   return FilePath(path).makeCurrentPath(false);
}

FilePath FilePath::safeCurrentPath(const FilePath& revertToPath)
{
   try
   {
      return FilePath(boost::filesystem::current_path().string());
   }
   catch (const boost::filesystem::filesystem_error& e)
   {
      // A removed current directory is routine (a test or a user cleaned
      // up); only other failures are worth an entry.
      if (e.code() != boost::system::errc::no_such_file_or_directory)
         log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }

   FilePath fallback = revertToPath.exists() ? revertToPath : system::userHomePath();
   Error error = fallback.makeCurrentPath(false);
   if (error)
      log::logError(error, ERROR_LOCATION);
   return fallback;
}

std::string FilePath::createAliasedPath(const FilePath& path, const FilePath& userHomePath)
{
   if (path == userHomePath)
      return "~";

   std::string relative = path.relativePath(userHomePath);
   if (!relative.empty())
      return "~/" + relative;
   return path.absolutePath();
}

FilePath FilePath::resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath)
{
   if (aliasedPath.empty() || aliasedPath == "~")
      return userHomePath;

   // Plain concatenation: the text keeps its slash after the "~".
   if (boost::algorithm::starts_with(aliasedPath, "~/"))
      return FilePath(userHomePath.absolutePath() + aliasedPath.substr(1));

   // "~name/..." is not expanded: it is a relative path like any other.
   return safeCurrentPath(userHomePath).complete(aliasedPath);
}

} // namespace core
} // namespace vexmoor
