// Whole-file reading and writing for callers that should not handle streams:
// text, lists of lines, maps of quoted values, appended text and files of
// fixed-size binary records. Each call opens, uses and closes its own stream
// and keeps no state, so any thread may call them; nothing coordinates two
// callers writing the same file.
#ifndef VEXMOOR_CORE_FILE_SERIALIZER_HPP
#define VEXMOOR_CORE_FILE_SERIALIZER_HPP

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/StringUtils.hpp>

namespace vexmoor {
namespace core {

// What a per-line parse function tells the collection reader to do with its line.
enum ReadCollectionAction
{
   ReadCollectionKeep = 0,
   ReadCollectionSkip = 1,
   // Ends the read successfully.
   ReadCollectionStop = 2
};

// The whole file when startLine is not below endLine (the all-zero call);
// otherwise lines startLine to endLine (counted from 1) joined by "\n", the
// first from column startCharacter, the last cut to endCharacter characters
// (all of it when negative). Reading line n alone is (n, n + 1, 0, 0), which
// gives the line followed by "\n". *pStr changes only on success.
Error readStringFromFile(const FilePath& filePath, std::string* pStr,
                         string_utils::LineEnding lineEnding = string_utils::LineEndingUnchanged,
                         int startLine = 0, int endLine = 0, int startCharacter = 0,
                         int endCharacter = 0);

// truncate false appends.
Error writeStringToFile(const FilePath& filePath, const std::string& str,
                        string_utils::LineEnding lineEnding = string_utils::LineEndingUnchanged,
                        bool truncate = true);

// Lines go ahead of what the list already holds. With trimAndIgnoreBlankLines
// each line is trimmed of white space and blank ones are skipped.
Error readStringVectorFromFile(const FilePath& filePath, std::vector<std::string>* pVector,
                               bool trimAndIgnoreBlankLines = true);
// Replaces the file: one line per string.
Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector);

// Lines of the form key="value" (the value JSON-escaped). The first
// occurrence of a key wins; keys already in the map stay.
Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap);
// Replaces the file, one line per entry in key order.
Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map);

// Element format and parse functions for lists of lines and for map files.
std::string stringifyString(const std::string& str);
ReadCollectionAction parseString(const std::string& line, std::string* pStr);
std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair);
ReadCollectionAction parseStringPair(const std::string& line,
                                     std::pair<std::string, std::string>* pPair);

// Removes a leading UTF-8 or UTF-16 (either order) byte-order mark; true when
// one was removed.
bool stripBOM(std::string* pStr);

namespace string_utils {

// Stores the convention of the file's first line ending; false (and *pType
// untouched) when there is none, the file is missing or cannot be read. The
// string utility that reads a file, it stands with the file readers.
bool detectLineEndings(const FilePath& filePath, LineEnding* pType);

} // namespace string_utils

namespace file_serializer_detail {

// What a parse function fills in: the list's string, or a map's pair with a
// key that can still be assigned.
template <typename CollectionType> struct ParsedElement
{
   using type = typename CollectionType::value_type;
};

template <typename Key, typename Value, typename Compare, typename Allocator>
struct ParsedElement<std::map<Key, Value, Compare, Allocator>>
{
   using type = std::pair<Key, Value>;
};

// EIO for a library exception caught while the file was open, with "what"
// and "path".
Error exceptionError(const std::exception& e, const FilePath& filePath,
                     const ErrorLocation& location);

// Appends one record of recordSize raw bytes; a file that ends in a partial
// record is first cut back to its last whole record. As appendToFile, the
// record goes in whole or not at all, and a failure carries the errno of
// the step that failed (ENOSPC on a full disk) and the "path".
Error appendRecord(const FilePath& filePath, const char* pData, std::size_t recordSize);

} // namespace file_serializer_detail

// Writes the text at the end of the file, creating it when missing; no
// newline is added. The text goes out in one write; should the file take
// only part of it (a full disk, a file size limit), the rest is tried once
// more to learn why, and what went in is cut off again, so that a failed
// append leaves the file as it was and the next one does not continue a
// torn piece. A failure carries the errno of the write and the "path".
Error appendToFile(const FilePath& filePath, const std::string& text);

template <typename CollectionType>
using ReadCollectionParseFunction = std::function<ReadCollectionAction(
    const std::string&, typename file_serializer_detail::ParsedElement<CollectionType>::type*)>;

template <typename CollectionType>
using WriteCollectionFormatFunction =
    std::function<std::string(const typename CollectionType::value_type&)>;

// For a std::vector<std::string> or a std::map<std::string, std::string>.
// Elements are inserted ahead of the collection's own ones, and a map keeps
// an existing key. A last line without a final newline is read like any other.
template <typename CollectionType>
Error readCollectionFromFile(const FilePath& filePath, CollectionType* pCollection,
                             const ReadCollectionParseFunction<CollectionType>& parseFunction,
                             bool trimAndIgnoreBlankLines = true)
{
   using Element = typename file_serializer_detail::ParsedElement<CollectionType>::type;

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
      return error;

   try
   {
      auto insertPosition = std::inserter(*pCollection, pCollection->begin());
      std::string line;
      while (true)
      {
         std::getline(*pStream, line);
         if (pStream->bad())
            return systemError(EIO, ERROR_LOCATION);
         // Nothing was left to read; had a last line no newline, it was read
         // in full (setting only eof) and handled in the previous round.
         if (pStream->fail())
         {
            if (pStream->eof())
               return Success();
            return systemError(EIO, ERROR_LOCATION);
         }

         if (trimAndIgnoreBlankLines)
         {
            boost::algorithm::trim(line);
            if (line.empty())
               continue;
         }

         Element element;
         ReadCollectionAction action = parseFunction(line, &element);
         if (action == ReadCollectionKeep)
            *insertPosition++ = std::move(element);
         else if (action == ReadCollectionStop)
            return Success();
      }
   }
   catch (const std::exception& e)
   {
      return file_serializer_detail::exceptionError(e, filePath, ERROR_LOCATION);
   }
}

// Replaces the file: each element's line, then "\n". Lines written before a
// failing one stay in the file.
template <typename CollectionType>
Error writeCollectionToFile(const FilePath& filePath, const CollectionType& collection,
                            const WriteCollectionFormatFunction<CollectionType>& formatFunction)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, true);
   if (error)
      return error;

   try
   {
      for (const auto& element : collection)
      {
         *pStream << formatFunction(element) << "\n";
         pStream->flush();
         if (pStream->fail())
            return systemError(EIO, ERROR_LOCATION);
      }
   }
   catch (const std::exception& e)
   {
      return file_serializer_detail::exceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

// Anything a stream takes, appended as its text.
template <typename ContentType>
Error appendToFile(const FilePath& filePath, const ContentType& content)
{
   std::ostringstream text;
   text << content;
   return appendToFile(filePath, text.str());
}

// Records are stored as their raw in-memory bytes, so only plain records
// (no pointers, no owned memory) belong in such a file.
template <typename T> Error appendStructToFile(const FilePath& filePath, const T& data)
{
   static_assert(std::is_trivially_copyable<T>::value, "a record is written as its raw bytes");
   return file_serializer_detail::appendRecord(filePath, reinterpret_cast<const char*>(&data),
                                               sizeof(T));
}

// Appends every whole record of the file to the list; a partial record at
// the end (a torn write) is ignored.
template <typename T>
Error readStructVectorFromFile(const FilePath& filePath, std::vector<T>* pVector)
{
   static_assert(std::is_trivially_copyable<T>::value, "a record is read as its raw bytes");

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
      return error;

   try
   {
      while (true)
      {
         T record = T();
         pStream->read(reinterpret_cast<char*>(&record), sizeof(T));
         if (pStream->bad())
            return systemError(EIO, ERROR_LOCATION);
         if (pStream->eof())
            return Success();
         if (pStream->fail())
            return systemError(EIO, ERROR_LOCATION);
         pVector->push_back(record);
      }
   }
   catch (const std::exception& e)
   {
      return file_serializer_detail::exceptionError(e, filePath, ERROR_LOCATION);
   }
}

} // namespace core
} // namespace vexmoor

#endif
