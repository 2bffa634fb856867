#include <core/FileSerializer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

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
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, false);
   if (error)
      return error;

   try
   {
      pStream->seekp(0, std::ios_base::end);
      std::streamoff size = pStream->tellp();
      if (size < 0)
         return systemError(EIO, ERROR_LOCATION);

      // An earlier write that was cut short left part of a record behind;
      // appending after it would shift every later record out of line.
      std::uintmax_t tornBytes = static_cast<std::uintmax_t>(size) % recordSize;
      if (tornBytes != 0)
      {
         boost::system::error_code ec;
         boost::filesystem::resize_file(filePath.absolutePathNative(),
                                        static_cast<std::uintmax_t>(size) - tornBytes, ec);
         if (ec)
         {
            Error resizeError = systemError(ec.value(), ERROR_LOCATION);
            resizeError.addProperty("path", filePath);
            return resizeError;
         }
         log::logWarningMessage("Removed a partial record of " + std::to_string(tornBytes) +
                                    " bytes from the end of " + filePath.absolutePath(),
                                ERROR_LOCATION);
      }

      // The descriptor appends, so the write lands at the new end.
      pStream->write(pData, static_cast<std::streamsize>(recordSize));
      pStream->flush();
      if (pStream->fail())
         return systemError(EIO, ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      return exceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

} // namespace file_serializer_detail

Error appendToFile(const FilePath& filePath, const std::string& text)
{
   // A descriptor rather than a stream: a stream keeps what it could not
   // write and writes it again when it closes, after the cut.
   ScopedDescriptor descriptor;
   Error error = openDescriptor(filePath.absolutePathNative(), O_WRONLY | O_CREAT | O_APPEND, 0666,
                                &descriptor, ERROR_LOCATION);
   if (!error)
   {
      // A regular file takes less than asked only when it has no room; what
      // went in of the text is taken out again, so that the next append
      // does not continue a torn piece.
      const off_t start = ::lseek(descriptor.get(), 0, SEEK_END);
      error = writeFully(descriptor.get(), text.data(), text.size(), ERROR_LOCATION);
      if (error && start >= 0)
         (void)::ftruncate(descriptor.get(), start);
   }
   if (!error)
   {
      const int closeCode = descriptor.close();
      if (closeCode != 0)
         error = systemError(closeCode, ERROR_LOCATION);
   }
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

} // namespace core
} // namespace vexmoor
