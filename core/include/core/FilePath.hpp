// FilePath names a file or directory everywhere in the system: an immutable
// value whose copies share one unchanging record, usable on any thread.
// Queries log a failure and answer false or 0; operations that change the
// file system or open streams return the failure as an Error.
#ifndef VEXMOOR_CORE_FILE_PATH_HPP
#define VEXMOOR_CORE_FILE_PATH_HPP

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class FilePath
{
public:
   enum MoveType
   {
      MoveRenameOnly = 0,
      // Falls back to copying and removing when the target is on another file system.
      MoveCopyOnCrossDevice = 1
   };

   // Called with the depth below the walked directory (0 for its own entries)
   // and the entry; answers false to end the walk.
   using RecursiveIterationFunction = std::function<bool(int, const FilePath&)>;

   FilePath();
   // Keeps the text up to its first NUL, otherwise exactly as given: nothing
   // is normalised, resolved or checked against the file system.
   explicit FilePath(const std::string& text);

   // Copies share the record. No move operations are declared on purpose: a
   // moved-from path without a record would break every query.
   FilePath(const FilePath& other) = default;
   FilePath& operator=(const FilePath& other) = default;
   virtual ~FilePath();

   // The stored text. It resolves nothing: a relative path gives its
   // relative text.
   std::string absolutePath() const;
   std::string absolutePathNative() const;
   bool empty() const;

   // Name parts, from the text alone. The path's last element: "." after a
   // trailing slash, "/" for the root path.
   std::string filename() const;
   // A name that begins with a dot and has no other dot is all extension.
   std::string extension() const;
   std::string stem() const;
   std::string extensionLowerCase() const;
   bool hasExtension(const std::string& ext) const;
   // The argument is not lowered: only a lower-case argument can match.
   bool hasExtensionLowerCase(const std::string& ext) const;

   // Element by element, each element as bytes; nothing is resolved, so
   // /a//b equals /a/b while /a/b/ differs from /a/b.
   bool operator==(const FilePath& other) const;
   bool operator!=(const FilePath& other) const;
   bool operator<(const FilePath& other) const;
   // Same existing file (device, inode, size, modification time agree).
   bool isEquivalentTo(const FilePath& other) const;

   FilePath parent() const;
   // A name with a root is refused, as is any name below a relative base
   // whose current directory cannot be read: that is logged and the result
   // is an empty path, never this one, so that no caller writes to or
   // removes the parent by mistake.
   FilePath childPath(const std::string& name) const;
   // The same, with the failure returned instead of logged (and *pChild
   // empty): for a caller that takes names from peers and logs each refusal
   // once.
   [[nodiscard]] Error childPath(const std::string& name, FilePath* pChild) const;
   // The text resolved against this path as base; a relative base is put
   // below the current directory. Nothing is normalised.
   FilePath complete(const std::string& text) const;
   // This path relative to parent, or empty text when it is not below it.
   std::string relativePath(const FilePath& parent) const;
   bool isWithin(const FilePath& scope) const;

   // Queries of the file system; links are followed unless said otherwise.
   // Permission denied means "does not exist" here and is not logged.
   bool exists() const;
   // Unlike the member, logs every failure, permission denied included.
   static bool exists(const std::string& text);
   bool isDirectory() const;
   // The entry itself, not followed; a dangling link does not exist.
   bool isSymlink() const;
   // Bytes of an existing regular file, 0 for anything else.
   std::uint64_t size() const;
   std::time_t lastWriteTime() const;
   // The file name begins with a dot; a path ending in "/" names "." and so is.
   bool isHidden() const;
   bool isJunction() const;

   // True for every text that begins with a slash, not only for "/".
   static bool isRootPath(const std::string& text);

   // Content types named by the extension alone (the last one; a dot file's
   // whole name); the file itself is never looked at.
   std::string mimeContentType(const std::string& defaultType = "text/plain") const;
   // text/ types and the +xml ones; unknown extensions are not text.
   bool hasTextMimeType() const;

   // The process's current directory, shared by every thread: relative paths
   // of all threads follow it. These two return failures and log nothing.
   Error makeCurrentPath(bool autoCreate = false) const;
   static Error makeCurrent(const std::string& path);
   // Never fails: when the current directory cannot be read (it may have
   // been removed), the fallback, or else the home directory, is made current
   // and returned.
   static FilePath safeCurrentPath(const FilePath& revertToPath);

   // Paths shown to and taken from users, with "~" for the home directory.
   static std::string createAliasedPath(const FilePath& path, const FilePath& userHomePath);
   // Only "~" and "~/..." are expanded; anything else is completed against
   // the current directory.
   static FilePath resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath);

   // Operations on the file system. Unless said otherwise they log nothing:
   // a failure comes back with the operating system's code, the operation as
   // location and the paths involved as properties ("path", "target-path").

   // Creates name resolved against this path (this path itself when name is
   // empty) with every missing parent; an existing directory is no failure.
   Error createDirectory(const std::string& name) const;
   // Anything already at the path, a regular file included, is left alone.
   Error ensureDirectory() const;
   Error ensureFile() const;
   // A directory goes with everything below it; links below it are removed,
   // never followed. A missing path is no failure.
   Error remove() const;
   Error removeIfExists() const;
   // Leaves an empty directory at the path, whatever was there.
   Error resetDirectory() const;

   // A new file with this file's content and permission bits (less the
   // file-creation mask); an existing target is never overwritten (EEXIST).
   Error copy(const FilePath& target) const;
   // An entry that cannot be copied is logged and the copy goes on: only a
   // failure to walk this directory is returned.
   Error copyDirectoryRecursive(const FilePath& target) const;
   // Renames; an existing target file is replaced.
   Error move(const FilePath& target, MoveType type) const;
   // Copies into target (below it when it is an existing directory), then
   // removes this path. When anything failed to copy, this path is kept and
   // the first failure returned; a failed removal is only logged.
   Error moveIndirect(const FilePath& target) const;

   // Appends the entries of this directory, one level deep, in the system's
   // order; the list is not emptied first.
   Error children(std::vector<FilePath>* pList) const;
   // Depth first, a directory before its contents; links are not entered.
   Error childrenRecursive(const RecursiveIterationFunction& function) const;

   // Binary streams on the file, not inherited by child processes. On success
   // the pointer owns the new stream; on failure it is left as it was and the
   // error carries the cause (ENOENT, EACCES, EISDIR, ...).
   Error open_r(std::shared_ptr<std::istream>* pStream) const;
   // With truncate the file is emptied; without it every write goes to its
   // end. A new file gets mode 0666 less the file-creation mask.
   Error open_w(std::shared_ptr<std::ostream>* pStream, bool truncate = true) const;

   // Seconds since the epoch; the access time is kept. A failure is logged.
   void setLastWriteTime(std::time_t time) const;

   // A fresh random name in the temporary directory (TMPDIR, TMP, TEMP,
   // TEMPDIR or /tmp); nothing is created.
   static Error tempFilePath(FilePath* pPath);

private:
   struct Impl;
   std::shared_ptr<const Impl> pImpl_;
};

// Whether the lowered text of a sorts before that of b: a strict ordering for
// case-blind sorting of whole texts.
bool compareAbsolutePathNoCase(const FilePath& a, const FilePath& b);

std::ostream& operator<<(std::ostream& os, const FilePath& path);

// Hands out the entries below a directory one at a time, in the order of
// FilePath::childrenRecursive. Owned and used by one thread at a time.
class RecursiveDirectoryIterator : boost::noncopyable
{
public:
   // Throws boost::filesystem::filesystem_error when the directory cannot be
   // listed: the one operation on paths that does not return an Error.
   explicit RecursiveDirectoryIterator(const FilePath& directory);
   virtual ~RecursiveDirectoryIterator();

   // Fails with EPERM once finished(). A failed advance still hands out the
   // entry and names it as "last-path".
   Error next(FilePath* pPath);
   bool finished() const;

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

} // namespace core
} // namespace vexmoor

#endif
