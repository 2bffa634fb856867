/*
 * Turns errors and messages into one-line log entries and hands them to system::log at a level.
 * The parts of an entry are separated by DELIM. writeError renders an error's summary, its
 * properties and where it occurred, then each of its causes in turn. logWithLocation adds where
 * the entry was logged from and catches whatever building or writing the entry throws, logging a
 * fixed message in its place. reportStrayStep and Boost's assertion handlers go through the same
 * error and warning calls.
 */
#include <core/Log.hpp>

#include <algorithm>
#include <cassert>
#include <exception>
#include <iostream>
#include <sstream>

#include <boost/assert.hpp>

#include <core/LogRegistry.hpp>
#include <core/Terminal.hpp>

namespace vexmoor {
namespace core {
namespace log {

// Separates the parts of one entry; cleanDelims turns it into a space inside any part's own text,
// so the text cannot be taken for a separator.
const char DELIM = ';';

namespace {

const char* const kOccurredAt = "OCCURRED AT";
const char* const kCausedBy = "CAUSED BY";
const char* const kLoggedFrom = "LOGGED FROM";

void writePart(std::ostream& os, const char* label, const std::string& text)
{
   os << DELIM << " " << label << ": " << cleanDelims(text);
}

// A cause is written by calling this again, so an error with two causes gives three "ERROR" parts,
// as in "ERROR a [k=v]; OCCURRED AT: x; CAUSED BY: ERROR b; OCCURRED AT: y; CAUSED BY: ...".
void writeError(std::ostream& os, const Error& error)
{
   std::ostringstream first;
   // The classic locale keeps numeric property values free of grouping marks.
   first.imbue(std::locale::classic());
   first << "ERROR " << error.summary();
   const Error::Properties& properties = error.properties();
   if (!properties.empty())
   {
      first << " [";
      for (auto it = properties.begin(); it != properties.end(); ++it)
      {
         if (it != properties.begin())
            first << ", ";
         first << it->first << "=" << it->second;
      }
      first << "]";
   }
   // Cleaned after it is built, because the summary or a property value may hold DELIM.
   os << cleanDelims(first.str());
   writePart(os, kOccurredAt, error.location().asString());

   if (error.cause().isError())
   {
      // The cause's own text is cleaned in the recursive call.
      os << DELIM << " " << kCausedBy << ": ";
      writeError(os, error.cause());
   }
}

void logUnexpectedErrorWhileLogging()
{
   // A writer that throws again here must not turn logging into a throwing call.
   try
   {
      system::log(system::LogLevelError, "ERROR unexpected error while logging");
   }
   catch (...)
   {}
}

// Every entry of a logging call: its first part, then where it was logged from.
template <typename MakeFirst>
void logWithLocation(system::LogLevel level, const ErrorLocation& loggedFromLocation,
                     const MakeFirst& makeFirst)
{
   try
   {
      std::ostringstream os;
      // makeFirst runs inside the try, so an exception thrown while building the first part is
      // caught as well.
      os << makeFirst();
      writePart(os, kLoggedFrom, loggedFromLocation.asString());
      system::log(level, os.str());
   }
   catch (...)
   {
      logUnexpectedErrorWhileLogging();
   }
}

} // anonymous namespace

void logError(const Error& error, const ErrorLocation& loggedFromLocation)
{
   logWithLocation(system::LogLevelError, loggedFromLocation,
                   [&] { return errorAsLogEntry(error); });
}

void logErrorMessage(const std::string& message, const ErrorLocation& loggedFromLocation)
{
   logWithLocation(system::LogLevelError, loggedFromLocation, [&] { return "ERROR " + message; });
}

void logErrorAlsoToStderr(const Error& error, const ErrorLocation& loggedFromLocation)
{
   logError(error, loggedFromLocation);
   // The copy goes to stderr only when stderr is not a terminal.
   if (!system::stderrIsTerminal())
      std::cerr << errorAsLogEntry(error) << std::endl;
}

void logErrorMessageAlsoToStderr(const std::string& message,
                                 const ErrorLocation& loggedFromLocation)
{
   logErrorMessage(message, loggedFromLocation);
   if (!system::stderrIsTerminal())
      std::cerr << message << std::endl;
}

void logWarningMessage(const std::string& message, const ErrorLocation& loggedFromLocation)
{
   logWithLocation(system::LogLevelWarning, loggedFromLocation,
                   [&] { return "WARNING " + message; });
}

void logCurrentException(const ErrorLocation& loggedFromLocation)
{
   try
   {
      // A bare rethrow needs an active exception, so this must be called from inside a catch
      // handler; with none, std::terminate is called.
      throw;
   }
   catch (const std::exception& e)
   {
      logErrorMessage(std::string("Unexpected exception: ") + e.what(), loggedFromLocation);
   }
   catch (...)
   {
      logErrorMessage("Unknown exception", loggedFromLocation);
   }
}

void logInfoMessage(const std::string& message)
{
   // Unlike the error and warning calls, this adds no location and catches nothing.
   system::log(system::LogLevelInfo, message.c_str());
}

void logDebugMessage(const std::string& message)
{
   system::log(system::LogLevelDebug, message.c_str());
}

std::string errorAsLogEntry(const Error& error)
{
   std::ostringstream os;
   writeError(os, error);
   return os.str();
}

std::string cleanDelims(const std::string& text)
{
   std::string cleaned(text);
   std::replace(cleaned.begin(), cleaned.end(), DELIM, ' ');
   return cleaned;
}

} // namespace log

void reportStrayStep(const char* lifecycle) noexcept
{
   // A fault of the lifecycle's own file: the tests' builds stop here.
   assert(!"a lifecycle stepped out of the order of its phases");
   // The function is noexcept, so an exception leaving it would end the program.
   try
   {
      LOG_ERROR_MESSAGE(std::string(lifecycle) + " stepped out of the order of its phases");
   }
   catch (...)
   {
      log::logUnexpectedErrorWhileLogging();
   }
}

} // namespace core
} // namespace vexmoor

// Boost's assertion macro calls these (BOOST_ENABLE_ASSERT_HANDLER). They log
// and return, so code after an assertion must still check what it guards.
namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
   using namespace vexmoor::core;
   // A failed assertion is logged at warning level, not error.
   log::logWarningMessage(std::string("ASSERTION FAILED: ") + expr,
                          ErrorLocation(function, file, line));
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line)
{
   using namespace vexmoor::core;
   log::logWarningMessage(std::string("ASSERTION FAILED: ") + expr + " - " + msg,
                          ErrorLocation(function, file, line));
}

} // namespace boost
