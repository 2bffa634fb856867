#include <core/FileLogWriter.hpp>

#include <cerrno>

#include <boost/scope_exit.hpp>

#include <core/FileSerializer.hpp>
#include <core/LogRegistry.hpp>

namespace vexmoor {
namespace core {

FileLogWriter::FileLogWriter(const std::string& programIdentity, int logLevel,
                             const FilePath& logDir)
    : programIdentity_(programIdentity), logLevel_(logLevel)
{
   (void)logDir.ensureDirectory();
   logFile_ = logDir.childPath(programIdentity_ + ".log");
   rotatedLogFile_ = logDir.childPath(programIdentity_ + ".rotated.log");
   if (!logFile_.exists())
      (void)appendToFile(logFile_, "");
}

FileLogWriter::~FileLogWriter() = default;

void FileLogWriter::log(system::LogLevel level, const std::string& message)
{
   log(programIdentity_, level, message);
}

void FileLogWriter::log(const std::string& programIdentity, system::LogLevel level,
                        const std::string& message)
{
   // Entries of the process's own logging that cannot be written are lost:
   // logging their failure would come back here.
   (void)writeEntry(programIdentity, level, message);
}

Error FileLogWriter::writeEntry(const std::string& programIdentity, system::LogLevel level,
                                const std::string& message)
{
   if (static_cast<int>(level) > logLevel_)
      return Success();

   // An entry logged by our own checks below would come back here and fail
   // the same way, without end; it still reaches the other writers.
   if (writingEntry_)
      return systemError(EDEADLK, "logged while an entry of this log was written", ERROR_LOCATION);
   writingEntry_ = true;
   BOOST_SCOPE_EXIT_ALL(this)
   {
      writingEntry_ = false;
   };

   rotateLogFile();
   return appendToFile(logFile_, formatLogEntry(programIdentity, message, true));
}

bool FileLogWriter::rotateLogFile()
{
   if (!logFile_.exists() || logFile_.size() <= kMaxLogFileSize)
      return false;

   (void)rotatedLogFile_.removeIfExists();
   (void)logFile_.move(rotatedLogFile_, FilePath::MoveRenameOnly);
   return true;
}

void system::initializeLog(const std::string& programIdentity, int logLevel, const FilePath& logDir)
{
   replaceMainLogWriter(
       [&] { return std::make_unique<FileLogWriter>(programIdentity, logLevel, logDir); });
}

} // namespace core
} // namespace vexmoor
