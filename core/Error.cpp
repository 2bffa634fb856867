/*
 * Implements error values and their source locations as handles to shared, reference-counted
 * state. ErrorLocation holds a function, file and line; Error holds a boost error code, a list of
 * name/value properties, a cause Error and a location. A default Error holds no state and counts
 * as success; the readers create empty state on demand. Adding a property first copies state
 * shared with other handles, so the other copies stay unchanged. The free helpers build
 * system-category errors, some tagged with a description or path property.
 */
#include <core/Error.hpp>

#include <cerrno>
#include <ostream>
#include <sstream>

namespace vexmoor {
namespace core {

struct ErrorLocation::Impl
{
   Impl() : line(0) {}
   // Null pointers become empty strings, so the accessors and asString never meet a null.
   Impl(const char* function, const char* file, std::int64_t line)
       : function(function ? function : ""), file(file ? file : ""), line(line)
   {}

   std::string function;
   std::string file;
   std::int64_t line;
};

ErrorLocation::ErrorLocation() : pImpl_(std::make_shared<Impl>()) {}

ErrorLocation::ErrorLocation(const char* function, const char* file, std::int64_t line)
    : pImpl_(std::make_shared<Impl>(function, file, line))
{}

ErrorLocation::~ErrorLocation() = default;

const std::string& ErrorLocation::function() const
{
   return pImpl_->function;
}

const std::string& ErrorLocation::file() const
{
   return pImpl_->file;
}

std::int64_t ErrorLocation::line() const
{
   return pImpl_->line;
}

bool ErrorLocation::hasLocation() const
{
   return line() > 0;
}

std::string ErrorLocation::asString() const
{
   std::ostringstream os;
   // The classic locale keeps the line number free of digit grouping: 1234, not 1,234.
   os.imbue(std::locale::classic());
   os << function() << " " << file() << ":" << line();
   return os.str();
}

bool ErrorLocation::operator==(const ErrorLocation& other) const
{
   return function() == other.function() && file() == other.file() && line() == other.line();
}

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location)
{
   return os << location.asString();
}

struct Error::Impl
{
   // Value 0 in the system category, which isError treats as success.
   Impl() : code(0, boost::system::system_category()) {}
   Impl(const boost::system::error_code& code, const Error& cause, const ErrorLocation& location)
       : code(code), cause(cause), location(location)
   {}

   boost::system::error_code code;
   Properties properties;
   Error cause;
   ErrorLocation location;
};

Error::Error(const boost::system::error_code& code, const ErrorLocation& location)
    : pImpl_(std::make_shared<Impl>(code, Error(), location))
{}

Error::Error(const boost::system::error_code& code, const Error& cause,
             const ErrorLocation& location)
    : pImpl_(std::make_shared<Impl>(code, cause, location))
{}

Error::Impl& Error::impl() const
{
   // Though const, this fills pImpl_ on first use, so a default Error's readers see an empty code,
   // properties and cause.
   if (!pImpl_)
      pImpl_ = std::make_shared<Impl>();
   return *pImpl_;
}

void Error::copyOnWrite()
{
   // Only state shared with another handle is copied; a sole owner is changed in place, and null
   // state is left for impl() to create.
   if (pImpl_ && pImpl_.use_count() != 1)
      pImpl_ = std::make_shared<Impl>(*pImpl_);
}

bool Error::isError() const
{
   // Tests pImpl_ directly so that asking allocates nothing; a code of value 0 is success even
   // when properties are set.
   return pImpl_ && pImpl_->code.value() != 0;
}

const boost::system::error_code& Error::code() const
{
   return impl().code;
}

const Error::Properties& Error::properties() const
{
   return impl().properties;
}

const Error& Error::cause() const
{
   return impl().cause;
}

const ErrorLocation& Error::location() const
{
   return impl().location;
}

void Error::addProperty(const std::string& name, const std::string& value)
{
   copyOnWrite();
   // Properties are appended, so a name may appear more than once; getProperty returns the first
   // match.
   impl().properties.emplace_back(name, value);
}

void Error::addProperty(const std::string& name, const char* value)
{
   addProperty(name, std::string(value ? value : ""));
}

void Error::addProperty(const std::string& name, int value)
{
   // std::to_string (plain digits in any locale), not safe_convert: that one
   // logs its failures, and the log is built on Error.
   addProperty(name, std::to_string(value));
}

void Error::setExpected()
{
   addProperty("expected", "yes");
}

bool Error::expected() const
{
   return getProperty("expected") == "yes";
}

std::string Error::getProperty(const std::string& name) const
{
   for (const Property& property : properties())
   {
      if (property.first == name)
         return property.second;
   }
   return std::string();
}

std::string Error::summary() const
{
   const boost::system::error_code& ec = code();
   // Category name, value and message in one line, as "system error <value> (<message>)" for a
   // system code.
   return std::string(ec.category().name()) + " error " + std::to_string(ec.value()) + " (" +
          ec.message() + ")";
}

Error systemError(int value, const ErrorLocation& location)
{
   return Error(boost::system::error_code(value, boost::system::system_category()), location);
}

Error systemError(int value, const std::string& description, const ErrorLocation& location)
{
   Error error = systemError(value, location);
   error.addProperty("description", description);
   return error;
}

Error systemError(int value, const Error& cause, const ErrorLocation& location)
{
   return Error(boost::system::error_code(value, boost::system::system_category()), cause,
                location);
}

Error pathNotFoundError(const ErrorLocation& location)
{
   return systemError(ENOENT, location);
}

Error pathError(int value, const std::string& path, const ErrorLocation& location)
{
   Error error = systemError(value, location);
   error.addProperty("path", path);
   return error;
}

Error pathNotFoundError(const std::string& path, const ErrorLocation& location)
{
   return pathError(ENOENT, path, location);
}

Error fileNotFoundError(const ErrorLocation& location)
{
   return systemError(ENOENT, location);
}

Error fileNotFoundError(const std::string& path, const ErrorLocation& location)
{
   return pathError(ENOENT, path, location);
}

Error fileExistsError(const ErrorLocation& location)
{
   return systemError(EEXIST, location);
}

bool isPathNotFoundError(const Error& error)
{
   // Compared against a generic condition, so a system-category ENOENT matches.
   return error.code() == boost::system::errc::no_such_file_or_directory;
}

} // namespace core
} // namespace vexmoor
