#include <core/FileSerializer.hpp>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <core/DescriptorIo.hpp>
#include <core/Log.hpp>
#include <core/ScopedDescriptor.hpp>

namespace vexmoor {
namespace core {

namespace {

// Whole-file reads and string writes move data in pieces of this size.
constexpr std::size_t kChunkSize = 4096;

// One selected line of a range read, cut to its columns.
std::string selectedPart(const std::string& line, int lineNumber, int startLine, int endLine,
                         int startCharacter, int endCharacter)
{
   std::string part = line;
   if (lineNumber == endLine && endCharacter >= 0 &&
       static_cast<std::size_t>(endCharacter) < part.size())
      part.erase(static_cast<std::size_t>(endCharacter));
   if (lineNumber == startLine)
   {
      std::size_t position = static_cast<std::size_t>(std::max(startCharacter - 1, 0));
      part = position < part.size() ? part.substr(position) : std::string();
   }
   return part;
}

std::string readLineRange(std::istream& stream, int startLine, int endLine, int startCharacter,
                          int endCharacter)
{
   std::string text;
   std::string line;
   for (int lineNumber = 1; lineNumber <= endLine; ++lineNumber)
   {
      if (stream.eof())
         break;
      std::getline(stream, line);
      if (lineNumber < startLine)
         continue;
      text += selectedPart(line, lineNumber, startLine, endLine, startCharacter, endCharacter);
      if (lineNumber != endLine)
         text += '\n';
   }
   return text;
}

// Opens the file for appending, creating it when missing, with the mode
// that the file-creation mask leaves of 0666.
Error openForAppending(const FilePath& filePath, ScopedDescriptor* pDescriptor)
{
   return openDescriptor(filePath.absolutePathNative(), O_WRONLY | O_CREAT | O_APPEND, 0666,
                         pDescriptor, ERROR_LOCATION);
}

// Writes the bytes at the end of the open file and closes it; the failure
// is the errno of the step that failed. A regular file takes less than
// asked only when it has no room; what went in of the bytes is taken out
// again, so that the next append does not continue a torn piece.
Error appendAndClose(ScopedDescriptor* pDescriptor, const char* pData, std::size_t size)
{
   const off_t start = ::lseek(pDescriptor->get(), 0, SEEK_END);
   Error error = writeFully(pDescriptor->get(), pData, size, ERROR_LOCATION);
   if (error && start >= 0)
      (void)::ftruncate(pDescriptor->get(), start);
   const int closeCode = pDescriptor->close();
   if (!error && closeCode != 0)
      error = systemError(closeCode, ERROR_LOCATION);
   return error;
}

// A file of records whose last one an earlier write cut short is cut back
// to its last whole record: appending after the piece would shift every
// later record out of line.
Error cutTornRecord(const FilePath& filePath, int fd, std::size_t recordSize)
{
   const off_t size = ::lseek(fd, 0, SEEK_END);
   if (size < 0)
      return systemError(errno, ERROR_LOCATION);
   const off_t tornBytes = size % static_cast<off_t>(recordSize);
   if (tornBytes == 0)
      return Success();
   if (::ftruncate(fd, size - tornBytes) != 0)
      return systemError(errno, ERROR_LOCATION);
   log::logWarningMessage("Removed a partial record of " + std::to_string(tornBytes) +
                              " bytes from the end of " + filePath.absolutePath(),
                          ERROR_LOCATION);
   return Success();
}

std::string readWhole(std::istream& stream)
{
   std::string text;
   char buffer[kChunkSize];
   while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0)
      text.append(buffer, static_cast<std::size_t>(stream.gcount()));
   return text;
}

} // anonymous namespace

namespace file_serializer_detail {

Error exceptionError(const std::exception& e, const FilePath& filePath,
                     const ErrorLocation& location)
{
   Error error = systemError(EIO, location);
   error.addProperty("what", e.what());
   error.addProperty("path", filePath);
   return error;
}

Error appendRecord(const FilePath& filePath, const char* pData, std::size_t recordSize)
{
   // A descriptor rather than a stream, as for appendToFile: a stream says
   // only that it failed (the full disk would read as EIO), and keeps what
   // it could not write to write it again when it closes.
   ScopedDescriptor descriptor;
   Error error = openForAppending(filePath, &descriptor);
   if (!error)
      error = cutTornRecord(filePath, descriptor.get(), recordSize);
   // The descriptor appends, so the write lands at the new end.
   if (!error)
      error = appendAndClose(&descriptor, pData, recordSize);
   if (error)
      error.addProperty("path", filePath);
   return error;
}

} // namespace file_serializer_detail

Error appendToFile(const FilePath& filePath, const std::string& text)
{
   // A descriptor rather than a stream: a stream keeps what it could not
   // write and writes it again when it closes, after the cut.
   ScopedDescriptor descriptor;
   Error error = openForAppending(filePath, &descriptor);
   if (!error)
      error = appendAndClose(&descriptor, text.data(), text.size());
   if (error)
      error.addProperty("path", filePath);
   return error;
}

Error readStringFromFile(const FilePath& filePath, std::string* pStr,
                         string_utils::LineEnding lineEnding, int startLine, int endLine,
                         int startCharacter, int endCharacter)
{
   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
      return error;

   try
   {
      // Reaching the end and short reads are normal here; only a failing
      // device is an error.
      pStream->exceptions(std::istream::badbit);
      std::string text = startLine < endLine ? readLineRange(*pStream, startLine, endLine,
                                                             startCharacter, endCharacter)
                                             : readWhole(*pStream);
      string_utils::convertLineEndings(&text, lineEnding);
      pStr->swap(text);
   }
   catch (const std::exception& e)
   {
      return file_serializer_detail::exceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

Error writeStringToFile(const FilePath& filePath, const std::string& str,
                        string_utils::LineEnding lineEnding, bool truncate)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, truncate);
   if (error)
      return error;

   try
   {
      pStream->exceptions(std::ostream::failbit | std::ostream::badbit);
      std::string text = str;
      string_utils::convertLineEndings(&text, lineEnding);
      for (std::size_t offset = 0; offset < text.size(); offset += kChunkSize)
      {
         std::size_t length = std::min(kChunkSize, text.size() - offset);
         pStream->write(text.data() + offset, static_cast<std::streamsize>(length));
      }
      pStream->flush();
   }
   catch (const std::exception& e)
   {
      return file_serializer_detail::exceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

Error readStringVectorFromFile(const FilePath& filePath, std::vector<std::string>* pVector,
                               bool trimAndIgnoreBlankLines)
{
   return readCollectionFromFile<std::vector<std::string>>(filePath, pVector, parseString,
                                                           trimAndIgnoreBlankLines);
}

Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector)
{
   return writeCollectionToFile<std::vector<std::string>>(filePath, vector, stringifyString);
}

Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap)
{
   return readCollectionFromFile<std::map<std::string, std::string>>(filePath, pMap,
                                                                     parseStringPair, true);
}

Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map)
{
   return writeCollectionToFile<std::map<std::string, std::string>>(filePath, map,
                                                                    stringifyStringPair);
}

std::string stringifyString(const std::string& str)
{
   return str;
}

ReadCollectionAction parseString(const std::string& line, std::string* pStr)
{
   *pStr = line;
   return ReadCollectionKeep;
}

std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair)
{
   return pair.first + "=\"" + string_utils::jsonLiteralEscape(pair.second) + "\"";
}

ReadCollectionAction parseStringPair(const std::string& line,
                                     std::pair<std::string, std::string>* pPair)
{
   std::string::size_type equals = line.find('=');
   if (equals == std::string::npos)
      return ReadCollectionSkip;

   std::string key = boost::algorithm::trim_copy(line.substr(0, equals));
   std::string value = boost::algorithm::trim_copy(line.substr(equals + 1));
   if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = string_utils::jsonLiteralUnescape(value);

   *pPair = std::make_pair(std::move(key), std::move(value));
   return ReadCollectionKeep;
}

bool stripBOM(std::string* pStr)
{
   static const std::string kUtf8Bom("\xEF\xBB\xBF");
   static const std::string kUtf16LittleEndianBom("\xFF\xFE");
   static const std::string kUtf16BigEndianBom("\xFE\xFF");

   for (const std::string* pBom : {&kUtf8Bom, &kUtf16LittleEndianBom, &kUtf16BigEndianBom})
   {
      if (pStr->compare(0, pBom->size(), *pBom) == 0)
      {
         pStr->erase(0, pBom->size());
         return true;
      }
   }
   return false;
}

namespace string_utils {

bool detectLineEndings(const FilePath& filePath, LineEnding* pType)
{
   if (!filePath.exists())
      return false;

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return false;
   }

   try
   {
      std::istream& stream = *pStream;
      for (;;)
      {
         std::istream::int_type c = stream.get();
         if (c == '\n')
         {
            *pType = LineEndingLf;
            return true;
         }
         if (c == '\r' && stream.peek() == '\n')
         {
            *pType = LineEndingCrLf;
            return true;
         }
         // A failed read without the end of the file is an I/O error.
         if (c == std::istream::traits_type::eof() && stream.eof() && !stream.bad())
            return false;
         if (stream.fail())
         {
            log::logWarningMessage("I/O Error reading file " + filePath.absolutePath(),
                                   ERROR_LOCATION);
            return false;
         }
      }
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
   return false;
}

} // namespace string_utils
} // namespace core
} // namespace vexmoor
