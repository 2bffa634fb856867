#include <core/FilePath.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <vector>

#include <boost/filesystem.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>
#include <core/StringUtils.hpp>

namespace vexmoor {
namespace core {

struct FilePath::Impl
{
   Impl() = default;
   explicit Impl(const std::string& text) : path(text) {}

   const boost::filesystem::path path;
};

namespace {

std::vector<std::string> elementsOf(const boost::filesystem::path& path)
{
   std::vector<std::string> elements;
   for (const boost::filesystem::path& element : path)
      elements.push_back(element.string());
   return elements;
}

// The library reports a missing entry (ENOENT, or ENOTDIR for a directory part
// that names a file) through the error code as well as through the status;
// for a query that only means the entry does not exist.
boost::filesystem::file_status statusOf(const boost::filesystem::path& path,
                                        boost::system::error_code& ec)
{
   boost::filesystem::file_status status = boost::filesystem::status(path, ec);
   if (status.type() == boost::filesystem::file_not_found)
      ec.clear();
   return status;
}

void logError(const FilePath& path, const boost::system::error_code& ec,
              const ErrorLocation& location)
{
   log::logError(pathError(ec.value(), path, location), location);
}

// The answer of a query about an existing path; the fallback for a path that
// does not exist or whose query failed (logged).
template <typename T, typename Query>
T queryExisting(const FilePath& path, T fallback, const ErrorLocation& location, const Query& query)
{
   if (!path.exists())
      return fallback;
   boost::system::error_code ec;
   const T answer = query(ec);
   if (ec)
   {
      logError(path, ec, location);
      return fallback;
   }
   return answer;
}

// A name that could not be resolved against a base, both named "path".
Error resolveError(int code, const FilePath& base, const std::string& name,
                   const ErrorLocation& location)
{
   Error error = pathError(code, base, location);
   error.addProperty("path", name);
   return error;
}

// The text completed against the base directory (an empty path when it
// cannot be). A relative base needs the current directory, which may have
// been removed.
Error completeAgainst(const FilePath& base, const boost::filesystem::path& basePath,
                      const std::string& text, FilePath* pCompleted)
{
   boost::system::error_code ec;
   const boost::filesystem::path completed =
       boost::filesystem::absolute(boost::filesystem::path(text), basePath, ec);
   if (ec)
   {
      *pCompleted = FilePath();
      return resolveError(ec.value(), base, text, ERROR_LOCATION);
   }
   *pCompleted = FilePath(completed.string());
   return Success();
}

} // anonymous namespace

FilePath::FilePath() : pImpl_(std::make_shared<Impl>()) {}

// A text can hold a NUL only by accident; every system call would stop there anyway.
FilePath::FilePath(const std::string& text)
    : pImpl_(std::make_shared<Impl>(std::string(text.c_str())))
{}

FilePath::~FilePath() = default;

std::string FilePath::absolutePath() const
{
   return pImpl_->path.string();
}

std::string FilePath::absolutePathNative() const
{
   return pImpl_->path.native();
}

bool FilePath::empty() const
{
   return pImpl_->path.empty();
}

std::string FilePath::filename() const
{
   return pImpl_->path.filename().string();
}

std::string FilePath::extension() const
{
   return pImpl_->path.extension().string();
}

std::string FilePath::stem() const
{
   return pImpl_->path.stem().string();
}

std::string FilePath::extensionLowerCase() const
{
   return string_utils::toLower(extension());
}

bool FilePath::hasExtension(const std::string& ext) const
{
   return extension() == ext;
}

bool FilePath::hasExtensionLowerCase(const std::string& ext) const
{
   return extensionLowerCase() == ext;
}

bool FilePath::operator==(const FilePath& other) const
{
   return pImpl_->path == other.pImpl_->path;
}

bool FilePath::operator!=(const FilePath& other) const
{
   return !(*this == other);
}

bool FilePath::operator<(const FilePath& other) const
{
   return pImpl_->path < other.pImpl_->path;
}

bool FilePath::isEquivalentTo(const FilePath& other) const
{
   if (!exists() || !other.exists())
      return false;

   // Only a look-up that fails for both paths is an error; one failing alone
   // means they are not the same file.
   boost::system::error_code ec;
   bool equivalent = boost::filesystem::equivalent(pImpl_->path, other.pImpl_->path, ec);
   if (ec)
   {
      Error error = pathError(ec.value(), *this, ERROR_LOCATION);
      error.addProperty("equivilant-to", other);
      LOG_ERROR(error);
      return false;
   }
   return equivalent;
}

FilePath FilePath::parent() const
{
   return FilePath(pImpl_->path.parent_path().string());
}

FilePath FilePath::childPath(const std::string& name) const
{
   FilePath child;
   Error error = childPath(name, &child);
   if (error)
      LOG_ERROR(error);
   return child;
}

Error FilePath::childPath(const std::string& name, FilePath* pChild) const
{
   if (name.empty())
   {
      *pChild = *this;
      return Success();
   }

   // Resolving an absolute name would silently leave this directory; answering
   // with this path instead would let a caller write to or remove the parent.
   if (boost::filesystem::path(name).has_root_path())
   {
      *pChild = FilePath();
      return resolveError(ENOENT, *this, name, ERROR_LOCATION);
   }
   return completeAgainst(*this, pImpl_->path, name, pChild);
}

FilePath FilePath::complete(const std::string& text) const
{
   FilePath completed;
   Error error = completeAgainst(*this, pImpl_->path, text, &completed);
   if (error)
   {
      LOG_ERROR(error);
      return *this;
   }
   return completed;
}

std::string FilePath::relativePath(const FilePath& parent) const
{
   std::vector<std::string> elements = elementsOf(pImpl_->path);
   std::vector<std::string> parentElements = elementsOf(parent.pImpl_->path);

   // An empty sequence on either side counts as found at the start.
   if (std::search(elements.begin(), elements.end(), parentElements.begin(),
                   parentElements.end()) != elements.begin())
      return std::string();

   auto firstOwn =
       std::mismatch(elements.begin(), elements.end(), parentElements.begin(), parentElements.end())
           .first;
   boost::filesystem::path relative;
   for (auto it = firstOwn; it != elements.end(); ++it)
      relative /= *it;
   return relative.string();
}

bool FilePath::isWithin(const FilePath& scope) const
{
   return *this == scope || !relativePath(scope).empty();
}

bool FilePath::exists() const
{
   if (empty())
      return false;

   boost::system::error_code ec;
   bool found = boost::filesystem::exists(statusOf(pImpl_->path, ec));
   // An entry we may not look at is one we cannot use: it does not exist
   // for us, and probing such paths is routine, so it is not worth a log entry.
   if (ec && ec.value() != EACCES)
      logError(*this, ec, ERROR_LOCATION);
   return found && !ec;
}

bool FilePath::exists(const std::string& text)
{
   boost::system::error_code ec;
   bool found = !text.empty() && boost::filesystem::exists(statusOf(text, ec));
   if (ec)
      logError(FilePath(text), ec, ERROR_LOCATION);
   return found && !ec;
}

bool FilePath::isDirectory() const
{
   return queryExisting(*this, false, ERROR_LOCATION, [this](boost::system::error_code& ec) {
      return boost::filesystem::is_directory(statusOf(pImpl_->path, ec));
   });
}

bool FilePath::isSymlink() const
{
   return queryExisting(*this, false, ERROR_LOCATION, [this](boost::system::error_code& ec) {
      return boost::filesystem::is_symlink(boost::filesystem::symlink_status(pImpl_->path, ec));
   });
}

std::uint64_t FilePath::size() const
{
   if (empty())
      return 0;

   // One stat answers for a missing entry too: the audit logs ask this for
   // every record they write.
   struct stat status;
   if (::stat(pImpl_->path.c_str(), &status) != 0)
   {
      // As for exists(): what is missing, or may not be looked at, has no size.
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR && error != EACCES)
         logError(*this, boost::system::error_code(error, boost::system::system_category()),
                  ERROR_LOCATION);
      return 0;
   }
   return S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::time_t FilePath::lastWriteTime() const
{
   return queryExisting(*this, std::time_t(0), ERROR_LOCATION,
                        [this](boost::system::error_code& ec) {
                           return boost::filesystem::last_write_time(pImpl_->path, ec);
                        });
}

bool FilePath::isHidden() const
{
   const std::string name = filename();
   return !name.empty() && name[0] == '.';
}

bool FilePath::isJunction() const
{
   return false;
}

bool FilePath::isRootPath(const std::string& text)
{
   return !text.empty() && boost::filesystem::path(text).has_root_path();
}

bool compareAbsolutePathNoCase(const FilePath& a, const FilePath& b)
{
   return string_utils::toLower(a.absolutePath()) < string_utils::toLower(b.absolutePath());
}

std::ostream& operator<<(std::ostream& os, const FilePath& path)
{
   return os << path.absolutePath();
}

void Error::addProperty(const std::string& name, const FilePath& value)
{
   addProperty(name, value.absolutePath());
}

Error pathError(int value, const FilePath& path, const ErrorLocation& location)
{
   return pathError(value, path.absolutePath(), location);
}

Error fileNotFoundError(const FilePath& path, const ErrorLocation& location)
{
   return fileNotFoundError(path.absolutePath(), location);
}

} // namespace core
} // namespace vexmoor
