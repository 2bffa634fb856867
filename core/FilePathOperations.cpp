// The FilePath operations that change the file system, list directories and
// open streams. A failure on a path becomes an Error in pathError alone, so
// that all of them read the same way in the log.
#include <core/FilePath.hpp>

#include <cerrno>
#include <exception>
#include <istream>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <boost/filesystem.hpp>
#include <boost/noncopyable.hpp>

#include <core/DescriptorIo.hpp>
#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>

namespace vexmoor {
namespace core {

namespace {

namespace fs = boost::filesystem;

fs::path fsPath(const FilePath& path)
{
   return fs::path(path.absolutePathNative());
}

Error pathError(Error error, const FilePath& path)
{
   error.addProperty("path", path);
   return error;
}

Error notFoundError(const FilePath& path, const ErrorLocation& location)
{
   Error error = systemError(ENOENT, location);
   if (!path.empty())
      error.addProperty("path", path);
   return error;
}

// The walk's entries are made from the walked directory's text, so this is
// the entry's path below it, also for a directory written with a trailing
// slash (which relativePath would not see as a parent).
std::string textBelow(const FilePath& entry, const FilePath& directory)
{
   const std::string& base = directory.absolutePath();
   std::string text = entry.absolutePath().substr(base.size());
   if (!text.empty() && text[0] == '/')
      text.erase(0, 1);
   return text;
}

// Copies one entry of a tree; failures are logged here and the walk goes on.
// The first failure is kept for a move, which must not remove its source
// when anything is missing from the copy.
void copyTreeEntry(const FilePath& source, const FilePath& target, const FilePath& entry,
                   Error* pFirstFailure)
{
   FilePath entryTarget = target.complete(textBelow(entry, source));
   Error error = entry.isDirectory() ? entryTarget.ensureDirectory() : entry.copy(entryTarget);
   if (error)
   {
      LOG_ERROR(error);
      if (!*pFirstFailure)
         *pFirstFailure = error;
   }
}

Error copyTree(const FilePath& source, const FilePath& target, Error* pFirstFailure)
{
   Error error = target.ensureDirectory();
   if (error)
      return error;

   return source.childrenRecursive([&](int, const FilePath& entry) {
      copyTreeEntry(source, target, entry, pFirstFailure);
      return true;
   });
}

// A stream over a descriptor that we opened ourselves: only then are the
// cause of a failure (errno of the open) and close-on-exec under our control.
template <typename Stream> class DescriptorStream : public Stream
{
public:
   // Takes the descriptor over the moment the buffer is given it: from then
   // on the buffer closes it, even when its own making fails.
   DescriptorStream(ScopedDescriptor* pFd, std::ios_base::openmode mode)
       : Stream(nullptr), buffer_(pFd->release(), mode)
   {
      this->rdbuf(&buffer_);
   }

   // False when the buffer could not take the descriptor.
   bool isOpen() const { return buffer_.is_open(); }

private:
   __gnu_cxx::stdio_filebuf<char> buffer_;
};

int lastErrno()
{
   return errno != 0 ? errno : EIO;
}

Error copyContent(int in, int out, const ErrorLocation& location)
{
   std::vector<char> buffer(64 * 1024);
   for (;;)
   {
      std::size_t got = 0;
      Error error = readFully(in, buffer.data(), buffer.size(), &got, location);
      if (error || got == 0)
         return error;
      error = writeFully(out, buffer.data(), got, location);
      if (error)
         return error;
   }
}

// Boost's copy_file (1.74) is not used: between file systems it fails with
// EXDEV and leaves an empty target, and it gives the copy the source's mode
// regardless of the file-creation mask. The caller adds the paths.
Error copyFile(const FilePath& source, const FilePath& target, const ErrorLocation& location)
{
   ScopedDescriptor in;
   Error error = openDescriptor(source.absolutePathNative(), O_RDONLY, 0, &in, location);
   if (error)
      return error;
   struct stat info;
   if (::fstat(in.get(), &info) != 0)
      return systemError(lastErrno(), location);
   if (S_ISDIR(info.st_mode))
      return systemError(EISDIR, location);

   ScopedDescriptor out;
   error = openDescriptor(target.absolutePathNative(), O_WRONLY | O_CREAT | O_EXCL,
                          info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO), &out, location);
   if (error)
      return error;
   error = copyContent(in.get(), out.get(), location);
   const int closeCode = out.close();
   if (!error && closeCode != 0)
      error = systemError(closeCode, location);
   // A partial copy would only stand in the way of the next attempt.
   if (error)
      ::unlink(target.absolutePathNative().c_str());
   return error;
}

template <typename Stream>
Error openStream(const FilePath& path, int flags, std::ios_base::openmode mode,
                 std::shared_ptr<Stream>* pStream, const ErrorLocation& location)
{
   // Files made here get the mode that the file-creation mask leaves of 0666.
   ScopedDescriptor descriptor;
   Error error = openDescriptor(path.absolutePathNative(), flags, 0666, &descriptor, location);
   if (error)
      return pathError(error, path);

   try
   {
      // Opening a directory for reading succeeds; only the first read would fail.
      const int fd = descriptor.get();
      struct stat info;
      int code = ::fstat(fd, &info) != 0 ? lastErrno() : S_ISDIR(info.st_mode) ? EISDIR : 0;
      if (code == 0)
      {
         auto pNew =
             std::make_shared<DescriptorStream<Stream>>(&descriptor, mode | std::ios_base::binary);
         if (pNew->isOpen())
         {
            *pStream = pNew;
            return Success();
         }
         code = lastErrno();
         // The buffer could not take the descriptor: it is still ours.
         descriptor.reset(fd);
      }
      return pathError(code, path, location);
   }
   catch (const std::exception& e)
   {
      error = systemError(EIO, location);
      error.addProperty("what", e.what());
      error.addProperty("path", path);
      return error;
   }
}

} // anonymous namespace

Error FilePath::createDirectory(const std::string& name) const
{
   boost::system::error_code ec;
   fs::path target = name.empty() ? fsPath(*this) : fs::absolute(name, fsPath(*this), ec);
   if (!ec)
      fs::create_directories(target, ec);
   if (ec)
   {
      Error error = pathError(ec.value(), *this, ERROR_LOCATION);
      error.addProperty("target-dir", name);
      return error;
   }
   return Success();
}

Error FilePath::ensureDirectory() const
{
   if (exists())
      return Success();
   return createDirectory(std::string());
}

Error FilePath::ensureFile() const
{
   if (exists())
      return Success();

   std::shared_ptr<std::ostream> pStream;
   Error error = open_w(&pStream, true);
   if (error)
      return error;
   pStream->flush();
   return Success();
}

Error FilePath::remove() const
{
   boost::system::error_code ec;
   if (isDirectory())
      fs::remove_all(fsPath(*this), ec);
   else
      fs::remove(fsPath(*this), ec);
   if (ec)
      return pathError(ec.value(), *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::removeIfExists() const
{
   if (exists())
      return remove();
   return Success();
}

Error FilePath::resetDirectory() const
{
   if (exists())
   {
      Error error = remove();
      if (error)
         return error;
   }
   return ensureDirectory();
}

Error FilePath::copy(const FilePath& target) const
{
   Error error = copyFile(*this, target, ERROR_LOCATION);
   if (error)
   {
      error = pathError(error, *this);
      error.addProperty("target-path", target);
   }
   return error;
}

Error FilePath::copyDirectoryRecursive(const FilePath& target) const
{
   // Failed entries are in the log; only a failed walk is returned.
   Error firstFailure;
   return copyTree(*this, target, &firstFailure);
}

Error FilePath::move(const FilePath& target, MoveType type) const
{
   boost::system::error_code ec;
   fs::rename(fsPath(*this), fsPath(target), ec);
   if (!ec)
      return Success();

   if (type == MoveCopyOnCrossDevice && ec.value() == EXDEV)
      return moveIndirect(target);

   Error error = pathError(ec.value(), *this, ERROR_LOCATION);
   error.addProperty("target-path", target);
   return error;
}

Error FilePath::moveIndirect(const FilePath& target) const
{
   FilePath realTarget = target.isDirectory() ? target.complete(filename()) : target;

   Error error;
   if (isDirectory())
   {
      Error firstFailure;
      error = copyTree(*this, realTarget, &firstFailure);
      if (!error)
         error = firstFailure;
   }
   else
   {
      error = copy(realTarget);
   }
   if (error)
      return error;

   error = remove();
   if (error)
      LOG_ERROR(error);
   return Success();
}

Error FilePath::children(std::vector<FilePath>* pList) const
{
   if (!exists())
      return notFoundError(*this, ERROR_LOCATION);

   boost::system::error_code ec;
   for (fs::directory_iterator it(fsPath(*this), ec), end; !ec && it != end; it.increment(ec))
      pList->push_back(FilePath(it->path().string()));
   if (ec)
      return pathError(ec.value(), *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::childrenRecursive(const RecursiveIterationFunction& function) const
{
   if (!exists())
      return notFoundError(*this, ERROR_LOCATION);

   boost::system::error_code ec;
   for (fs::recursive_directory_iterator it(fsPath(*this), ec), end; !ec && it != end;
        it.increment(ec))
   {
      if (!function(it.depth(), FilePath(it->path().string())))
         return Success();
   }
   if (ec)
      return pathError(ec.value(), *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::open_r(std::shared_ptr<std::istream>* pStream) const
{
   return openStream(*this, O_RDONLY, std::ios_base::in, pStream, ERROR_LOCATION);
}

Error FilePath::open_w(std::shared_ptr<std::ostream>* pStream, bool truncate) const
{
   if (truncate)
      return openStream(*this, O_WRONLY | O_CREAT | O_TRUNC, std::ios_base::out, pStream,
                        ERROR_LOCATION);
   return openStream(*this, O_WRONLY | O_CREAT | O_APPEND, std::ios_base::app, pStream,
                     ERROR_LOCATION);
}

void FilePath::setLastWriteTime(std::time_t time) const
{
   if (!exists())
      return;

   boost::system::error_code ec;
   fs::last_write_time(fsPath(*this), time, ec);
   if (ec)
      LOG_ERROR(pathError(ec.value(), *this, ERROR_LOCATION));
}

Error FilePath::tempFilePath(FilePath* pPath)
{
   // The library draws the digits from the system's random device.
   boost::system::error_code ec;
   fs::path directory = fs::temp_directory_path(ec);
   // The library reports a missing directory as such; for a caller it is
   // simply not a directory to put temporary files in.
   if (ec.value() == ENOENT)
      ec.assign(ENOTDIR, boost::system::system_category());
   fs::path name;
   if (!ec)
      name = fs::unique_path("%%%%-%%%%-%%%%-%%%%", ec);
   fs::path completed;
   if (!ec)
      completed = fs::absolute(name, directory, ec);
   if (ec)
      return systemError(ec.value(), ERROR_LOCATION);

   *pPath = FilePath(completed.string());
   return Success();
}

struct RecursiveDirectoryIterator::Impl
{
   explicit Impl(const FilePath& directory) : iterator(fsPath(directory)) {}

   fs::recursive_directory_iterator iterator;
   const fs::recursive_directory_iterator end;
};

RecursiveDirectoryIterator::RecursiveDirectoryIterator(const FilePath& directory)
    : pImpl_(new Impl(directory))
{}

RecursiveDirectoryIterator::~RecursiveDirectoryIterator() = default;

Error RecursiveDirectoryIterator::next(FilePath* pPath)
{
   if (finished())
      return systemError(EPERM, ERROR_LOCATION);

   *pPath = FilePath(pImpl_->iterator->path().string());

   boost::system::error_code ec;
   pImpl_->iterator.increment(ec);
   if (ec)
   {
      Error error = systemError(ec.value(), ERROR_LOCATION);
      error.addProperty("last-path", *pPath);
      return error;
   }
   return Success();
}

bool RecursiveDirectoryIterator::finished() const
{
   return pImpl_->iterator == pImpl_->end;
}

} // namespace core
} // namespace vexmoor
