// A log writer that appends each entry to "<identity>.log" in its directory
// and moves a file grown past 2 MiB to "<identity>.rotated.log". It holds no
// open file between entries. Owned by the log registry (or shared with it
// when added); called from the system's one thread.
#ifndef VEXMOOR_CORE_FILE_LOG_WRITER_HPP
#define VEXMOOR_CORE_FILE_LOG_WRITER_HPP

#include <cstdint>
#include <string>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/LogWriter.hpp>

namespace vexmoor {
namespace core {

class FileLogWriter : public LogWriter
{
public:
   // A file of exactly this size is not rotated yet.
   static constexpr std::uint64_t kMaxLogFileSize = 2097152;

   // Creates the directory and an empty log file when they are missing;
   // failures are ignored (entries that cannot be written are lost).
   FileLogWriter(const std::string& programIdentity, int logLevel, const FilePath& logDir);
   ~FileLogWriter() override;

   // Goes through the virtual three-argument form, so a derived writer's
   // version of it applies.
   void log(system::LogLevel level, const std::string& message) override;
   // Writes the given identity into the entry, always into this writer's file.
   void log(const std::string& programIdentity, system::LogLevel level,
            const std::string& message) override;
   // The same, for a caller that must know whether the entry is in the file:
   // success also for a level that the writer drops; on failure nothing of
   // the entry is in the file.
   [[nodiscard]] Error writeEntry(const std::string& programIdentity, system::LogLevel level,
                                  const std::string& message);

   // True when the file was over the limit and the rotation steps were taken.
   bool rotateLogFile();

private:
   std::string programIdentity_;
   int logLevel_;
   FilePath logFile_;
   FilePath rotatedLogFile_;
   // Set while an entry is being written: a failing check of our own file
   // logs through the registry, which would hand that entry straight back.
   bool writingEntry_ = false;
};
} // namespace core
} // namespace vexmoor

#endif
