#include <core/http/files/StaticFiles.hpp>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <core/system/ExecutablePath.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace core {
namespace http {
namespace util {

namespace {

// The resolved root and the resolved file below it, as requestedFile finds
// them; an empty file when the request is refused.
FilePath resolveRequestedFile(const std::string& wwwLocalPath, const std::string& relativePath,
                              FilePath* pRoot)
{
   // FilePath keeps its text only up to a NUL, so "a.html\0.png" would name
   // a.html; such a path is never a file name.
   if (boost::algorithm::starts_with(relativePath, "/") ||
       relativePath.find("..") != std::string::npos || relativePath.find('\0') != std::string::npos)
      return FilePath();

   Error error = system::realPath(wwwLocalPath, pRoot);
   if (error)
   {
      LOG_ERROR(error);
      return FilePath();
   }

   FilePath file;
   error = system::realPath(pRoot->complete(relativePath).absolutePath(), &file);
   if (error)
   {
      if (!isPathNotFoundError(error))
      {
         error.addProperty("requested-path", relativePath);
         LOG_ERROR(error);
      }
      return FilePath();
   }

   // Links are resolved above, so one that leads out of the root ends here.
   if (file != *pRoot && file.relativePath(*pRoot).empty())
   {
      LOG_WARNING_MESSAGE("Non www-local-path URI requested: " + relativePath);
      return FilePath();
   }
   return file;
}

// Opens the checked file one component at a time from the root without
// following any link. The resolved path has no links, so a link found now
// was swapped in after the check and fails the open (ELOOP, ENOTDIR)
// instead of leading elsewhere.
Error openBelowRoot(const FilePath& root, const FilePath& file, ScopedDescriptor* pFile)
{
   std::vector<std::string> components;
   const std::string relative = file.relativePath(root);
   if (relative.empty())
      return systemError(EISDIR, ERROR_LOCATION);
   boost::algorithm::split(components, relative, [](char c) { return c == '/'; });

   int fd = -1;
   Error error = system::posixCall<int>(
       [&] { return ::open(root.absolutePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
       ERROR_LOCATION, &fd);
   if (error)
      return error;
   ScopedDescriptor current(fd);

   for (std::size_t i = 0; i < components.size(); ++i)
   {
      const bool last = i + 1 == components.size();
      // A FIFO would block the open until a writer came: O_NONBLOCK, and it
      // is refused below as not a regular file.
      const int flags =
          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
      error = system::posixCall<int>(
          [&] { return ::openat(current.get(), components[i].c_str(), flags); }, ERROR_LOCATION,
          &fd);
      if (error)
      {
         error.addProperty("path", file);
         return error;
      }
      current.reset(fd);
   }

   pFile->reset(current.release());
   return Success();
}

} // anonymous namespace

std::string pathAfterPrefix(const Request& request, const std::string& prefix)
{
   std::string path = request.uri();
   if (!prefix.empty() && boost::algorithm::starts_with(path, prefix))
      path.erase(0, prefix.size());
   path = path.substr(0, path.find('?'));
   return urlDecode(path);
}

FilePath requestedFile(const std::string& wwwLocalPath, const std::string& relativePath)
{
   FilePath root;
   return resolveRequestedFile(wwwLocalPath, relativePath, &root);
}

void fileRequestHandler(const std::string& wwwLocalPath, const std::string& baseUri,
                        const Request& request, Response* pResponse)
{
   std::string uri = request.uri().substr(0, request.uri().find('?'));

   if (!baseUri.empty() && uri == baseUri.substr(0, baseUri.size() - 1))
   {
      pResponse->setMovedPermanently(request, baseUri);
      return;
   }
   if (!boost::algorithm::starts_with(uri, baseUri))
   {
      pResponse->setNotFoundError(request.uri());
      return;
   }
   if (uri == baseUri)
      uri += "index.htm";

   const std::string relativePath = uri.substr(baseUri.size());
   FilePath root;
   FilePath file = resolveRequestedFile(wwwLocalPath, relativePath, &root);
   if (file.empty())
   {
      pResponse->setNotFoundError(request.uri());
      return;
   }

   ScopedDescriptor fd;
   Error error = openBelowRoot(root, file, &fd);
   struct stat status = {};
   if (!error)
      error = system::posixCall<int>([&] { return ::fstat(fd.get(), &status); }, ERROR_LOCATION);
   if (error)
   {
      if (!isPathNotFoundError(error) && error.code().value() != EISDIR)
      {
         error.addProperty("requested-path", relativePath);
         LOG_ERROR(error);
      }
      pResponse->setNotFoundError(request.uri());
      return;
   }
   // Only regular files are content: a directory has no body to send.
   if (!S_ISREG(status.st_mode))
   {
      pResponse->setNotFoundError(request.uri());
      return;
   }

   boost::iostreams::stream<boost::iostreams::file_descriptor_source> content(
       boost::iostreams::file_descriptor_source(fd.release(), boost::iostreams::close_handle));
   pResponse->setCacheWithRevalidationHeaders();
   pResponse->setCacheableFile(file, status.st_mtime, content, request);
}

} // namespace util
} // namespace http
} // namespace core
} // namespace vexmoor
