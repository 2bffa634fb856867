/*
 * Turns failures into process exit codes, writing them to both the log and stderr, and adds small
 * helpers for comparing resolved paths and making random identifiers. The exit helpers return
 * EXIT_FAILURE or EXIT_SUCCESS for the caller to return from main. realPathsEqual and the UUID
 * functions stand alone.
 */
#include <core/system/ProcessExit.hpp>

#include <cstdlib>

#include <uuid/uuid.h>

#include <boost/algorithm/string/erase.hpp>

#include <core/FilePath.hpp>
#include <core/Hash.hpp>
#include <core/Log.hpp>
#include <core/system/ExecutablePath.hpp>

namespace vexmoor {
namespace core {
namespace system {

int exitFailure(const Error& error, const ErrorLocation& location)
{
   // An error marked expected still yields EXIT_FAILURE but is not logged.
   if (!error.expected())
      log::logErrorAlsoToStderr(error, location);
   return EXIT_FAILURE;
}

int exitFailure(const std::string& errorMessage, const ErrorLocation& location)
{
   log::logErrorMessageAlsoToStderr(errorMessage, location);
   return EXIT_FAILURE;
}

int exitSuccess()
{
   return EXIT_SUCCESS;
}

bool realPathsEqual(const FilePath& path1, const FilePath& path2)
{
   FilePath realPath1;
   FilePath realPath2;
   Error error = realPath(path1, &realPath1);
   if (!error)
      error = realPath(path2, &realPath2);
   // If either path fails to resolve, the error is logged and the paths count as unequal, even
   // when both arguments name the same path.
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }
   return realPath1 == realPath2;
}

std::string generateUuid(bool includeDashes)
{
   uuid_t value;
   ::uuid_generate_random(value);
   // 36 characters of the dashed text form plus the terminating null.
   char text[37];
   ::uuid_unparse_lower(value, text);
   std::string uuid(text);
   if (!includeDashes)
      boost::algorithm::erase_all(uuid, "-");
   return uuid;
}

std::string generateShortenedUuid()
{
   // A CRC-32 hash of a fresh UUID is shorter, but unlike the full UUID it can collide.
   return hash::crc32HexHash(generateUuid(false));
}

} // namespace system
} // namespace core
} // namespace vexmoor
