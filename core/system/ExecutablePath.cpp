/*
 * Resolves real paths with realpath and finds the running program through the /proc/self/exe link,
 * ignoring the argv arguments the signatures accept. installPath resolves a path relative to the
 * executable's directory. The other helpers test write access and create a per-user settings
 * directory.
 */
#include <core/system/ExecutablePath.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/StringUtils.hpp>

namespace vexmoor {
namespace core {
namespace system {

namespace {

// realpath writes at most PATH_MAX bytes; the buffer leaves room beyond it.
constexpr std::size_t kRealPathBufferSize = 8192;

} // namespace

Error realPath(const FilePath& filePath, FilePath* pRealPath)
{
   FilePath resolved;
   // The UTF-8 path is converted to the system encoding for the call, and the result is converted
   // back. On failure *pRealPath is left untouched.
   Error error = realPath(string_utils::utf8ToSystem(filePath.absolutePath()), &resolved);
   if (!error)
      *pRealPath = FilePath(string_utils::systemToUtf8(resolved.absolutePath()));
   return error;
}

Error realPath(const std::string& path, FilePath* pRealPath)
{
   std::vector<char> buffer(kRealPathBufferSize, 0);
   // realpath fails when any component is missing, so only existing paths resolve; errno becomes
   // the path error.
   if (!::realpath(path.c_str(), buffer.data()))
      return pathError(errno, path, ERROR_LOCATION);
   *pRealPath = FilePath(buffer.data());
   return Success();
}

Error executablePath(int /*argc*/, const char* const /*argv*/[], FilePath* pExecutablePath)
{
   return realPath(std::string("/proc/self/exe"), pExecutablePath);
}

Error executablePath(const char* /*argv0*/, FilePath* pExecutablePath)
{
   return realPath(std::string("/proc/self/exe"), pExecutablePath);
}

Error installPath(const std::string& relativePath, const char* argv0, FilePath* pInstallPath)
{
   FilePath executable;
   Error error = executablePath(argv0, &executable);
   if (error)
      return error;
   // The relative path is completed against the directory holding the executable and then
   // resolved, so the target must exist.
   return realPath(executable.parent().complete(relativePath).absolutePath(), pInstallPath);
}

void fixupExecutablePath(FilePath* /*pExecutablePath*/) {}

bool isReadOnly(const FilePath& filePath)
{
   // Only EACCES counts as read-only. Any other failure, such as a missing file, is logged and
   // reported as not read-only.
   if (::access(filePath.absolutePath().c_str(), W_OK) == 0)
      return false;
   if (errno == EACCES)
      return true;

   LOG_ERROR(pathError(errno, filePath, ERROR_LOCATION));
   return false;
}

FilePath userSettingsPath(const FilePath& parent, const std::string& appName)
{
   // An appName of "MyApp" under /home/u gives /home/u/.myapp. If creating it fails, the error is
   // logged but the path is still returned.
   FilePath settingsPath = parent.childPath("." + string_utils::toLower(appName));
   Error error = settingsPath.ensureDirectory();
   if (error)
      LOG_ERROR(error);
   return settingsPath;
}

} // namespace system
} // namespace core
} // namespace vexmoor
